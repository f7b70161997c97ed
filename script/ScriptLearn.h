// SPDX-License-Identifier: MIT
#pragma once
// A script learnt from an example: "this text, from that page". The rule cuts the text out
// by the markup around it, never by the text itself, so it still holds when the text changes.

#include <string>
#include <string_view>
#include <vector>

struct LearnRequest
{
    /// The page as fetched or saved, and the Content-Type it came with (may be empty).
    std::string page;
    std::string contentType;
    /// The charset to read the page as instead of what it declares (as kiroru-script --charset).
    std::string charset;
    /// CP932: the text wanted, and optionally a second item of the same list.
    std::vector<std::string> examples;
    /// CP932: the menu caption; the page's address (empty: a line to fill in is written).
    std::string caption;
    std::string address;
};

struct LearnResult
{
    /// The script, CP932 lines; empty when no rule holds.
    std::vector<std::string> lines;
    /// The balloon the learnt script shows when run over the page (references decoded).
    std::string title;
    std::string shown;
    /// When no rule holds: why, in a sentence (Japanese in CP932, and in English).
    std::string failure;
    std::string failureEnglish;
};

/// Finds the example on the page as a script sees it (the page brought to CP932, line breaks
/// gone, tags removed, references decoded, runs of blanks as one) and writes a script whose
/// markers are the shortest clean context that leads to it: whole tags and class names
/// first, labels next, a preceding anchor, and a count of occurrences last. No marker holds
/// a digit, an id or an example. The script is run over the page before it is returned, and
/// only one that shows the example comes back. Time is bounded on any page.
LearnResult LearnScript(const LearnRequest &request);

/// Blanks (bytes up to 0x20) at the ends removed and each run of them inside made one space:
/// what "shows the same text" compares.
std::string NormalizeBlanks(std::string_view text);

/// The caption as a balloon title: its access key ("(&M)" or a lone "&") taken out.
std::string CaptionTitle(std::string_view caption);

/// The file name a learnt script is saved under, from its caption in UTF-8: the access key
/// taken out, no folder part, no character a file manager or a shell trips over, at most
/// 80 bytes before ".tks"; "新しいスクリプト.tks" when nothing is left.
std::string ScriptFileName(std::string_view utf8Caption);
