// SPDX-License-Identifier: MIT
#pragma once
// UTF-8 to the program's own encoding, CP932, for every text bound for it: pages that arrive
// in UTF-8 and what the user types alike. One pass, a table lookup per character. The table
// is written at build time from glibc's transliterating converter, so a character CP932
// lacks becomes its nearest form ("(C)" for "©", "e" for "é", "EUR" for "€"), and the yen
// sign and the overline their full-width forms.

#include <string>
#include <string_view>

/// "〓", for a character that has no form in CP932 and for a malformed UTF-8 sequence.
inline constexpr std::string_view GetaMark = "\x81\xAC";

/// The text in CP932. A character without a form becomes GetaMark; so does each malformed
/// sequence (its longest valid start, or one byte), so nothing is ever dropped.
std::string Utf8ToCp932(std::string_view utf8);

/// Well-formed UTF-8 holding at least one byte above 0x7F.
bool IsNonAsciiUtf8(std::string_view text);
