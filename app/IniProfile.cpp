// SPDX-License-Identifier: MIT
#include "app/IniProfile.h"

#include "app/FileReplace.h"
#include "app/untTiko.h"

#include <vector>

namespace {

constexpr std::string_view crlf = "\r\n";

// Offsets into the file's bytes. The lines cover the bytes without gaps: each next is the begin of
// the following line, and end equals next only on a last line that has no line end.
struct Line
{
    std::size_t begin = 0; // first byte
    std::size_t end = 0;   // one past the last byte before the line end
    std::size_t next = 0;  // one past the line end
};

std::vector<Line> linesOf(std::string_view bytes)
{
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        std::size_t end = begin;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        std::size_t next = end;
        // CR LF counts as one line end: "a\r\nb" gives {0, 1, 3} and {3, 4, 4}.
        if (next < bytes.size())
            next += (bytes[next] == '\r' && next + 1 < bytes.size() && bytes[next + 1] == '\n') ? 2 : 1;
        lines.push_back({begin, end, next});
        begin = next;
    }
    return lines;
}

bool sameName(std::string_view a, std::string_view b)
{
    return FoldAscii(a) == FoldAscii(b);
}

/// The section name of a "[name]" line; none for any other line.
std::optional<std::string_view> sectionName(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    // Without a closing bracket find returns npos and the rest of the line is the name, so "[tiko"
    // opens the same section as "[ tiko ]".
    return Trim(line.substr(0, line.find(']')));
}

struct KeyLine
{
    std::string_view name;
    std::string_view value;
};

std::optional<KeyLine> keyLine(std::string_view line)
{
    // Only the first equals sign splits the line, so "a = b=c" has the name a and the value b=c.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

/// Where a section's lines lie: [first, last) after its header line; none when missing.
struct SectionLines
{
    // Index of the header line in the list of lines. The section's own lines run from header + 1
    // up to, not including, last, and an empty section has header + 1 equal to last.
    std::size_t header = 0;
    std::size_t last = 0;
};

std::optional<SectionLines> findSection(std::string_view bytes, const std::vector<Line> &lines,
                                        std::string_view section)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(bytes.substr(lines[i].begin, lines[i].end - lines[i].begin));
        if (!name || !sameName(*name, section))
            continue;
        std::size_t last = i + 1;
        // Any header line ends the section, even one that repeats the same name. Keys under such a
        // repeat are neither found nor changed.
        while (last < lines.size() && !sectionName(bytes.substr(lines[last].begin, lines[last].end - lines[last].begin)))
            ++last;
        return SectionLines{i, last};
    }
    return std::nullopt;
}

std::string_view textOf(std::string_view bytes, const Line &line)
{
    return bytes.substr(line.begin, line.end - line.begin);
}

} // namespace

std::optional<std::string> FindProfileValue(std::string_view bytes, std::string_view section, std::string_view key)
{
    const auto lines = linesOf(bytes);
    const auto found = findSection(bytes, lines, section);
    if (!found)
        return std::nullopt;
    for (std::size_t i = found->header + 1; i < found->last; ++i)
        if (const auto entry = keyLine(textOf(bytes, lines[i])); entry && sameName(entry->name, key))
            return std::string(entry->value);
    return std::nullopt;
}

std::string SetProfileValue(std::string_view bytes, std::string_view section, std::string_view key,
                            std::string_view value)
{
    std::string entry = std::string(key) + '=' + std::string(value);
    // Runs before the line end is added, and covers the key as well as the value.
    for (auto &c : entry)
        if (c == '\r' || c == '\n')
            c = ' ';
    entry += crlf;

    const auto lines = linesOf(bytes);
    const auto found = findSection(bytes, lines, section);
    std::string out;
    if (!found) {
        out = bytes;
        // Without this the new header would be glued to an unfinished last line and not be seen as
        // a section.
        if (!out.empty() && out.back() != '\r' && out.back() != '\n')
            out += crlf;
        return out + '[' + std::string(section) + ']' + std::string(crlf) + entry;
    }

    for (std::size_t i = found->header + 1; i < found->last; ++i) {
        const auto current = keyLine(textOf(bytes, lines[i]));
        if (current && sameName(current->name, key)) {
            // The old line goes together with its line end, so a line that ended in LF ends in CR
            // LF afterwards. Later lines with the same key stay as they are.
            out = bytes.substr(0, lines[i].begin);
            out += entry;
            out += bytes.substr(lines[i].next);
            return out;
        }
    }

    // Starts at the header so that a section without keys gets the entry directly below it. In
    // "[a]", "x=1", a blank line, "[b]", the entry lands after x=1 and the blank line still
    // separates the sections.
    std::size_t after = found->header;
    for (std::size_t i = found->header + 1; i < found->last; ++i)
        if (!Trim(textOf(bytes, lines[i])).empty())
            after = i;
    const Line &line = lines[after];
    out = bytes.substr(0, line.next);
    if (line.next == line.end)
        out += crlf; // the file's last line had no line end
    out += entry;
    out += bytes.substr(line.next);
    return out;
}

std::string ReadProfileString(const std::string &path, std::string_view section, std::string_view key,
                              std::string_view fallback)
{
    std::string bytes;
    // A missing file passes this test with empty bytes and reaches the fallback through the failed
    // lookup below.
    if (!ReadFileIfPresent(path, bytes))
        return std::string(fallback);
    return FindProfileValue(bytes, section, key).value_or(std::string(fallback));
}

bool WriteProfileString(const std::string &path, std::string_view section, std::string_view key,
                        std::string_view value)
{
    std::string bytes;
    // A file that exists but cannot be read must not be replaced by one key.
    if (!ReadFileIfPresent(path, bytes))
        return false;
    // The edit is made in memory on the whole file, and ReplaceFile then swaps it in at once, so a
    // failure at any step leaves the old text.
    return static_cast<bool>(ReplaceFile(path, SetProfileValue(bytes, section, key, value)));
}
