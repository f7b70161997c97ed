// SPDX-License-Identifier: MIT
#include "web/Utf8ToCp932.h"

#include "script/ByteScan.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

/// CP932 of every code point of the Basic Multilingual Plane: one byte below 0x100, a lead
/// and a trail byte above, 0 where CP932 has no character.
using Table = std::array<std::uint16_t, 0x10000>;

std::unique_ptr<Table> ReadGlibcTable()
{
    auto table = std::make_unique<Table>();
    for (std::uint32_t c = 0; c < 0x80; ++c)
        (*table)[c] = static_cast<std::uint16_t>(c);
    const iconv_t cd = iconv_open("CP932", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return table; // no converter: every character outside ASCII shows as the geta mark
    for (std::uint32_t c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        char in[4] = {static_cast<char>(c), static_cast<char>(c >> 8), 0, 0};
        char out[8];
        char *inPtr = in;
        char *outPtr = out;
        std::size_t inLeft = sizeof in;
        std::size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
            continue;
        const auto produced = static_cast<std::size_t>(outPtr - out);
        const auto b0 = static_cast<unsigned char>(out[0]);
        if (produced == 1 && b0 != 0)
            (*table)[c] = b0;
        else if (produced == 2)
            (*table)[c] = static_cast<std::uint16_t>(b0 << 8 | static_cast<unsigned char>(out[1]));
    }
    iconv_close(cd);
    return table;
}

const Table &Cp932Table()
{
    static const std::unique_ptr<Table> table = ReadGlibcTable();
    return *table;
}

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

/// Writes the CP932 of a code point at q; returns the bytes written (1 or 2).
std::size_t Put(const Table &table, char32_t codePoint, char *q)
{
    // Two bytes first: kana and kanji, the most of a Japanese page.
    const std::uint16_t code = codePoint < 0x10000 ? table[codePoint] : 0;
    if (code >= 0x100) {
        q[0] = static_cast<char>(code >> 8);
        q[1] = static_cast<char>(code & 0xFF);
        return 2;
    }
    if (code != 0 || codePoint == 0) {
        q[0] = static_cast<char>(code);
        return 1;
    }
    q[0] = GetaMark[0];
    q[1] = GetaMark[1];
    return 2;
}

} // namespace

std::string CodePointToCp932(char32_t codePoint)
{
    char out[2];
    return std::string(out, Put(Cp932Table(), codePoint, out));
}

std::string Utf8ToCp932(std::string_view utf8)
{
    const Table &table = Cp932Table();
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const std::size_t n = utf8.size();
    // Every well-formed character takes no more bytes in CP932 than in UTF-8; only a
    // malformed byte (one byte in, two out) grows the text, and then the room is made.
    std::string out(n, '\0');
    char *q = out.data();
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            q[w++] = static_cast<char>(b0);
            ++i;
            // The rest of an ASCII stretch a word at a time.
            for (; i + 8 <= n; i += 8, w += 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & bytescan::kHighs)
                    break;
                std::memcpy(q + w, &word, 8);
            }
            continue;
        }
        if ((b0 & 0xF0) == 0xE0 && i + 2 < n) {
            // Kana and kanji: three bytes, by far the most of a Japanese page.
            const unsigned char b1 = p[i + 1];
            const unsigned char b2 = p[i + 2];
            if (Continuation(b1) && Continuation(b2) && (b0 != 0xE0 || b1 >= 0xA0) && (b0 != 0xED || b1 < 0xA0)) {
                w += Put(table, static_cast<char32_t>((b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu)), q + w);
                i += 3;
                continue;
            }
        }
        const Decoded d = Decode(p + i, n - i);
        i += d.length;
        if (d.codePoint == kMalformed && w + 2 > out.size() - (n - i)) {
            // Room for the mark and for the rest at one byte per byte.
            out.resize(w + 2 + (n - i) + (n - i) / 8 + 16);
            q = out.data();
        }
        w += Put(table, d.codePoint == kMalformed ? 0xFFFF : d.codePoint, q + w);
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
