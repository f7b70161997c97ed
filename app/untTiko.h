// SPDX-License-Identifier: MIT
#pragma once
// The mascot's message file and the small byte-text helpers shared by the units.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Random;

/// Removes leading and trailing bytes 0x00 to 0x20.
std::string_view Trim(std::string_view text);
/// The first byte of a Shift_JIS double-byte character.
bool IsSjisLead(unsigned char byte);
/// The text whole when it has at most limit bytes; otherwise its start, cut between
/// characters and marked with "…", in limit bytes at most.
std::string CutText(std::string_view text, std::size_t limit);
/// Whether bytes read as Shift_JIS text: no NUL byte, and no more than a few sequences
/// that are no Shift_JIS character (a byte that is neither a character nor a lead byte, a
/// lead byte without its trail byte).
bool IsShiftJisText(std::string_view bytes);
/// Folds only the ASCII letters A-Z to a-z; Shift_JIS double-byte characters stay.
std::string FoldAscii(std::string_view text);
/// One byte folded as FoldAscii folds it.
constexpr char FoldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}
/// Cuts bytes into lines at CR LF, a lone CR and a lone LF; a NUL byte ends the text.
std::vector<std::string> SplitLines(std::string_view bytes);
/// The whole file as bytes; nothing when it cannot be opened or read, and then error (when
/// given) holds the errno of the step that failed. A file of more than limit bytes is not
/// read in full: EFBIG.
std::optional<std::string> ReadWholeFile(const std::string &path, int *error = nullptr,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max());
/// A text file as lines (SplitLines of its bytes); nothing when it cannot be read.
std::optional<std::vector<std::string>> LoadLines(const std::string &path);

struct SectionEntry
{
    std::string name;
    int first = 0;
    int last = 0;
};

struct SectionRange
{
    int first = 0;
    int last = 0;
};

/// The message file: its non-blank lines and the index of its "###" sections.
class MessageFile
{
public:
    /// Builds both lists from the file's bytes. False when no non-blank line remains
    /// (an unreadable, empty or all-blank file); both lists are then empty.
    bool Parse(std::string_view bytes);
    /// Reads and parses the file; false when it cannot be read or Parse fails.
    bool Load(const std::string &path);
    /// False when the bytes last parsed were no Shift_JIS text (IsShiftJisText); they are
    /// read all the same.
    bool ShiftJisText() const { return m_shiftJisText; }
    void Clear();

    /// The range of the last section whose name matches without regard to ASCII case;
    /// (0, 0) when none does.
    SectionRange FindSection(std::string_view name) const;
    /// A line of the section drawn uniformly; line 0 for an unknown name, an empty text
    /// for a section without lines or an empty file.
    std::string RandomLine(std::string_view name, Random &random) const;

    const std::vector<std::string> &MessageLines() const { return m_lines; }
    const std::vector<SectionEntry> &SectionIndex() const { return m_sections; }

private:
    std::vector<std::string> m_lines;
    std::vector<SectionEntry> m_sections;
    bool m_shiftJisText = true;
};
