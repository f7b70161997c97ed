// SPDX-License-Identifier: MIT
// A script and a page from outside: any bytes run or stop with a line number, and the
// word-at-a-time text passes agree with the rules carried out one byte at a time
// (EucToSjis has its own target).

#include "app/Random.h"
#include "app/untTiko.h"
#include "script/Builtins.h"
#include "script/ScriptRun.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string ReferenceDelTags(std::string_view text)
{
    std::string out;
    bool inside = false;
    for (const char c : text) {
        if (c == '>') {
            inside = false;
            continue;
        }
        if (c == '<')
            inside = true;
        if (!inside)
            out += c;
    }
    return out;
}

const MessageFile &Messages()
{
    static const MessageFile messages = [] {
        MessageFile file;
        file.Parse("###Tiko\r\none\r\ntwo\r\n###Empty\r\n");
        return file;
    }();
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Script first, then a NUL, then the page; the page alone drives the text passes too.
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = bytes.find('\0');
    const std::string_view script = bytes.substr(0, nul);
    const std::string_view page = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

    Random random(static_cast<std::uint32_t>(size));
    KatakanaShift shift;
    const std::vector<std::string> lines = SplitLines(script);
    ReadScriptKey(lines, "address");
    const ScriptBalloon balloon = RunPageScript(lines, std::string(page), static_cast<int>(size % 14), page.substr(0, 8),
                                                Messages(), random, shift);
    if (balloon.error && (balloon.error->line < 1 || balloon.error->line > static_cast<int>(lines.size()) ||
                          ScriptFaultText(*balloon.error).empty()))
        std::abort();

    SlotArray slots;
    slots[0] = page;
    const ScriptContext context{Messages(), random, shift};
    CallBuiltin("deltags", 0, {}, slots, context);
    if (slots[0] != ReferenceDelTags(page))
        std::abort();
    if (StripLineBreaks(page).size() + static_cast<std::size_t>(std::count(page.begin(), page.end(), '\r')) +
            static_cast<std::size_t>(std::count(page.begin(), page.end(), '\n')) != page.size())
        std::abort();
    return 0;
}
