// SPDX-License-Identifier: MIT
#include "app/untTiko.h"

#include "app/Random.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isBlankByte(char c)
{
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative, so
    // Shift_JIS characters would count as blank and be trimmed away.
    return static_cast<unsigned char>(c) <= 0x20;
}

bool isBlankLine(std::string_view line)
{
    for (char c : line)
        if (!isBlankByte(c))
            return false;
    return true;
}

} // namespace

bool IsSjisLead(unsigned char byte)
{
    // Bytes 0xa0 to 0xdf lie between the two ranges; the half-width katakana there are one byte
    // wide and have no trail byte.
    return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
}

std::string CutText(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    static constexpr std::string_view mark = "\x81\x63"; // "…"
    const std::size_t room = limit > mark.size() ? limit - mark.size() : 0;
    std::size_t end = 0;
    // Steps by whole characters, so no lead byte is left without its trail. Three double-byte
    // characters with limit 5 leave room 3: the first fits, the second would end at 4, and the
    // result is that one character plus the two-byte mark.
    while (end < room) {
        const std::size_t width = IsSjisLead(static_cast<unsigned char>(text[end])) ? 2 : 1;
        if (end + width > room)
            break;
        end += width;
    }
    return std::string(text.substr(0, end)) + std::string(mark);
}

bool IsShiftJisText(std::string_view bytes)
{
    // A stray byte or two is a slip in an edited file; more is a file of another kind.
    constexpr std::size_t fewInvalid = 3;
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0)
            return false;
        if (IsSjisLead(byte)) {
            // A lead byte at the very end gets trail 0, which fails both ranges below and so
            // counts as invalid.
            const auto trail = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            if ((trail >= 0x40 && trail <= 0x7e) || (trail >= 0x80 && trail <= 0xfc))
                ++i;
            else
                ++invalid;
        } else if (byte == 0x80 || byte == 0xa0 || byte >= 0xfd) {
            // On a bad trail the index stays on the lead, so the next round judges the following
            // byte on its own.
            ++invalid;
        }
        if (invalid > fewInvalid)
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && isBlankByte(text.front()))
        text.remove_prefix(1);
    // Shift_JIS trail bytes start at 0x40, so cutting blanks off the back cannot split a
    // character. The result still points into the caller's bytes.
    while (!text.empty() && isBlankByte(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string FoldAscii(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded)
        c = FoldAscii(c);
    return folded;
}

std::vector<std::string> SplitLines(std::string_view bytes)
{
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n')
            continue;
        // Neighbouring line ends give empty lines: "a\r\n\r\nb" becomes "a", "" and "b".
        lines.emplace_back(bytes.substr(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Only an unterminated last line is left here; text that ends in a line end gains no extra
    // empty line.
    if (start < bytes.size())
        lines.emplace_back(bytes.substr(start));
    return lines;
}

std::optional<std::string> ReadWholeFile(const std::string &path, int *error, std::size_t limit)
{
    const auto failed = [error](int why) -> std::optional<std::string> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Plain reads: a stream would throw where the path names a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Keeps errno before close, which may overwrite it.
            const int why = n < 0 ? errno : 0;
            ::close(fd);
            if (n < 0)
                return failed(why);
            return bytes;
        }
        // Subtracting keeps the test free of overflow at the default limit, since the bytes held
        // never exceed limit. With limit 10 and 8 bytes held, a read of 3 fails, while a read of 2
        // is kept.
        if (static_cast<std::size_t>(n) > limit - bytes.size()) {
            ::close(fd);
            return failed(EFBIG);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::vector<std::string>> LoadLines(const std::string &path)
{
    const std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes)
        return std::nullopt;
    return SplitLines(*bytes);
}

void MessageFile::Clear()
{
    m_lines.clear();
    m_sections.clear();
}

bool MessageFile::Parse(std::string_view bytes)
{
    Clear();
    // The result is only recorded for ShiftJisText; parsing goes on either way.
    m_shiftJisText = IsShiftJisText(bytes);
    for (std::string &line : SplitLines(bytes)) {
        if (isBlankLine(line))
            continue;
        // Counts kept lines only, so section ranges index m_lines and not the lines of the file.
        const int index = static_cast<int>(m_lines.size());
        if (line.starts_with("###")) {
            if (!m_sections.empty())
                m_sections.back().last = index - 1;
            // The last index stays provisional until the next header or the end of the text sets
            // it. Headers are stored in m_lines too: "###a", x, y, "###b", z gives a the range 1
            // to 2 and b 4 to 4. A header directly followed by another ends up with last one below
            // first, which RandomLine takes as no lines.
            m_sections.push_back({line.substr(3), index + 1, 0});
        }
        m_lines.push_back(std::move(line));
    }
    if (m_lines.empty()) {
        Clear();
        return false;
    }
    if (!m_sections.empty())
        m_sections.back().last = static_cast<int>(m_lines.size()) - 1;
    return true;
}

bool MessageFile::Load(const std::string &path)
{
    const std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) {
        Clear();
        return false;
    }
    return Parse(*bytes);
}

SectionRange MessageFile::FindSection(std::string_view name) const
{
    SectionRange range;
    const std::string wanted = FoldAscii(name);
    // Runs through to the end without a break, so a later section of the same name replaces an
    // earlier match.
    for (const SectionEntry &entry : m_sections)
        if (FoldAscii(entry.name) == wanted)
            range = {entry.first, entry.last};
    return range;
}

std::string MessageFile::RandomLine(std::string_view name, Random &random) const
{
    const SectionRange range = FindSection(name);
    if (range.last < range.first)
        return {};
    const int index = range.first + random(range.last - range.first + 1);
    if (index < 0 || index >= static_cast<int>(m_lines.size()))
        return {};
    return m_lines[static_cast<std::size_t>(index)];
}
