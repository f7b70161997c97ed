// SPDX-License-Identifier: MIT
#include "platform/FileManager.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace {

// Built on first use, so SetOpener can run at any point of start-up.
std::function<bool(const std::string &)> &opener()
{
    static std::function<bool(const std::string &)> instance;
    return instance;
}

} // namespace

namespace FileManager {

bool Open(const std::string &folder)
{
    if (opener())
        return opener()(folder);
    // fromLocalFile takes the name as a plain path, so a # in it does not start a URL fragment.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(folder.c_str())));
}

void SetOpener(std::function<bool(const std::string &)> newOpener)
{
    opener() = std::move(newOpener);
}

} // namespace FileManager
