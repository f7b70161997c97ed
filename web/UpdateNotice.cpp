// SPDX-License-Identifier: MIT
// The main form's update notice: one check at start, a balloon when another version is out.

#include "app/Unit1.h"
#include "platform/Text.h"
#include "web/UpdateInfo.h"

void TForm1::StartUpdateCheck()
{
    if (UpdateAddress.empty())
        return;
    FetchKind = FetchUpdate;
    PageFetch.Fetch(UpdateAddress);
}

void TForm1::ShowUpdateNotice(const std::string &body)
{
    const std::string version = ReadUpdateVersion(body);
    if (!AnnouncesOtherVersion(version))
        return;
    ShowBalloon("Information!", Sjis("隊長！TIKO!ｷﾛﾙがver.") + version + Sjis("にバージョンアップしてる模様です。"), 2);
}
