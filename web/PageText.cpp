// SPDX-License-Identifier: MIT
#include "web/PageText.h"

#include "app/untTiko.h"
#include "web/Utf8ToCp932.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

std::size_t FindNoCase(std::string_view text, std::string_view word, std::size_t from = 0)
{
    const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                                word.begin(), word.end(), [](char a, char b) { return FoldAscii(a) == FoldAscii(b); });
    return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

bool NameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

/// The name after the first "charset" of text that is followed by "=" (blanks and a quote
/// allowed around it); empty when there is none.
std::string CharsetIn(std::string_view text)
{
    for (std::size_t at = FindNoCase(text, "charset"); at != std::string_view::npos;
         at = FindNoCase(text, "charset", at + 1)) {
        std::size_t i = at + 7;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size() || text[i] != '=')
            continue;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\''))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && NameChar(text[i]))
            ++i;
        if (i > start)
            return std::string(text.substr(start, i - start));
    }
    return {};
}

struct Named
{
    std::string_view name;
    char32_t codePoint;
};

// The references pages use for the punctuation of a headline, a fortune or a forecast.
constexpr std::array<Named, 36> kNamed{{
    {"amp", '&'},       {"lt", '<'},          {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},       {"reg", 0xAE},       {"yen", 0xA5},      {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},    {"laquo", 0xAB},     {"raquo", 0xBB},    {"middot", 0xB7},
    {"times", 0xD7},    {"divide", 0xF7},     {"deg", 0xB0},       {"plusmn", 0xB1},   {"sect", 0xA7},
    {"para", 0xB6},     {"bull", 0x2022},     {"lsquo", 0x2018},   {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"larr", 0x2190},     {"rarr", 0x2192},    {"uarr", 0x2191},   {"darr", 0x2193},
    {"trade", 0x2122},  {"euro", 0x20AC},     {"cent", 0xA2},      {"pound", 0xA3},    {"hearts", 0x2665},
    {"minus", 0x2212},
}};

std::string Utf8Of(char32_t c)
{
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    if (c < 0x800)
        return {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
    return {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
            static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

/// The code point of the reference at text (which starts with '&') and its length; length 0
/// when it is none.
std::pair<char32_t, std::size_t> Reference(std::string_view text)
{
    const std::size_t semicolon = text.find(';', 1);
    if (semicolon == std::string_view::npos || semicolon > 12)
        return {0, 0};
    const std::string_view body = text.substr(1, semicolon - 1);
    if (body.size() >= 2 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > (hex ? 6u : 7u))
            return {0, 0};
        char32_t value = 0;
        for (const char c : digits) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && FoldAscii(c) >= 'a' && FoldAscii(c) <= 'f')
                digit = FoldAscii(c) - 'a' + 10;
            else
                return {0, 0};
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        }
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return {0, 0};
        return {value, semicolon + 1};
    }
    for (const Named &named : kNamed)
        if (named.name == body)
            return {named.codePoint, semicolon + 1};
    return {0, 0};
}

} // namespace

std::string DeclaredCharset(std::string_view contentType, std::string_view page)
{
    if (std::string charset = CharsetIn(contentType); !charset.empty())
        return charset;
    const std::string_view head = page.substr(0, 1024);
    for (std::size_t at = FindNoCase(head, "<meta"); at != std::string_view::npos; at = FindNoCase(head, "<meta", at + 1)) {
        const std::size_t end = head.find('>', at);
        if (std::string charset = CharsetIn(head.substr(at, end == std::string_view::npos ? end : end - at));
            !charset.empty())
            return charset;
    }
    return {};
}

bool IsUtf8Name(std::string_view charset)
{
    const std::string folded = FoldAscii(charset);
    return folded == "utf-8" || folded == "utf8";
}

void BringToScriptEncoding(std::string &page, std::string_view contentType, std::string_view forced)
{
    const std::string charset = forced.empty() ? DeclaredCharset(contentType, page) : std::string(forced);
    const bool utf8 = charset.empty() ? IsNonAsciiUtf8(page) : IsUtf8Name(charset);
    if (!utf8)
        return;
    std::string converted = Utf8ToCp932(page);
    // The UTF-8 text goes before the run: the page is held once.
    page = std::move(converted);
}

std::string DecodeReferences(std::string_view sjis)
{
    std::string out;
    out.reserve(sjis.size());
    std::size_t from = 0;
    // '&' is never the trail byte of a Shift_JIS character, so a byte search finds them all.
    for (std::size_t at = sjis.find('&'); at != std::string_view::npos; at = sjis.find('&', at + 1)) {
        const auto [codePoint, length] = Reference(sjis.substr(at));
        if (length == 0)
            continue;
        out.append(sjis.substr(from, at - from));
        out += Utf8ToCp932(Utf8Of(codePoint));
        from = at + length;
        at = from - 1;
    }
    out.append(sjis.substr(from));
    return out;
}
