// SPDX-License-Identifier: MIT
#pragma once
// The talk window: choosing a family member, asking for a one-to-one talk or being asked,
// the direct talk link to that member, and the log of everything said.

#include "family/untCommuni.h"
#include "platform/Sockets.h"
#include "platform/WindowTimer.h"

#include <QDialog>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class TfrmTalk;
}

class TForm1;
class QPushButton;
class QWidget;

class TfrmTalk : public QDialog
{
    Q_OBJECT

public:
    /// Created hidden beside the main form, which it reaches for the family connection,
    /// the tray icons, the idle timer and the user's display name.
    explicit TfrmTalk(TForm1 &form);
    ~TfrmTalk() override;

    enum class Page { Select, Talk, Denial, Connecting, TalkLog };
    Page CurrentPage() const;
    void SetPage(Page page);

    // Buttons.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();

    // Socket notifications. The disconnect handlers are also called with no connection,
    // by the window itself and by the family dispatcher.
    void csTalkingConnect(TCustomWinSocket &socket);
    void csTalkingRead(TCustomWinSocket &socket);
    void csTalkClientDisconnect(TCustomWinSocket *socket);
    void ssTalkServClientDisconnect(TCustomWinSocket *socket);
    void csTalkSocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode);

    void ClearPeer();
    void OpenSelection();
    void RequestMember();
    void RequestTalk();
    /// Connects to the peer whose record the dispatcher has just stored; the user is not asked.
    void ConnectToPeer();
    void ShowTalkPage();
    void ShowRefusalPage();
    void ShowPeerLine(const std::string &text);
    void AddToLog(const std::string &name, const std::string &text);

    /// The selection page's offer: the member's name and comment, and whether "会話(&T)" is on.
    void ShowOffer(const std::string &name, const std::string &comment, bool canTalk);
    /// The server refused the talk: the refusal page with the peer's name, window shown.
    void ShowRefusal();
    /// A talk stands, is being made or is awaited: a further request cannot be taken.
    bool Busy() const;
    /// A listener that has asked for a talk and waits for the peer to connect.
    bool AwaitingPeer() const { return m_peerWait.Active(); }
    /// This side's end of the talk, as the disconnect handler of its role runs it.
    void EndTalkOfRole();
    /// ふぁみりーに話しかける(&T) can be chosen: the family connection stands and no talk
    /// stands or is being made.
    void EnableTalkMenu();

    /// The member offered for a talk, or the one talking with this side.
    TKiroruFamilyInfo Peer;
    /// The talk connection while a link stands; not owned.
    TCustomWinSocket *TalkSocket = nullptr;
    /// This side asked for the talk and listens for the peer.
    bool IsListener = false;

    TClientSocket csTalkClient;
    TServerSocket ssTalkServ;
    /// How long a listener waits for the member it asked; tests wait less.
    int PeerWaitMs = 60000;

    /// Everything said since the start, as saved: "name:" and TAB + line, each with CR LF.
    std::string TalkLog;
    /// Where the log goes, and in which form: the log's own Shift_JIS with CR LF, or
    /// UTF-8 with LF for today's editors.
    struct LogFile
    {
        QString name; ///< as the dialog returned it
        bool utf8 = false;
    };
    /// Asks where to save the log; nothing when cancelled. A seam so tests choose the file
    /// without a dialog.
    std::function<std::optional<LogFile>()> ChooseLogFile;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void reject() override;

private:
    void FormCreate();
    void FormShow();
    void FormClose();
    void WireControls();
    void WireSockets();
    /// The other side's connection to this listener: only the first one of the talk
    /// asked for is taken.
    void ssTalkServClientConnect(TCustomWinSocket &socket);
    /// A failed link: this side's end of the talk, the server is told, then the box.
    void TalkFailed(const std::string &text);
    /// What both ends of a link share once the connection is let go of.
    void LinkEnded();
    /// The member asked never connected.
    void PeerWaitTimeout();
    /// Whether a line of the peer may have its balloon: not more than a few a second.
    bool PeerBalloonDue();
    /// Shown, and brought to the front when it already was.
    void ShowWindow();
    void CloseWindow();
    std::optional<LogFile> RunSaveDialog();
    QWidget *PageWidget(Page page) const;
    QPushButton *DefaultButton(Page page) const;

    TForm1 &m_form;
    std::unique_ptr<Ui::TfrmTalk> m_ui;
    /// Runs while a listener waits for its peer.
    TWindowTimer m_peerWait;
    /// When the latest balloons of the peer's lines went up, within the last second.
    std::deque<std::chrono::steady_clock::time_point> m_peerBalloons;
    /// The log's entries, oldest first: their bytes in TalkLog and their lines in the page.
    struct LogEntry
    {
        std::size_t bytes;
        int blocks;
    };
    std::deque<LogEntry> m_logEntries;
};
