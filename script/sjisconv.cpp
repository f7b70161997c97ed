#include "script/sjisconv.h"

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char SS2 = 0x8E; // EUC-JP prefix of a half-width katakana

bool isHalfWidthKatakana(unsigned char b)
{
    return b >= 0xA1 && b <= 0xDF;
}

} // namespace

std::string EucToSjis(std::string_view text, KatakanaShift &shift)
{
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    // Every rule writes at most as many bytes as it reads, so one buffer of the input's size
    // holds the result and the write cursor never passes the read position.
    std::string out(text.size(), '\0');
    std::size_t w = 0;
    // A byte 0x80 turns into NUL and ends the result there, but the pass still runs to the
    // end so that shift controls after it switch the shift as they would without it.
    std::size_t end = std::string::npos;
    const auto put = [&](unsigned char b) {
        if (b == 0 && end == std::string::npos)
            end = w;
        out[w++] = static_cast<char>(b);
    };
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = at(i);
        if (b == ESC && i + 2 < n && at(i + 1) == '(' && (at(i + 2) == 'J' || at(i + 2) == 'I')) {
            shift.on = at(i + 2) == 'I';
            i += 3;
        } else if (b == SO || b == SI) {
            shift.on = b == SO;
            ++i;
        } else if (shift.on) {
            put(b >= 0x21 && b <= 0x5F ? static_cast<unsigned char>(b + 0x80) : b);
            ++i;
        } else if (b == SS2 && i + 1 < n && isHalfWidthKatakana(at(i + 1))) {
            put(at(i + 1));
            i += 2;
        } else if (b >= 0xA1 && b <= 0xFE) {
            // A lead byte with no second byte is dropped rather than read past the end.
            if (i + 1 >= n)
                break;
            const int c1 = b & 0x7F;
            const int c2 = at(i + 1) & 0x7F;
            const int d = (c1 - 0x21) * 94 + (c2 - 0x21); // C++ division truncates toward zero
            int s1 = d / 188 + 0x81;
            if (s1 > 0x9F)
                s1 += 0x40;
            int s2 = d % 188 + 0x40;
            if (s2 > 0x7E)
                s2 += 1;
            put(static_cast<unsigned char>(s1));
            put(static_cast<unsigned char>(s2));
            i += 2;
        } else {
            put(static_cast<unsigned char>(b & 0x7F));
            ++i;
        }
    }
    out.resize(end == std::string::npos ? w : end);
    return out;
}
