// SPDX-License-Identifier: MIT
#include "app/AppFiles.h"

namespace {

AppFiles oneFolder(const std::string &folder)
{
    return {folder + "/Msg.txt", folder + "/setting.ini", {folder + "/Scripts"}, folder};
}

} // namespace

AppFiles LocateAppFiles(const AppPlaces &places, const std::function<bool(const std::string &)> &fileExists)
{
    if (!places.dirOption.empty())
        return oneFolder(places.dirOption);
    if (fileExists(places.exeDir + "/Msg.txt"))
        return oneFolder(places.exeDir);

    std::string config;
    if (places.xdgConfigHome.starts_with('/'))
        config = places.xdgConfigHome + "/kiroru";
    else if (!places.home.empty())
        config = places.home + "/.config/kiroru";
    else
        return oneFolder(places.exeDir); // no home to keep the person's files in

    const std::string ownMessages = config + "/Msg.txt";
    return {fileExists(ownMessages) ? ownMessages : places.dataDir + "/Msg.txt",
            config + "/setting.ini",
            {config + "/Scripts", places.dataDir + "/Scripts"},
            config};
}
