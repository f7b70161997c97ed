// SPDX-License-Identifier: MIT
// A hand-edited setting.ini: any bytes read, and a write changes exactly the one key it
// names. The settings loaded from any file survive being saved and loaded again.

#include "app/FileReplace.h"
#include "app/IniProfile.h"
#include "app/Settings.h"
#include "app/untTiko.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

/// The folder for the file, made once. In memory where the machine has it, since every
/// write flushes the file and its folder to disk.
struct Folder
{
    std::filesystem::path path;
    Folder()
    {
        std::string name = (std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                       : std::filesystem::temp_directory_path().string()) +
                           "/fuzz_iniprofile.XXXXXX";
        if (!mkdtemp(name.data()))
            std::abort();
        path = name;
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

/// The next field up to a NUL; the rest of the input when there is none.
std::string_view TakeField(std::string_view &input)
{
    const std::size_t nul = input.find('\0');
    const std::string_view field = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
    return field;
}

/// A name that reads back as itself from the line the write makes: no line end, no blank
/// around it, and nothing that would make the line something else.
bool PlainSection(std::string_view name)
{
    return name.find_first_of("\r\n]") == std::string_view::npos && Trim(name) == name;
}

bool PlainKey(std::string_view name)
{
    return name.find_first_of("\r\n=") == std::string_view::npos && Trim(name) == name && !name.starts_with('[');
}

bool operator==(const Settings &a, const Settings &b)
{
    return a.BalloonEnable == b.BalloonEnable && a.Birth == b.Birth && a.Chihou == b.Chihou && a.Rate == b.Rate &&
           a.ShellStart == b.ShellStart && a.DisplayName == b.DisplayName && a.Comment == b.Comment &&
           a.local == b.local;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // section NUL key NUL value NUL other section NUL other key NUL file bytes
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string_view section = TakeField(input);
    const std::string_view key = TakeField(input);
    const std::string_view value = TakeField(input);
    const std::string_view otherSection = TakeField(input);
    const std::string_view otherKey = TakeField(input);
    const std::string_view file = input;

    const std::string written = SetProfileValue(file, section, key, value);
    if (PlainSection(section) && PlainKey(key)) {
        std::string expected(value);
        for (char &c : expected)
            if (c == '\r' || c == '\n')
                c = ' ';
        if (FindProfileValue(written, section, key) != std::string(Trim(expected)))
            std::abort();
        const bool sameKey = FoldAscii(otherSection) == FoldAscii(section) && FoldAscii(otherKey) == FoldAscii(key);
        if (!sameKey && FindProfileValue(written, otherSection, otherKey) != FindProfileValue(file, otherSection, otherKey))
            std::abort();
        // Once the key is there, writing the same value again changes no byte.
        if (SetProfileValue(written, section, key, value) != written)
            std::abort();
    }

    // The same through the file, and the settings read from it.
    static const Folder folder;
    const std::string path = (folder.path / "setting.ini").string();
    if (!ReplaceFile(path, file) || !WriteProfileString(path, section, key, value))
        std::abort();
    std::string bytes;
    if (!ReadFileIfPresent(path, bytes) || bytes != written ||
        ReadProfileString(path, section, key, "?") != FindProfileValue(written, section, key).value_or("?"))
        std::abort();

    if (!ReplaceFile(path, file))
        std::abort();
    const Settings loaded = LoadSettingsFile(path);
    if (!SaveSettingsFile(path, loaded) || !(LoadSettingsFile(path) == loaded))
        std::abort();
    return 0;
}
