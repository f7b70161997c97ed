#pragma once
// The user's settings and their file, section "tiko" of setting.ini.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view SettingsFileName = "setting.ini";

struct Settings
{
    bool BalloonEnable = true;
    std::int32_t Birth = 1;
    std::string Chihou = "\x93\x8c\x8b\x9e"; // 東京
    std::int32_t Rate = 300000;
    bool ShellStart = false;
    std::string DisplayName;
    std::string Comment;
    /// Read only: the family server is on this machine.
    bool local = false;
};

/// An integer as the settings file holds it: decimal with an optional sign, or
/// hexadecimal after "$", "0x" or "x" (up to 32 bits, taken as a signed pattern);
/// fallback for anything else, an empty text or a number out of range included.
std::int32_t ProfileInteger(std::string_view text, std::int32_t fallback);
/// Not 0 is true; fallback when the text is not a number.
bool ProfileBoolean(std::string_view text, bool fallback);

/// The settings in the file; the default of each value whose key is missing or unreadable.
Settings LoadSettingsFile(const std::string &path);
/// Writes the seven keys in their fixed order. Stops at the first key that cannot be
/// written and returns false; the keys after it are not written.
bool SaveSettingsFile(const std::string &path, const Settings &settings);
