// SPDX-License-Identifier: MIT
#include "app/AppFiles.h"

namespace {

// Works out which message file, settings file and script folders to use from the given places and
// a file-exists callback, reading no file itself. LocateAppFiles settles the profile folder first,
// then pairs it with the defaults. It comes back to this one-folder layout when the program is
// staged without --dir, or when no home is known.
AppFiles oneFolder(const std::string &folder)
{
    return {folder + "/Msg.txt", folder + "/setting.ini", {folder + "/Scripts"}, folder};
}

} // namespace

AppFiles LocateAppFiles(const AppPlaces &places, const std::function<bool(const std::string &)> &fileExists)
{
    const bool staged = fileExists(places.exeDir + "/Msg.txt");
    std::string profile = places.dirOption;
    if (profile.empty()) {
        if (staged)
            return oneFolder(places.exeDir);
        if (places.xdgConfigHome.starts_with('/'))
            profile = places.xdgConfigHome + "/kiroru";
        else if (!places.home.empty())
            profile = places.home + "/.config/kiroru";
        else
            return oneFolder(places.exeDir); // no home to keep the person's files in
    }

    const std::string defaults = staged ? places.exeDir : places.dataDir;
    const std::string ownMessages = profile + "/Msg.txt";
    std::vector<std::string> scripts{profile + "/Scripts"};
    // When the profile is itself the defaults folder, a second entry would list the same scripts
    // twice.
    if (defaults != profile)
        scripts.push_back(defaults + "/Scripts");
    return {fileExists(ownMessages) ? ownMessages : defaults + "/Msg.txt", profile + "/setting.ini", scripts, profile};
}

std::string ProfileName(std::string_view dirOption)
{
    // "/a/b//" shrinks to "/a/b" and gives "b"; the size test stops "//" at "/", which is then
    // returned whole.
    while (dirOption.size() > 1 && dirOption.ends_with('/'))
        dirOption.remove_suffix(1);
    const auto slash = dirOption.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == dirOption.size())
        return std::string(dirOption);
    return std::string(dirOption.substr(slash + 1));
}
