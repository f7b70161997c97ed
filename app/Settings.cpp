#include "app/Settings.h"

#include "app/FileReplace.h"
#include "app/IniProfile.h"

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
    if (!ReadFileIfPresent(path, bytes))
        return settings;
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
    settings.local = boolean("local", settings.local);
    return settings;
}

bool SaveSettingsFile(const std::string &path, const Settings &settings)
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
    };
    for (const auto &[key, value] : keys)
        if (!WriteProfileString(path, section, key, value))
            return false;
    return true;
}
