// SPDX-License-Identifier: MIT
#include "app/Autostart.h"

#include "app/FileReplace.h"
#include "family/untCommuni.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view defaultEntryName = "Tiko!Kiroru";

std::string entryPath(std::string_view name)
{
    // An unknown folder is passed on as an empty path, which SetAutostart reports as failure and
    // AutostartExists as no entry.
    const std::string folder = AutostartFolder();
    return folder.empty() ? std::string() : folder + '/' + std::string(name) + ".desktop";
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
        // The script text is fixed. sh receives the program path as $0 and the remaining arguments
        // as "$@", so it expands them as data and never parses them as shell code. exec puts the
        // program in the shell's place.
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
            // An argument a$b becomes "a\$b" here, and the second pass stores it as "a\\$b".
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                exec += '\\';
            exec += c;
            // A single percent sign would start a field code in an Exec line.
            if (c == '%')
                exec += '%';
        }
        exec += '"';
    }

    std::string value;
    // This pass needs the finished Exec text: it has to double the backslashes that the quoting
    // added as well as those from the arguments.
    for (char c : exec) {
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

std::string AutostartEntryName(std::string_view dirOption)
{
    if (dirOption.empty())
        return std::string(defaultEntryName);
    // The hash is taken over the text of the option, so another spelling of the same folder gives
    // another entry name.
    return std::string(defaultEntryName) + '-' + MD5Hex(dirOption).substr(0, 8);
}

std::string AutostartEntry(std::string_view name, const std::vector<std::string> &command)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(name) + "\n"
           "Exec=" + DesktopExecValue(command) + "\n"
           "Icon=kiroru\n";
}

bool SetAutostart(bool enabled, std::string_view name, const std::vector<std::string> &command)
{
    const std::string path = entryPath(name);
    if (path.empty())
        return false;
    std::error_code error;
    if (!enabled) {
        std::filesystem::remove(path, error);
        // Removing a missing file sets no error, so switching off twice succeeds both times.
        return !error;
    }
    std::filesystem::create_directories(AutostartFolder(), error);
    return !error && ReplaceFile(path, AutostartEntry(name, command));
}

bool AutostartExists(std::string_view name)
{
    const std::string path = entryPath(name);
    std::error_code error;
    // With the error_code overload a failed lookup gives false instead of throwing.
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}
