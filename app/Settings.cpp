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
    settings.FamilyCert = text("FamilyCert", settings.FamilyCert);
    settings.TalkRelayOnly = boolean("TalkRelayOnly", settings.TalkRelayOnly);
    return settings;
}

namespace {

constexpr std::size_t quotedHostLimit = 40;

} // namespace

std::optional<FamilyServerAddress> ReadFamilyHost(std::string_view text, HostPortProblem &why)
{
    const std::optional<std::string_view> secure = AfterScheme(text, "tls");
    const auto read = ReadHostPort(secure.value_or(text), why);
    if (!read)
        return std::nullopt;
    const bool tls = secure.has_value();
    return FamilyServerAddress{read->host, read->port.value_or(tls ? kFamilyTlsPort : kFamilyPort), tls};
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
    struct Key
    {
        std::string_view name;
        std::string value;
        /// Written only by those who chose it: at this value and not in the file yet, it
        /// stays out of the file.
        std::optional<std::string_view> unchosen;
    };
    const Key keys[] = {
        {"BalloonEnable", flag(settings.BalloonEnable), std::nullopt},
        {"Birth", std::to_string(settings.Birth), std::nullopt},
        {"Chihou", settings.Chihou, std::nullopt},
        {"Rate", std::to_string(settings.Rate), std::nullopt},
        {"ShellStart", flag(settings.ShellStart), std::nullopt},
        {"DisplayName", settings.DisplayName, std::nullopt},
        {"Comment", settings.Comment, std::nullopt},
        {"FamilyAuto", flag(settings.FamilyAuto), std::nullopt},
        {"TalkRelayOnly", flag(settings.TalkRelayOnly), "0"},
        {"FamilyHost", settings.FamilyHost, ""},
        {"FamilyCert", settings.FamilyCert, ""},
    };
    std::string bytes;
    // A file that exists but cannot be read must not be replaced by the keys alone.
    if (const FileResult read = ReadFileIfPresent(path, bytes); !read)
        return read;
    // A file saved as UTF-8 goes back to Shift_JIS whole, its other lines included.
    BringEditedTextToSjis(bytes);
    // The bytes the keys written one by one would leave, put in place by one replace.
    for (const Key &key : keys) {
        if (key.unchosen == key.value && !FindProfileValue(bytes, section, key.name))
            continue;
        bytes = SetProfileValue(bytes, section, key.name, key.value);
    }
    return ReplaceFile(path, bytes);
}
