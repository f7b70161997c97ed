// SPDX-License-Identifier: MIT
#include "app/Settings.h"

#include "app/EditedText.h"
#include "app/FileReplace.h"
#include "app/IniProfile.h"
#include "app/untTiko.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace {

// Loads, merges, compares and saves the settings, and picks the family server from them. The
// writtenKeys table drives the first four, so a key added there takes part in each of them.
// Loading converts the file to Shift_JIS before looking up keys; saving reads the file again,
// changes the keys in memory and replaces the file once.
constexpr std::string_view section = "tiko";

// None for an empty text, a foreign character or a number above 32 bits. The limit is tested after
// each digit, so the 64-bit value cannot wrap.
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
    // The sign is already off here, so "-$10" is -16. A prefix with nothing after it leaves an
    // empty text, which gives the fallback.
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
        // Unsigned subtraction wraps, so "-$1" becomes 0xffffffff and is returned as -1, just as
        // "$ffffffff" is.
        const std::uint32_t pattern = negative ? 0u - *magnitude : *magnitude;
        return static_cast<std::int32_t>(pattern);
    }
    // The wider type lets "-2147483648" through, while "2147483648" is out of range and gives the
    // fallback.
    const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return fallback;
    return static_cast<std::int32_t>(value);
}

bool ProfileBoolean(std::string_view text, bool fallback)
{
    return ProfileInteger(text, fallback ? 1 : 0) != 0;
}

namespace {

/// The keys the program writes, in their order, and the field each one holds.
struct WrittenKey
{
    std::string_view name;
    // A pointer to the member rather than a value, so one table serves any Settings object;
    // std::visit picks the code for the field's type.
    std::variant<bool Settings::*, std::int32_t Settings::*, std::string Settings::*> field;
    /// Written only by those who chose it: at this value and not in the file yet, it stays
    /// out of the file.
    std::optional<std::string_view> unchosen = std::nullopt;
};

const WrittenKey writtenKeys[] = {
    {"BalloonEnable", &Settings::BalloonEnable},
    {"Birth", &Settings::Birth},
    {"Chihou", &Settings::Chihou},
    {"Rate", &Settings::Rate},
    {"ShellStart", &Settings::ShellStart},
    {"DisplayName", &Settings::DisplayName},
    {"Comment", &Settings::Comment},
    {"FamilyAuto", &Settings::FamilyAuto},
    {"TalkRelayOnly", &Settings::TalkRelayOnly, "0"},
    {"FamilyHost", &Settings::FamilyHost, ""},
    {"FamilyCert", &Settings::FamilyCert, ""},
};

/// A value as the file holds it.
template <typename Field>
std::string valueText(const Field &field)
{
    if constexpr (std::is_same_v<Field, bool>)
        return field ? "1" : "0";
    else if constexpr (std::is_same_v<Field, std::int32_t>)
        return std::to_string(field);
    else
        return field;
}

} // namespace

Settings LoadSettingsFile(const std::string &path)
{
    Settings settings;
    std::string bytes;
    if (const FileResult read = ReadFileIfPresent(path, bytes); !read) {
        settings.ReadError = read.error;
        return settings;
    }
    // Must come before the lookups: the string fields are kept in Shift_JIS, as the built-in
    // default of Chihou is.
    settings.ReadAsUtf8 = BringEditedTextToSjis(bytes);
    // Each value's default is the one it has before it is read.
    const auto read = [&](std::string_view key, auto &field) {
        using Field = std::remove_reference_t<decltype(field)>;
        const auto text = FindProfileValue(bytes, section, key);
        if (!text)
            return;
        if constexpr (std::is_same_v<Field, bool>)
            field = ProfileBoolean(*text, field);
        else if constexpr (std::is_same_v<Field, std::int32_t>)
            field = ProfileInteger(*text, field);
        else
            field = *text;
    };
    for (const WrittenKey &key : writtenKeys)
        std::visit([&](auto member) { read(key.name, settings.*member); }, key.field);
    // Not in writtenKeys, so a save leaves this key's line alone and MergeSettings takes it from
    // older.
    read("local", settings.local);
    return settings;
}

Settings MergeSettings(const Settings &base, const Settings &older, const Settings &newer)
{
    Settings merged = older;
    for (const WrittenKey &key : writtenKeys)
        std::visit(
            [&](auto member) {
                // With Rate 1 in base, 2 in older and 1 in newer, the result is 2; with 3 in newer
                // it is 3, so newer wins when both sides changed.
                if (newer.*member != base.*member)
                    merged.*member = newer.*member;
            },
            key.field);
    return merged;
}

std::vector<std::string_view> ChangedSettings(const Settings &before, const Settings &after)
{
    std::vector<std::string_view> changed;
    for (const WrittenKey &key : writtenKeys)
        std::visit(
            [&](auto member) {
                if (after.*member != before.*member)
                    changed.push_back(key.name);
            },
            key.field);
    return changed;
}

namespace {

constexpr std::size_t quotedHostLimit = 40;

} // namespace

std::optional<FamilyServerAddress> ReadFamilyHost(std::string_view text, HostPortProblem &why)
{
    // Without the tls scheme this is none, and the whole text is read as host and port.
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
        // Tested before each character, so a text of exactly 40 bytes gets no mark, and an escape
        // begun at 39 bytes still goes in whole.
        if (quoted.size() >= quotedHostLimit)
            return quoted + "\x81\x63"; // …
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            quoted += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        } else if (IsSjisLead(byte) && i + 1 < value.size()) {
            // This i++ and the loop's own step past both bytes together, so the cut cannot split a
            // double-byte character.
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
    // Comes before FamilyHost is looked at, so a bad value there reports no problem while local is
    // set. The port and tls keep their defaults.
    if (settings.local) {
        choice.address.host = "localhost";
        return choice;
    }
    if (settings.FamilyHost.empty())
        return choice;
    // Only a successful read replaces the address; otherwise the default host stays and problem
    // holds the reason.
    if (const auto address = ReadFamilyHost(settings.FamilyHost, choice.problem))
        choice.address = *address;
    return choice;
}

FileResult SaveSettingsFile(const std::string &path, const Settings &settings)
{
    std::string bytes;
    // A file that exists but cannot be read must not be replaced by the keys alone.
    if (const FileResult read = ReadFileIfPresent(path, bytes); !read)
        return read;
    // A file saved as UTF-8 goes back to Shift_JIS whole, its other lines included.
    BringEditedTextToSjis(bytes);
    // The bytes the keys written one by one would leave, put in place by one replace.
    for (const WrittenKey &key : writtenKeys) {
        const std::string value = std::visit([&](auto member) { return valueText(settings.*member); }, key.field);
        // A key without an unchosen value never equals the text here, so it is always written. An
        // empty FamilyHost is left out if the file lacks the key, but is written over an existing
        // line, so that clearing the setting takes effect.
        if (key.unchosen == value && !FindProfileValue(bytes, section, key.name))
            continue;
        bytes = SetProfileValue(bytes, section, key.name, value);
    }
    // Must follow the last key, since a new value can remove the bytes that marked the file as
    // Shift_JIS. Once the comment line is there, the test fails and no second one is added.
    KeepShiftJisReadable(bytes);
    return ReplaceFile(path, bytes);
}
