// SPDX-License-Identifier: MIT
#include "script/kiroruscript.h"

#include "app/untTiko.h"
#include "script/Builtins.h"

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

/// A value is "$M" (a variable, 0 to 9) or a literal up to the next quote; a literal left
/// open is empty, and what follows a closed one is ignored.
std::optional<std::string> Evaluate(std::string_view text, const SlotArray &slots)
{
    text = Trim(text);
    if (text.empty())
        return std::nullopt;
    if (text.front() == '$') {
        const std::optional<int> slot = ReadSlot(text.substr(1), 9);
        if (!slot)
            return std::nullopt;
        return slots[static_cast<std::size_t>(*slot)];
    }
    if (text.front() == '\'') {
        text.remove_prefix(1);
        const std::size_t close = text.find('\'');
        return std::string(close == npos ? std::string_view() : text.substr(0, close));
    }
    return std::nullopt;
}

/// "$N=value" stores, "$N+value" appends. The first "=" anywhere in the line wins over any
/// "+", quoted text included. An append past limit is an error.
bool Assign(std::string_view line, SlotArray &slots, std::size_t limit)
{
    std::size_t op = line.find('=');
    if (op == npos)
        op = line.find('+');
    if (op == npos)
        return false;
    const std::optional<int> slot = ReadSlot(Trim(line.substr(1, op - 1)), 9);
    if (!slot)
        return false;
    std::optional<std::string> value = Evaluate(line.substr(op + 1), slots);
    if (!value)
        return false;
    std::string &target = slots[static_cast<std::size_t>(*slot)];
    if (line[op] == '=')
        target = std::move(*value);
    else if (target.size() + value->size() > limit)
        return false;
    else
        target += *value;
    return true;
}

/// "?value:label": when the condition slot holds the value, wait for that label. The label
/// is taken as written, untrimmed.
bool Jump(std::string_view line, const SlotArray &slots, std::string &pending)
{
    const std::size_t colon = line.find(':');
    if (colon == npos)
        return false;
    const std::optional<std::string> value = Evaluate(line.substr(1, colon - 1), slots);
    if (!value)
        return false;
    if (slots[ConditionSlot] == *value)
        pending = line.substr(colon + 1);
    return true;
}

/// "name$N" or "name$N:value". The name is not trimmed and N may not be followed by a blank,
/// so "delstr $0" and "trmstr$1 :'x'" both fail.
bool Call(std::string_view line, SlotArray &slots, const ScriptContext &context)
{
    const std::size_t dollar = line.find('$');
    if (dollar == npos)
        return false;
    const std::string name = FoldAscii(line.substr(0, dollar));
    const std::string_view rest = line.substr(dollar + 1);
    const std::size_t colon = rest.find(':');
    std::string argument;
    if (colon != npos) {
        std::optional<std::string> value = Evaluate(rest.substr(colon + 1), slots);
        if (!value)
            return false;
        argument = std::move(*value);
    }
    const std::optional<int> slot = ReadSlot(rest.substr(0, colon), static_cast<int>(slots.size()) - 1);
    if (!slot)
        return false;
    return CallBuiltin(name, *slot, argument, slots, context);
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

std::optional<int> RunScript(const std::vector<std::string> &lines, SlotArray &slots,
                             const ScriptContext &context)
{
    std::string pending; // the label a taken jump waits for; statements are skipped meanwhile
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
        bool ok;
        if (line.front() == '$')
            ok = Assign(line, slots, limit);
        else if (line.front() == '?')
            ok = Jump(line, slots, pending);
        else
            ok = Call(line, slots, context);
        if (!ok)
            return number;
    }
    return std::nullopt;
}
