#include "script/ScriptRun.h"

std::string MonthToFullWidth(int month)
{
    const auto digit = [](int d) { return std::string{'\x82', static_cast<char>(0x4F + d)}; };
    if (month >= 1 && month <= 9)
        return digit(month);
    if (month >= 10 && month <= 12)
        return digit(1) + digit(month - 10);
    return digit(0);
}

std::string StripLineBreaks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

ScriptBalloon RunPageScript(const std::vector<std::string> &lines, std::string_view page, int birth,
                            std::string_view chihou, const MessageFile &messages, Random &random,
                            KatakanaShift &katakanaShift)
{
    SlotArray slots;
    slots[PageSlot] = StripLineBreaks(page);
    slots[BirthSlot] = MonthToFullWidth(birth);
    slots[ChihouSlot] = chihou;
    const std::optional<int> error = RunScript(lines, slots, {messages, random, katakanaShift});
    return {std::move(slots[TitleSlot]), std::move(slots[TextSlot]), error};
}
