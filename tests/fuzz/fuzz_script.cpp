// A script and a page from outside: any bytes run or stop with a line number, and the
// word-at-a-time text passes agree with the rules carried out one byte at a time.

#include "app/Random.h"
#include "app/untTiko.h"
#include "script/Builtins.h"
#include "script/ScriptRun.h"
#include "script/sjisconv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

/// The conversion's rules as written, one byte per step, to check the fast one against.
std::string ReferenceEucToSjis(std::string_view text, bool &shift)
{
    text = text.substr(0, text.find('\0'));
    std::string out;
    const auto at = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = at(i);
        if (b == 0x1B && i + 2 < text.size() && at(i + 1) == '(' && (at(i + 2) == 'J' || at(i + 2) == 'I')) {
            shift = at(i + 2) == 'I';
            i += 3;
        } else if (b == 0x0E || b == 0x0F) {
            shift = b == 0x0E;
            ++i;
        } else if (shift) {
            out += static_cast<char>(b >= 0x21 && b <= 0x5F ? b + 0x80 : b);
            ++i;
        } else if (b == 0x8E && i + 1 < text.size() && at(i + 1) >= 0xA1 && at(i + 1) <= 0xDF) {
            out += text[i + 1];
            i += 2;
        } else if (b >= 0xA1 && b <= 0xFE) {
            if (i + 1 >= text.size())
                break;
            const int d = ((b & 0x7F) - 0x21) * 94 + ((at(i + 1) & 0x7F) - 0x21);
            const int s1 = d / 188 + 0x81;
            const int s2 = d % 188 + 0x40;
            out += static_cast<char>(s1 > 0x9F ? s1 + 0x40 : s1);
            out += static_cast<char>(s2 > 0x7E ? s2 + 1 : s2);
            i += 2;
        } else {
            out += static_cast<char>(b & 0x7F);
            ++i;
        }
    }
    return out.substr(0, out.find('\0'));
}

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
    const ScriptBalloon balloon = RunPageScript(lines, page, static_cast<int>(size % 14), page.substr(0, 8),
                                                Messages(), random, shift);
    if (balloon.errorLine && (*balloon.errorLine < 1 || *balloon.errorLine > static_cast<int>(lines.size())))
        std::abort();

    for (const bool shifted : {false, true}) {
        KatakanaShift fast{shifted};
        bool slow = shifted;
        if (EucToSjis(page, fast) != ReferenceEucToSjis(page, slow) || fast.on != slow)
            std::abort();
    }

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
