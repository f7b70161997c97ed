// SPDX-License-Identifier: MIT
#include "script/sjisconv.h"

#include "script/ByteScan.h"

#include <bit>
#include <cstring>

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char SS2 = 0x8E; // EUC-JP prefix of a half-width katakana

bool isHalfWidthKatakana(unsigned char b)
{
    return b >= 0xA1 && b <= 0xDF;
}

/// Unshifted, every byte below 0x80 but the shift controls comes out as it went in.
std::uint64_t mayNeedWork(std::uint64_t word)
{
    using namespace bytescan;
    return (word & kHighs) | Has(word, ESC) | Has(word | kOnes, SI); // SO | 1 == SI
}

bool isJisByte(unsigned char b)
{
    return b >= 0xA1 && b <= 0xFE;
}

/// True when all eight bytes lie in 0xA1 to 0xFE, so the word is four JIS X 0208 pairs.
bool allJisBytes(std::uint64_t word)
{
    using namespace bytescan;
    const std::uint64_t low = word & ~kHighs; // each byte's 0x21-0x7E range without its high bit
    return (word & kHighs) == kHighs && ((low + kOnes * 0x5F) & kHighs) == kHighs &&
           ((low + kOnes) & kHighs) == 0;
}

/// The pair rule for four pairs at once, each pair in a 16-bit lane (lead byte low, as a
/// little-endian load puts it). Same arithmetic as the single pair below.
std::uint64_t convertFourPairs(std::uint64_t word)
{
    constexpr std::uint64_t lane = 0x0001000100010001ULL;
    constexpr std::uint64_t laneHigh = 0x8000800080008000ULL;
    const std::uint64_t r = (word & lane * 0xFF) - lane * 0xA1;
    const std::uint64_t c = ((word >> 8) & lane * 0xFF) - lane * 0xA1;
    std::uint64_t s1 = ((r >> 1) & lane * 0x7F) + lane * 0x81;
    s1 += ((s1 + lane * (0x8000 - 0xA0)) & laneHigh) >> 9; // + 0x40 where s1 > 0x9F
    const std::uint64_t t = (r & lane) * 94 + c;
    const std::uint64_t s2 = t + lane * 0x40 + (((t + lane * (0x8000 - 63)) & laneHigh) >> 15); // + 1 past 0x7E
    return s1 | s2 << 8;
}

bool needsWork(unsigned char b)
{
    return b >= 0x80 || b == ESC || b == SO || b == SI;
}

} // namespace

std::string EucToSjis(std::string_view text, KatakanaShift &shift)
{
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    // No rule writes more bytes than it reads, so the write cursor w never passes the read
    // position i and a result as long as the input holds everything.
    const char *const p = text.data();
    const std::size_t n = text.size();
    std::string out(n, '\0');
    char *const q = out.data();
    const auto at = [p](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    std::size_t w = 0;
    // A byte 0x80 turns into NUL and ends the result there, but the pass still runs to the
    // end so that shift controls after it switch the shift as they would without it.
    std::size_t end = std::string::npos;

    std::size_t i = 0;
    while (i < n) {
        if (!shift.on) {
            // The common runs first: plain ASCII (eight bytes at a time where it can), then
            // JIS X 0208 pairs, until a byte that needs one of the rules below.
            for (; i + 8 <= n; i += 8, w += 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (mayNeedWork(word))
                    break;
                std::memcpy(q + w, &word, 8);
            }
            for (; i < n && !needsWork(at(i)); ++i)
                q[w++] = p[i];
            if constexpr (std::endian::native == std::endian::little) {
                for (; i + 8 <= n; i += 8, w += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, p + i, 8);
                    if (!allJisBytes(word))
                        break;
                    word = convertFourPairs(word);
                    std::memcpy(q + w, &word, 8);
                }
            }
            for (; i + 1 < n && isJisByte(at(i)) && isJisByte(at(i + 1)); i += 2) {
                // The pair rule below without its division: row r and cell c of the 94 x 94
                // grid give the first byte from r / 2, the second from c in an odd or even row.
                const int r = at(i) - 0xA1;
                const int c = at(i + 1) - 0xA1;
                const int s1 = (r >> 1) + 0x81;
                const int s2 = (r & 1) * 94 + c + 0x40;
                q[w++] = static_cast<char>(s1 + (s1 > 0x9F ? 0x40 : 0));
                q[w++] = static_cast<char>(s2 + (s2 > 0x7E ? 1 : 0));
            }
            if (i >= n || !needsWork(at(i)))
                continue;
        }
        const unsigned char b = at(i);
        if (b == ESC && i + 2 < n && at(i + 1) == '(' && (at(i + 2) == 'J' || at(i + 2) == 'I')) {
            shift.on = at(i + 2) == 'I';
            i += 3;
        } else if (b == SO || b == SI) {
            shift.on = b == SO;
            ++i;
        } else if (shift.on) {
            q[w++] = static_cast<char>(b >= 0x21 && b <= 0x5F ? b + 0x80 : b);
            ++i;
        } else if (b == SS2 && i + 1 < n && isHalfWidthKatakana(at(i + 1))) {
            q[w++] = p[i + 1];
            i += 2;
        } else if (isJisByte(b)) {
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
            q[w++] = static_cast<char>(s1);
            q[w++] = static_cast<char>(s2);
            i += 2;
        } else {
            if (b == 0x80 && end == std::string::npos)
                end = w;
            q[w++] = static_cast<char>(b & 0x7F);
            ++i;
        }
    }
    out.resize(end == std::string::npos ? w : end);
    return out;
}
