// SPDX-License-Identifier: MIT
#include "web/PageText.h"

#include "app/untTiko.h"
#include "web/HtmlReferences.h"
#include "web/Utf8ToCp932.h"

#include <algorithm>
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

bool AsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int DigitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && FoldAscii(c) >= 'a' && FoldAscii(c) <= 'f')
        return FoldAscii(c) - 'a' + 10;
    return -1;
}

/// The character a number stands for, as HTML reads it.
char32_t NumberedCharacter(char32_t value)
{
    if (value >= 0x80 && value <= 0x9F)
        return references::Windows1252[value - 0x80];
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0xFFFD;
    return value;
}

/// The UTF-8 of the reference at text (which starts with '&') and its length; length 0 when
/// it is none. Each byte is looked at once: a scan stops at the first byte that cannot
/// continue the reference.
std::pair<std::string, std::size_t> Reference(std::string_view text)
{
    std::size_t i = 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex)
            ++i;
        const std::size_t digits = i;
        // Any number of digits; past the last code point the value stops growing.
        char32_t value = 0;
        for (int digit; i < text.size() && (digit = DigitValue(text[i], hex)) >= 0; ++i)
            value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
        if (i == digits || i >= text.size() || text[i] != ';')
            return {{}, 0};
        return {Utf8Of(NumberedCharacter(value)), i + 1};
    }
    while (i < text.size() && i <= references::LongestName && AsciiAlnum(text[i]))
        ++i;
    if (i == 1 || i >= text.size() || text[i] != ';')
        return {{}, 0};
    const std::string_view name = text.substr(1, i - 1);
    const auto it = std::lower_bound(references::Names.begin(), references::Names.end(), name,
                                     [](const references::Named &n, std::string_view key) { return n.name < key; });
    if (it == references::Names.end() || it->name != name)
        return {{}, 0};
    return {std::string(it->utf8), i + 1};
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
        const auto [utf8, length] = Reference(sjis.substr(at));
        if (length == 0)
            continue;
        out.append(sjis.substr(from, at - from));
        out += Utf8ToCp932(utf8);
        from = at + length;
        at = from - 1;
    }
    out.append(sjis.substr(from));
    return out;
}
