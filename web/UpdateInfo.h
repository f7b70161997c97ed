// SPDX-License-Identifier: MIT
#pragma once
// The update-information file: lines of name=value, of which only "ver" counts.

#include <string>
#include <string_view>

/// The program's own version, as the version balloon shows it and the update check compares it.
inline constexpr std::string_view ProgramVersion = "0.5";

/// The value of the first line whose name (the text before its first '=') is "ver" in any
/// letter case, untrimmed; empty when there is none.
std::string ReadUpdateVersion(std::string_view body);

/// True when value names another version than this program's (any difference counts).
bool AnnouncesOtherVersion(std::string_view value);
