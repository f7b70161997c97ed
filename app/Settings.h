// SPDX-License-Identifier: MIT
#pragma once
// The user's settings and their file, section "tiko" of setting.ini.

#include "app/FileReplace.h"
#include "family/untCommuni.h"
#include "web/HostPort.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    /// Written by the program: the person was in the family when it last ended, so it
    /// connects at start; 0 once they leave it themselves.
    bool FamilyAuto = false;
    /// Read only: the family server is on this machine.
    bool local = false;
    /// Where the family server is, as the person wrote it (host:port or tls://host:port);
    /// empty for the default.
    std::string FamilyHost;
    /// A PEM certificate that a TLS family server is trusted by, in place of the system's
    /// authorities (a family with a self-signed certificate); empty for the system's.
    std::string FamilyCert;
    /// A talk goes through the relay only, never straight to the peer's address.
    bool TalkRelayOnly = false;
    /// The file was saved as UTF-8 and was read converted; the next save writes Shift_JIS.
    bool ReadAsUtf8 = false;
    /// Not 0 (the errno) when the file is there but could not be read; the defaults stand in
    /// for it.
    int ReadError = 0;
};

/// Where the family connection goes, and how.
struct FamilyServerAddress
{
    std::string host; ///< a name or an address, an IPv6 one without its brackets
    int port = kFamilyPort;
    bool tls = false;
};

struct FamilyServerChoice
{
    FamilyServerAddress address;
    /// Not None when FamilyHost was set and could not be used; address is then the default.
    HostPortProblem problem = HostPortProblem::None;
};

/// Reads a FamilyHost value: host:port as ReadHostPort reads it, after "tls://" for TLS; the
/// port is kFamilyPort, or kFamilyTlsPort over TLS, when none is given.
std::optional<FamilyServerAddress> ReadFamilyHost(std::string_view text, HostPortProblem &why);

/// A value as a message quotes it: control bytes as \xNN, cut between two characters
/// after 40 bytes with "…" added.
std::string QuotedFamilyHost(std::string_view value);

/// The family server the settings name: "localhost" when local is set (as it always has
/// been, whatever FamilyHost says), else FamilyHost, else defaultHost on the family port.
FamilyServerChoice ChooseFamilyServer(const Settings &settings, std::string_view defaultHost);

/// An integer as the settings file holds it: decimal with an optional sign, or
/// hexadecimal after "$", "0x" or "x" (up to 32 bits, taken as a signed pattern);
/// fallback for anything else, an empty text or a number out of range included.
std::int32_t ProfileInteger(std::string_view text, std::int32_t fallback);
/// Not 0 is true; fallback when the text is not a number.
bool ProfileBoolean(std::string_view text, bool fallback);

/// The settings in the file; the default of each value whose key is missing or unreadable.
Settings LoadSettingsFile(const std::string &path);

/// The settings when two sides may each have changed them since both were base: per key
/// the program writes, newer's value where it differs from base, else older's (the other
/// values are older's). A person's edit of the file, newer than what the program last
/// read, is kept this way when the program saves and when it reads the file again; so
/// are the dialog's choices over the fields it showed.
Settings MergeSettings(const Settings &base, const Settings &older, const Settings &newer);
/// The keys the program writes whose values differ, in their order.
std::vector<std::string_view> ChangedSettings(const Settings &before, const Settings &after);

/// Writes the keys in their fixed order, every other line of the file kept, by one
/// replace of the whole file: whenever the save is cut off, the file is the old one or the
/// new one. A failure names its errno and leaves the old file.
FileResult SaveSettingsFile(const std::string &path, const Settings &settings);
