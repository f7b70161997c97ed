// SPDX-License-Identifier: MIT
#pragma once
// Where the program's files are. One folder holds everything when a Msg.txt sits beside
// the program (the build's stage folder). Every other profile, the folder --dir names or
// $XDG_CONFIG_HOME/kiroru/ of an installed program, keeps the person's own files and reads
// the defaults (share/kiroru/, or the stage folder) where it has none of its own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct AppFiles
{
    /// The Msg.txt to read.
    std::string MessageFile;
    /// The setting.ini to read and write; its folder is the profile.
    std::string SettingsFile;
    /// The Scripts folders to collect from, the person's own first.
    std::vector<std::string> ScriptFolders;
    /// The folder of setting.ini: one mascot runs per profile.
    std::string ProfileFolder;
};

struct AppPlaces
{
    std::string dirOption;     ///< the folder --dir names, empty without the option
    std::string exeDir;        ///< the executable's folder
    std::string dataDir;       ///< the installed defaults, $prefix/share/kiroru
    std::string xdgConfigHome; ///< $XDG_CONFIG_HOME, used only when it is an absolute path
    std::string home;          ///< $HOME
};

/// What a --dir profile is shown by: its folder's name (the whole path for "/"); empty for
/// the default profile (no --dir).
std::string ProfileName(std::string_view dirOption);

AppFiles LocateAppFiles(const AppPlaces &places, const std::function<bool(const std::string &)> &fileExists);
