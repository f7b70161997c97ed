// SPDX-License-Identifier: MIT
#include "app/Autostart.h"

#include "app/AppFiles.h"
#include "app/FileReplace.h"
#include "family/untCommuni.h"
#include "web/Utf8ToCp932.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view defaultEntryName = "Tiko!Kiroru";

/// A string value of a desktop entry, with its escapes.
std::string desktopString(std::string_view text)
{
    std::string value;
    for (char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

/// The folder of a profile as an entry's Name and Comment may hold it: UTF-8, one line.
bool showable(std::string_view text)
{
    bool ascii = true;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        ascii = ascii && byte < 0x80;
    }
    return ascii || IsNonAsciiUtf8(text);
}

} // namespace

std::string AutostartFolder()
{
    // A relative value counts as unset and falls through to HOME.
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/autostart";
    if (const char *home = std::getenv("HOME"); home && home[0] != '\0')
        return std::string(home) + "/.config/autostart";
    return {};
}

std::string DesktopExecValue(const std::vector<std::string> &command)
{
    // GLib checks that the program exists before it turns "%%" back into "%", so it
    // refuses a program path holding "%"; such a command goes to sh as data instead.
    std::vector<std::string> arguments = command;
    if (!command.empty() && command.front().find('%') != std::string::npos) {
        arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};
        arguments.insert(arguments.end(), command.begin(), command.end());
    }

    // First the quoting of each Exec argument, then the escapes of a string value,
    // which double the backslashes of the first step.
    std::string exec;
    for (const std::string &argument : arguments) {
        if (!exec.empty())
            exec += ' ';
        exec += '"';
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                exec += '\\';
            exec += c;
            if (c == '%')
                exec += '%';
        }
        exec += '"';
    }

    return desktopString(exec);
}

std::string AutostartEntryName(std::string_view dirOption)
{
    if (dirOption.empty())
        return std::string(defaultEntryName);
    // The hash is taken over the text of the option, so another spelling of the same folder gives
    // another entry name.
    return std::string(defaultEntryName) + '-' + MD5Hex(dirOption).substr(0, 8);
}

std::string AutostartEntryPath(std::string_view dirOption)
{
    const std::string folder = AutostartFolder();
    return folder.empty() ? std::string() : folder + '/' + AutostartEntryName(dirOption) + ".desktop";
}

std::string AutostartEntry(std::string_view program, std::string_view dirOption)
{
    std::vector<std::string> command{std::string(program)};
    std::string about;
    std::string name = AutostartEntryName(dirOption);
    if (!dirOption.empty()) {
        command.insert(command.end(), {"--dir", std::string(dirOption)});
        // A folder name that cannot be shown leaves the entry named by its hash.
        if (showable(dirOption)) {
            name = std::string(defaultEntryName) + " (" + ProfileName(dirOption) + ")";
            about = "Comment=Starts the mascot of the profile " + desktopString(dirOption) + "\n" +
                    "Comment[ja]=" + desktopString(dirOption) + " のキロルを起動します\n";
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + desktopString(name) + "\n" + about +
           "TryExec=" + desktopString(program) + "\n"
           "Exec=" + DesktopExecValue(command) + "\n"
           "Icon=kiroru\n";
}

FileResult SetAutostart(bool enabled, std::string_view program, std::string_view dirOption)
{
    const std::string path = AutostartEntryPath(dirOption);
    if (path.empty())
        return {ENOENT};
    std::error_code error;
    if (!enabled) {
        std::filesystem::remove(path, error);
        return {error.value()};
    }
    std::filesystem::create_directories(AutostartFolder(), error);
    if (error)
        return {error.value()};
    return ReplaceFile(path, AutostartEntry(program, dirOption));
}

bool AutostartExists(std::string_view dirOption)
{
    const std::string path = AutostartEntryPath(dirOption);
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}
