// SPDX-License-Identifier: MIT
// EUC-JP text from a web page, converted in two calls as two scripts of one run would: the
// katakana shift left by the first carries into the second. The word-at-a-time conversion
// must agree with its rules carried out one byte at a time, and never grow the text.

#include "script/sjisconv.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// The conversion's rules as written, one byte per step.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Two bytes: the shift the first call starts from (low bit) and where the text is cut
    // into the two calls' inputs. Each part is a heap block of exactly its size, so a byte
    // read past its end is an ASan error.
    if (size < 2)
        return 0;
    const unsigned control = data[0] | data[1] << 8;
    const std::string_view text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::size_t cut = (control >> 1) % (text.size() + 1);

    KatakanaShift shift{(control & 1) != 0};
    bool referenceShift = shift.on;
    for (const std::string_view part : {text.substr(0, cut), text.substr(cut)}) {
        const std::vector<char> block(part.begin(), part.end());
        const std::string_view input(block.data(), block.size());
        const std::string out = EucToSjis(input, shift);
        if (out.size() > input.substr(0, input.find('\0')).size())
            std::abort();
        if (out != ReferenceEucToSjis(input, referenceShift) || shift.on != referenceShift)
            std::abort();
    }
    return 0;
}
