#include "script/Builtins.h"

#include "app/untTiko.h"

#include <array>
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
void DeleteTags(std::string &text)
{
    std::size_t w = 0;
    bool inside = false;
    for (const char c : text) {
        if (c == '>') {
            inside = false;
            continue;
        }
        if (c == '<')
            inside = true;
        if (!inside)
            text[w++] = c;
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

using Builtin = void (*)(const Call &);

struct Entry
{
    std::string_view name;
    Builtin run;
};

const std::array<Entry, 13> builtins{{
    {"delstr",
     [](const Call &c) {
         // A marker that does not occur leaves the slot as it is.
         if (const std::size_t at = Find(c.slot, c.argument); at != npos)
             c.slot.erase(0, at + c.argument.size());
     }},
    {"cutstr",
     [](const Call &c) {
         if (const std::size_t at = Find(c.slot, c.argument); at != npos)
             c.slot.resize(at);
     }},
    {"trmstr", [](const Call &c) { TrimInPlace(c.slot); }},
    {"euctosjis", [](const Call &c) { c.slot = EucToSjis(c.slot, c.context.katakanaShift); }},
    {"balloontitle", [](const Call &c) { c.slots[TitleSlot] = c.slot; }},
    {"balloontips", [](const Call &c) { c.slots[TextSlot] = c.slot; }},
    {"existstr",
     [](const Call &c) { c.slots[ConditionSlot] = Find(c.slot, c.argument) != npos ? "true" : "false"; }},
    {"getbirth", [](const Call &c) { c.slot = c.slots[BirthSlot]; }},
    {"getchihou", [](const Call &c) { c.slot = c.slots[ChihouSlot]; }},
    {"gettiko", [](const Call &c) { c.slot = c.context.messages.RandomLine(c.argument, c.context.random); }},
    {"setif", [](const Call &c) { c.slots[ConditionSlot] = c.slot; }},
    {"addret", [](const Call &c) { c.slot += "\r\n"; }},
    {"deltags", [](const Call &c) { DeleteTags(c.slot); }},
}};

} // namespace

bool CallBuiltin(std::string_view name, int slot, const std::string &argument, SlotArray &slots,
                 const ScriptContext &context)
{
    for (const Entry &entry : builtins) {
        if (entry.name == name) {
            entry.run({slots.at(static_cast<std::size_t>(slot)), argument, slots, context});
            return true;
        }
    }
    return false;
}
