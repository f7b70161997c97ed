// SPDX-License-Identifier: MIT
#include "script/kiroruscript.h"

#include "app/untTiko.h"
#include "script/Builtins.h"
#include "web/Utf8ToCp932.h"

#include <algorithm>
#include <climits>

namespace {

constexpr std::size_t npos = std::string_view::npos;

/// Slot numbers as the script language reads them: leading spaces, then a signed decimal,
/// or an unsigned hexadecimal after "$", "x", "X", "0x" or "0X"; nothing may follow.
std::optional<int> ReadInteger(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int base = 10;
    bool negative = false;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
        base = 16;
        text.remove_prefix(1);
    } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > INT_MAX) // no slot lies there; stop before the value could overflow
            return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

std::optional<int> ReadSlot(std::string_view text, int last)
{
    const std::optional<int> number = ReadInteger(text);
    if (!number || *number < 0 || *number > last)
        return std::nullopt;
    return number;
}

/// A "//" starts a comment unless an odd number of quotes stands before it; then it is taken
/// to lie inside a literal and the whole line stays, later "//" included.
std::string_view StripComment(std::string_view line)
{
    const std::size_t comment = line.find("//");
    if (comment == npos)
        return line;
    const auto quotes = std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(comment), '\'');
    return quotes % 2 == 0 ? line.substr(0, comment) : line;
}

/// A statement's outcome: nothing when it ran, else why it failed (the runner adds the line).
using Failure = std::optional<ScriptError>;

Failure fail(ScriptFault fault, std::string name = {})
{
    return ScriptError{0, fault, std::move(name)};
}

/// A value is "$M" (a variable, 0 to 9) or a literal up to the next quote; a literal left
/// open is empty, and what follows a closed one is ignored. On failure, why says why.
std::optional<std::string> Evaluate(std::string_view text, const SlotArray &slots, ScriptFault &why)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '$') {
        const std::optional<int> slot = ReadSlot(text.substr(1), 9);
        if (!slot) {
            why = ScriptFault::BadVariable;
            return std::nullopt;
        }
        return slots[static_cast<std::size_t>(*slot)];
    }
    if (!text.empty() && text.front() == '\'') {
        text.remove_prefix(1);
        const std::size_t close = text.find('\'');
        return std::string(close == npos ? std::string_view() : text.substr(0, close));
    }
    why = ScriptFault::MissingQuote;
    return std::nullopt;
}

/// "$N=value" stores, "$N+value" appends. The first "=" anywhere in the line wins over any
/// "+", quoted text included. An append past limit is an error. changed is set to N when the
/// slot holds something else afterwards.
Failure Assign(std::string_view line, SlotArray &slots, std::size_t limit, std::optional<int> &changed)
{
    std::size_t op = line.find('=');
    if (op == npos)
        op = line.find('+');
    if (op == npos)
        return fail(ScriptFault::NoOperator);
    const std::optional<int> slot = ReadSlot(Trim(line.substr(1, op - 1)), 9);
    if (!slot)
        return fail(ScriptFault::BadVariable);
    ScriptFault why{};
    std::optional<std::string> value = Evaluate(line.substr(op + 1), slots, why);
    if (!value)
        return fail(why);
    std::string &target = slots[static_cast<std::size_t>(*slot)];
    if (line[op] == '=') {
        if (target != *value)
            changed = *slot;
        target = std::move(*value);
    } else if (target.size() + value->size() > limit)
        return fail(ScriptFault::TooLong);
    else if (!value->empty()) {
        target += *value;
        changed = *slot;
    }
    return std::nullopt;
}

/// "?value:label": when the condition slot holds the value, wait for that label. The label
/// is taken as written, untrimmed.
Failure Jump(std::string_view line, const SlotArray &slots, std::string &pending)
{
    const std::size_t colon = line.find(':');
    if (colon == npos)
        return fail(ScriptFault::MissingLabel);
    ScriptFault why{};
    const std::optional<std::string> value = Evaluate(line.substr(1, colon - 1), slots, why);
    if (!value)
        return fail(why);
    if (slots[ConditionSlot] == *value)
        pending = line.substr(colon + 1);
    return std::nullopt;
}

/// "name$N" or "name$N:value". The name is not trimmed and N may not be followed by a blank,
/// so "delstr $0" and "trmstr$1 :'x'" both fail. changed is set to the slot the call wrote
/// when it holds something else afterwards.
Failure Call(std::string_view line, int number, SlotArray &slots, const ScriptContext &context, ScriptTrace *trace,
             std::optional<int> &changed)
{
    const std::size_t dollar = line.find('$');
    if (dollar == npos)
        return fail(ScriptFault::NotAStatement);
    const std::string name = FoldAscii(line.substr(0, dollar));
    const std::string_view rest = line.substr(dollar + 1);
    const std::size_t colon = rest.find(':');
    std::string argument;
    if (colon != npos) {
        ScriptFault why{};
        std::optional<std::string> value = Evaluate(rest.substr(colon + 1), slots, why);
        if (!value)
            return fail(why);
        argument = std::move(*value);
    }
    const std::optional<int> slot = ReadSlot(rest.substr(0, colon), static_cast<int>(slots.size()) - 1);
    if (!slot)
        return fail(ScriptFault::BadSlot);
    const std::optional<BuiltinWrite> written = CallBuiltin(name, *slot, argument, slots, context);
    if (!written)
        return fail(ScriptFault::UnknownName, std::string(line.substr(0, dollar)));
    if (written->changed)
        changed = written->slot;
    // A marker that is found always takes bytes away, so an unchanged slot means not found.
    else if (trace && (name == "delstr" || name == "cutstr") && !argument.empty())
        trace->MarkerNotFound(number, name, argument);
    return std::nullopt;
}

} // namespace

std::string ReadScriptKey(const std::vector<std::string> &lines, std::string_view key)
{
    const std::string wanted = FoldAscii(key);
    for (const std::string &line : lines) {
        if (!line.starts_with('@'))
            continue;
        const std::size_t equals = line.find('=');
        const std::string_view name =
            equals == npos ? std::string_view() : std::string_view(line).substr(1, equals - 1);
        if (FoldAscii(name) != wanted)
            continue;
        std::string_view value = equals == npos ? std::string_view() : std::string_view(line).substr(equals + 1);
        if (value.starts_with('\'')) {
            value.remove_prefix(1);
            const std::size_t close = value.find('\'');
            return std::string(close == npos ? std::string_view() : value.substr(0, close));
        }
        return std::string(value);
    }
    return {};
}

std::string ScriptFaultText(const ScriptError &error)
{
    switch (error.fault) {
    case ScriptFault::NotAStatement:
        return Utf8ToCp932("文として読めません (呼び出しは 名前$番号、代入は $番号=値、ジャンプは ?値:ラベル です)");
    case ScriptFault::UnknownName:
        return Utf8ToCp932("「") + CutText(error.name, 40) + Utf8ToCp932("」という組み込み関数はありません");
    case ScriptFault::NoOperator:
        return Utf8ToCp932("代入に = も + もありません");
    case ScriptFault::BadVariable:
        return Utf8ToCp932("変数の番号が範囲外です (変数は $0 から $9 です)");
    case ScriptFault::BadSlot:
        return Utf8ToCp932("スロットの番号が範囲外か、番号の後に余分な文字があります (0 から 19 です)");
    case ScriptFault::MissingQuote:
        return Utf8ToCp932("値の引用符がありません (値は '文字' か $0 から $9 で書きます)");
    case ScriptFault::MissingLabel:
        return Utf8ToCp932("ジャンプ先のラベルがありません (?値:ラベル の : の後に書きます)");
    case ScriptFault::TooLong:
        return Utf8ToCp932("つなげた文字列が長くなりすぎました");
    }
    return {};
}

std::optional<ScriptError> RunScript(const std::vector<std::string> &lines, SlotArray &slots,
                                     const ScriptContext &context, ScriptTrace *trace)
{
    std::string pending; // the label a taken jump waits for; statements are skipped meanwhile
    int pendingFrom = 0; // the line of that jump
    // Appends are the one way a text grows fast: a text appended to itself doubles at every
    // line. Four times the page (1 MiB over a smaller one) leaves room for every copy a
    // script makes of what it cuts, and keeps a few dozen such lines from taking all memory.
    const std::size_t limit = std::max<std::size_t>(std::size_t{1} << 20, 4 * slots[PageSlot].size());
    int number = 0;
    for (const std::string &raw : lines) {
        ++number;
        const std::string_view line = Trim(StripComment(raw));
        if (line.empty() || line.front() == '@')
            continue;
        if (line.front() == '#') {
            if (Trim(line.substr(1)) == pending)
                pending.clear();
            continue;
        }
        if (!pending.empty())
            continue;
        if (trace)
            trace->Statement(number, raw);
        // A statement writes one slot at most; a jump writes none.
        std::optional<int> changed;
        Failure failure;
        if (line.front() == '$')
            failure = Assign(line, slots, limit, changed);
        else if (line.front() == '?') {
            failure = Jump(line, slots, pending);
            pendingFrom = number;
        } else
            failure = Call(line, number, slots, context, trace, changed);
        if (trace && changed)
            trace->SlotChanged(*changed, slots[static_cast<std::size_t>(*changed)]);
        if (failure) {
            failure->line = number;
            return failure;
        }
    }
    if (trace && !pending.empty())
        trace->LabelNotFound(pendingFrom, pending);
    return std::nullopt;
}
