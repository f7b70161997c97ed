// SPDX-License-Identifier: MIT
#include "web/PageText.h"

#include "app/untTiko.h"
#include "web/Cp932Table.h"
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

/// The charset a <meta> of the page's first 1,024 bytes names; empty when none does.
std::string MetaCharset(std::string_view page)
{
    const std::string_view head = page.substr(0, 1024);
    for (std::size_t at = FindNoCase(head, "<meta"); at != std::string_view::npos; at = FindNoCase(head, "<meta", at + 1)) {
        const std::size_t end = head.find('>', at);
        if (std::string charset = CharsetIn(head.substr(at, end == std::string_view::npos ? end : end - at));
            !charset.empty())
            return charset;
    }
    return {};
}

enum class Charset { Utf8, ShiftJis, EucJp, Iso2022Jp, Utf16Le, Utf16Be, Other };

/// The charset of a label, by the labels of the WHATWG Encoding standard; Other for one of
/// a charset a page is not read in.
Charset CharsetOfLabel(std::string_view label)
{
    struct Label
    {
        std::string_view name;
        Charset charset;
    };
    static constexpr Label labels[] = {
        {"unicode-1-1-utf-8", Charset::Utf8}, {"unicode11utf8", Charset::Utf8}, {"unicode20utf8", Charset::Utf8},
        {"utf-8", Charset::Utf8}, {"utf8", Charset::Utf8}, {"x-unicode20utf8", Charset::Utf8},
        {"csshiftjis", Charset::ShiftJis}, {"ms932", Charset::ShiftJis}, {"ms_kanji", Charset::ShiftJis},
        {"shift-jis", Charset::ShiftJis}, {"shift_jis", Charset::ShiftJis}, {"sjis", Charset::ShiftJis},
        {"windows-31j", Charset::ShiftJis}, {"x-sjis", Charset::ShiftJis},
        {"cseucpkdfmtjapanese", Charset::EucJp}, {"euc-jp", Charset::EucJp}, {"x-euc-jp", Charset::EucJp},
        {"csiso2022jp", Charset::Iso2022Jp}, {"iso-2022-jp", Charset::Iso2022Jp},
        {"csunicode", Charset::Utf16Le}, {"iso-10646-ucs-2", Charset::Utf16Le}, {"ucs-2", Charset::Utf16Le},
        {"unicode", Charset::Utf16Le}, {"unicodefeff", Charset::Utf16Le}, {"utf-16", Charset::Utf16Le},
        {"utf-16le", Charset::Utf16Le}, {"unicodefffe", Charset::Utf16Be}, {"utf-16be", Charset::Utf16Be},
    };
    const std::string folded = FoldAscii(label);
    for (const Label &known : labels)
        if (known.name == folded)
            return known.charset;
    return Charset::Other;
}

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

/// The UTF-8 of a text in ISO-2022-JP, decoded as the WHATWG Encoding standard decodes it:
/// ESC ( B ASCII, ESC ( J JIS X 0201 Roman (0x5C the yen sign, 0x7E the overline), ESC ( I
/// half-width katakana, ESC $ @ and ESC $ B JIS X 0208; U+FFFD for each error, two escape
/// sequences in a row among them.
std::string Iso2022JpToUtf8(std::string_view text)
{
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    State state = State::Ascii;
    State output = State::Ascii; // what the last escape sequence chose
    int lead = 0;
    bool escaped = false; // nothing since the last escape sequence
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t i = 0;
    for (;;) {
        // -1 is the end of the text; "putting a byte back" moves i back over it.
        const int byte = i < text.size() ? static_cast<unsigned char>(text[i++]) : -1;
        switch (state) {
        case State::Ascii:
        case State::Roman:
        case State::Katakana:
        case State::LeadByte:
            if (byte == 0x1B) {
                state = State::EscapeStart;
                continue;
            }
            if (byte < 0)
                return out;
            escaped = false;
            if (state == State::LeadByte && byte >= 0x21 && byte <= 0x7E) {
                lead = byte;
                state = State::TrailByte;
            } else if (state == State::Katakana && byte >= 0x21 && byte <= 0x5F)
                out += Utf8Of(0xFF61 - 0x21 + static_cast<char32_t>(byte));
            else if (state == State::Roman && byte == 0x5C)
                out += Utf8Of(0xA5);
            else if (state == State::Roman && byte == 0x7E)
                out += Utf8Of(0x203E);
            else if ((state == State::Ascii || state == State::Roman) && byte <= 0x7F && byte != 0x0E && byte != 0x0F)
                out += static_cast<char>(byte);
            else
                out += Replacement;
            continue;
        case State::TrailByte:
            if (byte == 0x1B) {
                state = State::EscapeStart;
                out += Replacement;
                continue;
            }
            state = State::LeadByte;
            if (byte >= 0x21 && byte <= 0x7E) {
                const char32_t codePoint = cp932::Jis0208[static_cast<std::size_t>((lead - 0x21) * 94 + byte - 0x21)];
                out += codePoint ? Utf8Of(codePoint) : std::string(Replacement);
                continue;
            }
            out += Replacement;
            continue;
        case State::EscapeStart:
            if (byte == 0x24 || byte == 0x28) {
                lead = byte;
                state = State::Escape;
                continue;
            }
            if (byte >= 0)
                --i;
            escaped = false;
            state = output;
            out += Replacement;
            continue;
        case State::Escape: {
            const State chosen = lead == 0x28 && byte == 0x42                   ? State::Ascii
                                 : lead == 0x28 && byte == 0x4A                 ? State::Roman
                                 : lead == 0x28 && byte == 0x49                 ? State::Katakana
                                 : lead == 0x24 && (byte == 0x40 || byte == 0x42) ? State::LeadByte
                                                                                : State::Escape;
            if (chosen != State::Escape) {
                state = output = chosen;
                if (escaped)
                    out += Replacement;
                escaped = true;
                continue;
            }
            // Not a sequence of the charset: its bytes after the ESC are read again as text.
            i -= byte >= 0 ? 2 : 1;
            escaped = false;
            state = output;
            out += Replacement;
            continue;
        }
        }
    }
}

/// The UTF-8 of a text in UTF-16; U+FFFD for a lone surrogate and for an odd last byte.
std::string Utf16ToUtf8(std::string_view text, bool bigEndian)
{
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    char32_t high = 0; // a lead surrogate waiting for its trail
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const auto first = static_cast<unsigned char>(text[i]);
        const auto second = static_cast<unsigned char>(text[i + 1]);
        const char32_t unit = bigEndian ? first << 8 | second : second << 8 | first;
        if (high && unit >= 0xDC00 && unit <= 0xDFFF) {
            out += Utf8Of(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
            high = 0;
            continue;
        }
        if (high) {
            out += Replacement;
            high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            high = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            out += Replacement;
        else
            out += Utf8Of(unit);
    }
    if (high || text.size() % 2)
        out += Replacement;
    return out;
}

} // namespace

std::string DeclaredCharset(std::string_view contentType, std::string_view page)
{
    if (std::string charset = CharsetIn(contentType); !charset.empty())
        return charset;
    return MetaCharset(page);
}

bool IsKnownCharset(std::string_view name)
{
    return FoldAscii(name) == "none" || CharsetOfLabel(name) != Charset::Other;
}

namespace {

/// The charset the page is read in, by the rules BringToScriptEncoding names, and the length
/// of its byte order mark.
std::pair<Charset, std::size_t> PageCharset(std::string_view page, std::string_view contentType,
                                            std::string_view forced)
{
    // A byte order mark wins over what the page declares, as in a browser.
    if (page.starts_with("\xEF\xBB\xBF"))
        return {Charset::Utf8, 3};
    if (page.starts_with("\xFF\xFE"))
        return {Charset::Utf16Le, 2};
    if (page.starts_with("\xFE\xFF"))
        return {Charset::Utf16Be, 2};
    if (!forced.empty())
        return {CharsetOfLabel(forced), 0};
    if (const std::string header = CharsetIn(contentType); !header.empty())
        return {CharsetOfLabel(header), 0};
    if (const std::string meta = MetaCharset(page); !meta.empty()) {
        const Charset charset = CharsetOfLabel(meta);
        // A page whose <meta> can be read byte by byte is not in UTF-16: browsers read it as UTF-8.
        return {charset == Charset::Utf16Le || charset == Charset::Utf16Be ? Charset::Utf8 : charset, 0};
    }
    return {IsNonAsciiUtf8(page) ? Charset::Utf8 : Charset::Other, 0};
}

} // namespace

void BringToScriptEncoding(std::string &page, std::string_view contentType, std::string_view forced)
{
    if (FoldAscii(forced) == "none")
        return;
    const auto [charset, bom] = PageCharset(page, contentType, forced);
    const std::string_view text = std::string_view(page).substr(bom);
    std::string converted;
    switch (charset) {
    case Charset::Utf8: converted = Utf8ToCp932(text); break;
    case Charset::Iso2022Jp: converted = Utf8ToCp932(Iso2022JpToUtf8(text)); break;
    case Charset::Utf16Le: converted = Utf8ToCp932(Utf16ToUtf8(text, false)); break;
    case Charset::Utf16Be: converted = Utf8ToCp932(Utf16ToUtf8(text, true)); break;
    // Shift_JIS pages are already in the scripts' encoding; EUC-JP ones are left to euctosjis.
    case Charset::ShiftJis:
    case Charset::EucJp:
    case Charset::Other: return;
    }
    // The page is held once: the text it was goes before the run.
    page = std::move(converted);
}

bool LeftInEucJp(std::string_view page, std::string_view contentType, std::string_view forced)
{
    return FoldAscii(forced) != "none" && PageCharset(page, contentType, forced).first == Charset::EucJp;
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
