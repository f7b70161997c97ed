// SPDX-License-Identifier: MIT
#pragma once
// UTF-8 to the scripts' own encoding, CP932, for pages that arrive in UTF-8: one pass, a
// table lookup per character. The table is glibc's CP932 mapping, read once, so a page
// shows every character exactly as the rest of the program converts it.

#include <string>
#include <string_view>

/// "〓", for a character CP932 lacks and for a malformed UTF-8 sequence.
inline constexpr std::string_view GetaMark = "\x81\xAC";

/// The CP932 bytes of a Unicode code point; GetaMark when CP932 has no such character.
std::string CodePointToCp932(char32_t codePoint);

/// The text in CP932. A character CP932 lacks becomes GetaMark; so does each malformed
/// sequence (its longest valid start, or one byte), so nothing is ever dropped.
std::string Utf8ToCp932(std::string_view utf8);

/// Well-formed UTF-8 holding at least one byte above 0x7F.
bool IsNonAsciiUtf8(std::string_view text);
