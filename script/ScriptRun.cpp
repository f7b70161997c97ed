// SPDX-License-Identifier: MIT
#include "script/ScriptRun.h"

#include "app/untTiko.h"
#include "script/ByteScan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Prepares a page for a script, runs it and judges the text it leaves. RunPageScript strips the
// line breaks, fills the input slots, lets RunScript work on them and hands back the title and
// text slots with any error. CheckResult is not part of that run; the caller applies it to the
// result.
std::string MonthToFullWidth(int month)
{
    // CP932 full-width digits are 0x82 followed by 0x4F + d, so month 12 becomes 82 50 82 51.
    const auto digit = [](int d) { return std::string{'\x82', static_cast<char>(0x4F + d)}; };
    if (month >= 1 && month <= 9)
        return digit(month);
    if (month >= 10 && month <= 12)
        return digit(1) + digit(month - 10);
    return digit(0);
}

namespace {

/// Strips in place: what is written never passes what is read.
void StripInPlace(std::string &text)
{
    const char *const p = text.data();
    char *const q = text.data();
    const std::size_t n = text.size();
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < n) {
        // A page's lines are long: most words hold no line break and go over whole.
        for (; i + 8 <= n; i += 8, w += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Leaves before copying, with i and w unmoved, so the loop below goes through these
            // eight bytes one by one. That loop also takes a tail shorter than eight.
            if (bytescan::Has(word, '\r') | bytescan::Has(word, '\n'))
                break;
            std::memcpy(q + w, &word, 8);
        }
        for (const std::size_t end = std::min(n, i + 8); i < end; ++i)
            if (p[i] != '\r' && p[i] != '\n')
                q[w++] = p[i];
    }
    text.resize(w);
}

} // namespace

std::string StripLineBreaks(std::string_view text)
{
    std::string out(text);
    StripInPlace(out);
    return out;
}

ResultFault CheckResult(std::string_view text)
{
    if (Trim(text).empty())
        return ResultFault::Empty;
    const std::size_t open = text.find('<');
    // A '<' alone passes: "a < b" is None, "<b>" is Markup. Looking after the first '<' is enough,
    // since a '>' behind a later one is behind it too.
    if (open != std::string_view::npos && text.find('>', open + 1) != std::string_view::npos)
        return ResultFault::Markup;
    return ResultFault::None;
}

ScriptBalloon RunPageScript(const std::vector<std::string> &lines, std::string page, int birth,
                            std::string_view chihou, const MessageFile &messages, Random &random,
                            KatakanaShift &katakanaShift, ScriptTrace *trace)
{
    SlotArray slots;
    StripInPlace(page);
    slots[PageSlot] = std::move(page);
    slots[BirthSlot] = MonthToFullWidth(birth);
    slots[ChihouSlot] = chihou;
    std::optional<ScriptError> error = RunScript(lines, slots, {messages, random, katakanaShift}, trace);
    // Title and text are returned on an error too, as the slots stand then.
    return {std::move(slots[TitleSlot]), std::move(slots[TextSlot]), std::move(error)};
}
