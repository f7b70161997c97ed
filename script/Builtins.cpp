// SPDX-License-Identifier: MIT
#include "script/Builtins.h"

#include "app/untTiko.h"
#include "script/ByteScan.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t npos = std::string::npos;

/// The first occurrence of `what` in `text`, byte-wise; an empty `what` is never found.
/// glibc's memmem stays linear on texts that defeat a naive search.
std::size_t Find(const std::string &text, const std::string &what)
{
    if (what.empty())
        return npos;
    const void *hit = memmem(text.data(), text.size(), what.data(), what.size());
    return hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - text.data()) : npos;
}

void TrimInPlace(std::string &text)
{
    const std::string_view kept = Trim(text);
    const auto start = static_cast<std::size_t>(kept.data() - text.data());
    text.resize(start + kept.size());
    text.erase(0, start);
}

/// Every "<" starts a stretch removed through the next ">"; a ">" outside one goes alone.
/// One pass with a write cursor; text between tags moves down a word at a time.
void DeleteTags(std::string &text)
{
    char *const p = text.data();
    const std::size_t n = text.size();
    const auto isAngle = [](char c) { return (c | 0x02) == '>'; }; // '<' is 0x3C, '>' 0x3E
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < n) {
        // Writing at w <= i never touches a byte not yet read.
        for (; i + 8 <= n; i += 8, w += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (bytescan::Has(word | bytescan::kOnes * 0x02, '>'))
                break;
            std::memcpy(p + w, &word, 8);
        }
        for (; i < n && !isAngle(p[i]); ++i)
            p[w++] = p[i];
        if (i == n)
            break;
        if (p[i] == '<') {
            const void *close = std::memchr(p + i + 1, '>', n - i - 1);
            if (!close)
                break; // an unclosed tag takes the rest of the text
            i = static_cast<std::size_t>(static_cast<const char *>(close) - p);
        }
        ++i; // the '>' that closes a tag, or a stray one
    }
    text.resize(w);
}

struct Call
{
    std::string &slot;
    const std::string &argument;
    SlotArray &slots;
    const ScriptContext &context;
};

/// Carries out the call; true when the slot it writes holds something else afterwards, told
/// without a copy of what it held (the slot may be the whole page).
using Builtin = bool (*)(const Call &);

/// Its own slot, unless the built-in writes a fixed one.
constexpr int OwnSlot = -1;

struct Entry
{
    std::string_view name;
    int writes;
    Builtin run;
};

bool Store(std::string &target, std::string value)
{
    if (target == value)
        return false;
    target = std::move(value);
    return true;
}

const std::array<Entry, 13> builtins{{
    {"delstr", OwnSlot,
     [](const Call &c) {
         // A marker that does not occur leaves the slot as it is; one that does takes bytes away.
         const std::size_t at = Find(c.slot, c.argument);
         if (at != npos)
             c.slot.erase(0, at + c.argument.size());
         return at != npos;
     }},
    {"cutstr", OwnSlot,
     [](const Call &c) {
         const std::size_t at = Find(c.slot, c.argument);
         if (at != npos)
             c.slot.resize(at);
         return at != npos;
     }},
    {"trmstr", OwnSlot,
     [](const Call &c) {
         const std::size_t before = c.slot.size();
         TrimInPlace(c.slot);
         return c.slot.size() != before;
     }},
    {"euctosjis", OwnSlot, [](const Call &c) { return Store(c.slot, EucToSjis(c.slot, c.context.katakanaShift)); }},
    {"balloontitle", TitleSlot, [](const Call &c) { return Store(c.slots[TitleSlot], c.slot); }},
    {"balloontips", TextSlot, [](const Call &c) { return Store(c.slots[TextSlot], c.slot); }},
    {"existstr", ConditionSlot,
     [](const Call &c) { return Store(c.slots[ConditionSlot], Find(c.slot, c.argument) != npos ? "true" : "false"); }},
    {"getbirth", OwnSlot, [](const Call &c) { return Store(c.slot, c.slots[BirthSlot]); }},
    {"getchihou", OwnSlot, [](const Call &c) { return Store(c.slot, c.slots[ChihouSlot]); }},
    {"gettiko", OwnSlot,
     [](const Call &c) { return Store(c.slot, c.context.messages.RandomLine(c.argument, c.context.random)); }},
    {"setif", ConditionSlot, [](const Call &c) { return Store(c.slots[ConditionSlot], c.slot); }},
    {"addret", OwnSlot,
     [](const Call &c) {
         c.slot += "\r\n";
         return true;
     }},
    {"deltags", OwnSlot,
     [](const Call &c) {
         const std::size_t before = c.slot.size();
         DeleteTags(c.slot);
         return c.slot.size() != before;
     }},
}};

} // namespace

std::optional<BuiltinWrite> CallBuiltin(std::string_view name, int slot, const std::string &argument,
                                        SlotArray &slots, const ScriptContext &context)
{
    for (const Entry &entry : builtins) {
        if (entry.name == name) {
            const bool changed = entry.run({slots.at(static_cast<std::size_t>(slot)), argument, slots, context});
            return BuiltinWrite{entry.writes == OwnSlot ? slot : entry.writes, changed};
        }
    }
    return std::nullopt;
}
