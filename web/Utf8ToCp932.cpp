// SPDX-License-Identifier: MIT
#include "web/Utf8ToCp932.h"

#include "script/ByteScan.h"
#include "web/Cp932Table.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

bool Continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

/// The code point of the sequence at p (n bytes left, p[0] above 0x7F), with its length;
/// length is the malformed start to skip, and the code point 0xFFFFFFFF, when it is not one.
struct Decoded
{
    char32_t codePoint;
    std::size_t length;
};

constexpr char32_t kMalformed = 0xFFFFFFFF;

Decoded Decode(const unsigned char *p, std::size_t n)
{
    const unsigned char b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (n >= 2 && Continuation(p[1]))
            return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
        return {kMalformed, 1};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // Second-byte ranges exclude overlong forms and surrogates.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        if (n < 2 || p[1] < low || p[1] > high)
            return {kMalformed, 1};
        if (n < 3 || !Continuation(p[2]))
            return {kMalformed, 2};
        return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        if (n < 2 || p[1] < low || p[1] > high)
            return {kMalformed, 1};
        if (n < 3 || !Continuation(p[2]))
            return {kMalformed, 2};
        if (n < 4 || !Continuation(p[3]))
            return {kMalformed, 3};
        return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
    }
    return {kMalformed, 1};
}

/// Writes the CP932 of a code point at q when it is one character of the table; returns the
/// bytes written (1 or 2), or 0 when the code point has to be spelled.
std::size_t PutSingle(char32_t codePoint, char *q)
{
    // Two bytes first: kana and kanji, the most of a Japanese page.
    const std::uint16_t code = codePoint < 0x10000 ? cp932::Single[codePoint] : 0;
    if (code >= 0x100) {
        q[0] = static_cast<char>(code >> 8);
        q[1] = static_cast<char>(code & 0xFF);
        return 2;
    }
    if (code != 0 || codePoint == 0) {
        q[0] = static_cast<char>(code);
        return 1;
    }
    return 0;
}

/// The CP932 of a code point that is not one character of the table: its lookalike in
/// several characters, else the geta mark.
std::string_view Spelling(char32_t codePoint)
{
    const auto it = std::lower_bound(cp932::Spellings.begin(), cp932::Spellings.end(), codePoint,
                                     [](const cp932::Spelled &s, char32_t c) { return s.codePoint < c; });
    return it != cp932::Spellings.end() && it->codePoint == codePoint ? it->bytes : GetaMark;
}

} // namespace

std::string Utf8ToCp932(std::string_view utf8)
{
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const std::size_t n = utf8.size();
    // A character of the table never takes more bytes in CP932 than in UTF-8; only a spelled
    // one ("(C)" for the two bytes of U+00A9) or a malformed byte can grow the text, and then
    // the room is made.
    std::string out(n, '\0');
    char *q = out.data();
    std::size_t w = 0;
    std::size_t i = 0;
    const auto put = [&](char32_t codePoint) {
        if (const std::size_t written = PutSingle(codePoint, q + w)) {
            w += written;
            return;
        }
        const std::string_view spelled = Spelling(codePoint);
        if (w + spelled.size() > out.size() - (n - i)) {
            // Room for it and for the rest at one byte per byte.
            out.resize(w + spelled.size() + (n - i) + (n - i) / 8 + 16);
            q = out.data();
        }
        std::memcpy(q + w, spelled.data(), spelled.size());
        w += spelled.size();
    };
    while (i < n) {
        // ASCII a word at a time. A word is copied whole (there is room: the output keeps a
        // byte for each input byte still to come), and counts up to its first byte above 0x7F,
        // so the bytes before a kanji take no branch of their own.
        for (; i + 8 <= n; i += 8, w += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            std::memcpy(q + w, &word, 8);
            if (const std::uint64_t highs = word & bytescan::kHighs) {
                const auto ascii = static_cast<std::size_t>(
                    (std::endian::native == std::endian::little ? std::countr_zero(highs) : std::countl_zero(highs)) / 8);
                i += ascii;
                w += ascii;
                break;
            }
        }
        if (i == n)
            break;
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            // The last bytes, fewer than a word.
            q[w++] = static_cast<char>(b0);
            ++i;
            continue;
        }
        if ((b0 & 0xF0) == 0xE0) {
            // Kana and kanji: three bytes, by far the most of a Japanese page, and in runs. A
            // run goes over in a loop of its own, each character two bytes of the table; the
            // first that is not (malformed, or of one byte or spelled) goes the general way.
            std::size_t j = i;
            for (; j + 2 < n; j += 3, w += 2) {
                const unsigned c0 = p[j];
                const unsigned c1 = p[j + 1] ^ 0x80u;
                const unsigned c2 = p[j + 2] ^ 0x80u;
                if ((c0 & 0xF0) != 0xE0 || (c1 | c2) >= 0x40)
                    break;
                const unsigned codePoint = (c0 & 0x0F) << 12 | c1 << 6 | c2;
                const std::uint16_t code = cp932::Single[codePoint];
                // Overlong forms fall below U+0800; surrogates are no characters.
                if (code < 0x100 || codePoint < 0x800 || codePoint - 0xD800 < 0x800)
                    break;
                q[w] = static_cast<char>(code >> 8);
                q[w + 1] = static_cast<char>(code & 0xFF);
            }
            if (j != i) {
                i = j;
                continue;
            }
        }
        const Decoded d = Decode(p + i, n - i);
        i += d.length;
        put(d.codePoint);
    }
    out.resize(w);
    return out;
}

bool IsNonAsciiUtf8(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    bool nonAscii = false;
    for (std::size_t i = 0; i < n;) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (!(word & bytescan::kHighs)) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = Decode(p + i, n - i);
        if (d.codePoint == kMalformed)
            return false;
        nonAscii = true;
        i += d.length;
    }
    return nonAscii;
}
