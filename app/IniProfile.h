// SPDX-License-Identifier: MIT
#pragma once
// One key of one section of an INI file, read and written the way the Windows profile
// functions do: section and key names without regard to ASCII case, the first matching
// section and key win, a value's surrounding blanks are dropped on reading, and a write
// changes one line and keeps every other byte of the file.

#include <optional>
#include <string>
#include <string_view>

/// The value of the key in the file's bytes, trimmed; none when the section or the key
/// is missing. Lines end at CR LF, CR or LF.
std::optional<std::string> FindProfileValue(std::string_view bytes, std::string_view section, std::string_view key);

/// The file's bytes with key=value set in section: the key's line replaced, else a line
/// added after the section's last non-blank line, else the section appended at the end.
/// New lines end in CR LF. A CR or LF inside value is written as a blank, so a value can
/// never add lines of its own.
std::string SetProfileValue(std::string_view bytes, std::string_view section, std::string_view key,
                            std::string_view value);

/// GetPrivateProfileString: the value, or fallback when the file, section or key is missing.
std::string ReadProfileString(const std::string &path, std::string_view section, std::string_view key,
                              std::string_view fallback);

/// WritePrivateProfileString: creates the file and the section when missing. All or
/// nothing: false leaves the file as it was.
bool WriteProfileString(const std::string &path, std::string_view section, std::string_view key,
                        std::string_view value);
