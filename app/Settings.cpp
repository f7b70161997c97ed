// SPDX-License-Identifier: MIT
#include "app/Settings.h"

#include "app/EditedText.h"
#include "app/FileReplace.h"
#include "app/IniProfile.h"
#include "app/untTiko.h"

#include <optional>
#include <utility>

namespace {

constexpr std::string_view section = "tiko";

std::optional<std::uint32_t> digits(std::string_view text, unsigned base)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xffffffffu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::int32_t ProfileInteger(std::string_view text, std::int32_t fallback)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    bool hex = false;
    if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
        hex = true;
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        hex = true;
        text.remove_prefix(2);
    }
    const auto magnitude = digits(text, hex ? 16 : 10);
    if (!magnitude)
        return fallback;
    if (hex) {
        const std::uint32_t pattern = negative ? 0u - *magnitude : *magnitude;
        return static_cast<std::int32_t>(pattern);
    }
    const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return fallback;
    return static_cast<std::int32_t>(value);
}

bool ProfileBoolean(std::string_view text, bool fallback)
{
    return ProfileInteger(text, fallback ? 1 : 0) != 0;
}

Settings LoadSettingsFile(const std::string &path)
{
    Settings settings;
    std::string bytes;
    if (const FileResult read = ReadFileIfPresent(path, bytes); !read) {
        settings.ReadError = read.error;
        return settings;
    }
    settings.ReadAsUtf8 = BringEditedTextToSjis(bytes);
    const auto value = [&](std::string_view key) { return FindProfileValue(bytes, section, key); };
    const auto integer = [&](std::string_view key, std::int32_t fallback) {
        const auto text = value(key);
        return text ? ProfileInteger(*text, fallback) : fallback;
    };
    const auto boolean = [&](std::string_view key, bool fallback) {
        const auto text = value(key);
        return text ? ProfileBoolean(*text, fallback) : fallback;
    };
    const auto text = [&](std::string_view key, std::string fallback) {
        return value(key).value_or(std::move(fallback));
    };

    settings.BalloonEnable = boolean("BalloonEnable", settings.BalloonEnable);
    settings.Birth = integer("Birth", settings.Birth);
    settings.Chihou = text("Chihou", settings.Chihou);
    settings.Rate = integer("Rate", settings.Rate);
    settings.ShellStart = boolean("ShellStart", settings.ShellStart);
    settings.DisplayName = text("DisplayName", settings.DisplayName);
    settings.Comment = text("Comment", settings.Comment);
    settings.FamilyAuto = boolean("FamilyAuto", settings.FamilyAuto);
    settings.local = boolean("local", settings.local);
    settings.FamilyHost = text("FamilyHost", settings.FamilyHost);
    return settings;
}

namespace {

/// The first problem of single bytes and characters: blanks, then control bytes.
FamilyHostProblem badCharacter(std::string_view text)
{
    bool control = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == ' ' || byte == '\t')
            return FamilyHostProblem::Blank;
        if (IsSjisLead(byte) && i + 1 < text.size()) {
            if (byte == 0x81 && text[i + 1] == '\x40') // full-width space
                return FamilyHostProblem::Blank;
            ++i;
            continue;
        }
        control = control || byte < 0x20 || byte == 0x7f;
    }
    return control ? FamilyHostProblem::ControlByte : FamilyHostProblem::None;
}

constexpr std::size_t quotedHostLimit = 40;

std::optional<int> readPort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    const auto value = digits(text, 10);
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return static_cast<int>(*value);
}

} // namespace

std::optional<FamilyServerAddress> ReadFamilyHost(std::string_view text, FamilyHostProblem &why)
{
    why = badCharacter(text);
    if (why != FamilyHostProblem::None)
        return std::nullopt;
    FamilyServerAddress address;
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            why = FamilyHostProblem::UnclosedBracket;
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                why = FamilyHostProblem::BadPort;
                return std::nullopt;
            }
            port = rest.substr(1);
        }
        // The resolver judges the address itself; a name in brackets is a mistake.
        if (host.find(':') == std::string_view::npos) {
            why = FamilyHostProblem::NotIPv6;
            return std::nullopt;
        }
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) {
                why = FamilyHostProblem::IPv6WithoutBrackets;
                return std::nullopt;
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        if (host.empty()) {
            why = FamilyHostProblem::NoHost;
            return std::nullopt;
        }
    }
    if (port) {
        const auto number = readPort(*port);
        if (!number) {
            why = FamilyHostProblem::BadPort;
            return std::nullopt;
        }
        address.port = *number;
    }
    address.host = std::string(host);
    return address;
}

std::string QuotedFamilyHost(std::string_view value)
{
    std::string quoted;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (quoted.size() >= quotedHostLimit)
            return quoted + "\x81\x63"; // …
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            quoted += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        } else if (IsSjisLead(byte) && i + 1 < value.size()) {
            quoted += value.substr(i++, 2);
        } else {
            quoted += value[i];
        }
    }
    return quoted;
}

FamilyServerChoice ChooseFamilyServer(const Settings &settings, std::string_view defaultHost)
{
    FamilyServerChoice choice;
    choice.address.host = std::string(defaultHost);
    if (settings.local) {
        choice.address.host = "localhost";
        return choice;
    }
    if (settings.FamilyHost.empty())
        return choice;
    if (const auto address = ReadFamilyHost(settings.FamilyHost, choice.problem))
        choice.address = *address;
    return choice;
}

FileResult SaveSettingsFile(const std::string &path, const Settings &settings)
{
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    const std::pair<std::string_view, std::string> keys[] = {
        {"BalloonEnable", flag(settings.BalloonEnable)},
        {"Birth", std::to_string(settings.Birth)},
        {"Chihou", settings.Chihou},
        {"Rate", std::to_string(settings.Rate)},
        {"ShellStart", flag(settings.ShellStart)},
        {"DisplayName", settings.DisplayName},
        {"Comment", settings.Comment},
        {"FamilyAuto", flag(settings.FamilyAuto)},
    };
    std::string bytes;
    // A file that exists but cannot be read must not be replaced by the keys alone.
    if (const FileResult read = ReadFileIfPresent(path, bytes); !read)
        return read;
    // A file saved as UTF-8 goes back to Shift_JIS whole, its other lines included.
    BringEditedTextToSjis(bytes);
    // The bytes the keys written one by one would leave, put in place by one replace.
    for (const auto &[key, value] : keys)
        bytes = SetProfileValue(bytes, section, key, value);
    return ReplaceFile(path, bytes);
}
