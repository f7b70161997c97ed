// SPDX-License-Identifier: MIT
#pragma once
// What the talk window needs of the program around it: the family connection, the tray
// icons and the talk's menu entry, the idle timer, the person's name and settings. The
// main form provides it; the talk window knows nothing more of the main form.

#include <string>
#include <string_view>

class MessageFile;
class TClientSocket;
class TMenuItem;
class TTrayIcon;
class TfrmTalk;
struct KeepAlive;

class TalkHost
{
public:
    virtual ~TalkHost() = default;

    /// Writes one family frame; nothing when the family connection is not open.
    virtual void SendToFamily(std::string_view tag, std::string_view payload = {}) = 0;
    /// The family connection stands.
    virtual bool FamilyConnected() const = 0;
    /// Points a socket at the family server as the family connection goes there: the
    /// talk's join through the relay.
    virtual void PrepareFamilyConnection(TClientSocket &socket) const = 0;
    /// The family server's host, as a talk through it names it.
    virtual const std::string &FamilyServerHost() const = 0;
    /// The keep-alive the family connection uses, for the talk's links too.
    virtual const KeepAlive &TalkKeepAlive() const = 0;
    /// The person's choice: talks through the relay only.
    virtual bool RelayOnly() const = 0;
    /// The person's display name.
    virtual const std::string &UserName() const = 0;
    virtual const MessageFile &Messages() const = 0;

    virtual TTrayIcon &MainIcon() = 0;
    virtual TTrayIcon &TalkIcon() = 0;
    /// ふぁみりーに話しかける(&T).
    virtual TMenuItem &TalkMenuEntry() = 0;
    /// A balloon on the main icon, as the mascot shows its own.
    virtual void ShowBalloon(const std::string &title, const std::string &text, int icon) = 0;
    /// Starts (with a fresh interval) or stops the idle timer.
    virtual void ArmTimer(bool enable) = 0;
    /// The talk window made for this host, or none once it is gone.
    virtual void SetTalkWindow(TfrmTalk *window) = 0;
};
