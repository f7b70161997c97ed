// SPDX-License-Identifier: MIT
#pragma once
// The talk window: choosing a family member, asking for a one-to-one talk or being asked,
// the direct talk link to that member, and the log of everything said.

#include "family/untCommuni.h"
#include "platform/Sockets.h"
#include "talk/TalkHost.h"
#include "talk/TalkRelayJoin.h"
#include "talk/TalkSeal.h"
#include "talk/TalkSession.h"
#include "platform/WindowTimer.h"

#include <QDialog>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class TfrmTalk;
}

class QPushButton;
class QWidget;

class TfrmTalk : public QDialog
{
    Q_OBJECT

public:
    /// Created hidden beside the main form, which it reaches for the family connection,
    /// the tray icons, the idle timer and the user's display name.
    explicit TfrmTalk(TalkHost &form);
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
    /// The join connection through the relay closed.
    void csTalkRelayDisconnect(TCustomWinSocket *socket);
    void csTalkSocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode);

    void ClearPeer();
    void OpenSelection();
    void RequestMember();
    void RequestTalk();
    /// Connects to the peer whose record the dispatcher has just stored; the user is not asked.
    void ConnectToPeer();
    /// The relay asks this side for a sealed talk with the member in Session.Peer (stored by
    /// the dispatcher): the asker's address (may be empty), public key and this side's
    /// ticket, raw key and ticket as the relay sent them in hex.
    void TalkAsked(const std::string &peerKeyHex, const std::string &ticketHex);
    /// The relay's answer to this side's request: the member's public key and this side's
    /// ticket, or "plain" for a member that speaks only the plain talk.
    void TalkAcknowledged(std::uint32_t peer, const std::string &keyOrPlain, const std::string &ticketHex);
    /// The relay's "#TALKERR#" for the member named (0: none named) with its reason word.
    void TalkRelayError(std::uint32_t peer, const std::string &reason);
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

    /// The talk: its role, peer, path and keys.
    TalkSession Session;
    /// The talk connection while a link stands; not owned.
    TCustomWinSocket *TalkSocket = nullptr;
    /// This side asked for the talk and listens for the peer.
    bool IsListener() const { return Session.role == TalkSession::Role::Asker; }

    TClientSocket csTalkClient;
    TServerSocket ssTalkServ;
    /// This side's join through the relay, on the family server's host and port.
    TClientSocket csTalkRelay;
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
    /// A failed link: this side's end of the talk, the server is told, then the box; the
    /// refusal page says why when that is known.
    void TalkFailed(const std::string &text, std::optional<TalkSession::Failure> why = std::nullopt,
                    const std::string &detail = {});

    // A sealed talk's links, until one proves the keys and takes the talk.
    struct Link
    {
        TCustomWinSocket *socket = nullptr;
        TalkSession::Path path = TalkSession::Path::Direct;
        /// Through the relay, until it has answered.
        std::unique_ptr<TalkRelayJoin> join;
        /// Made once both keys are known.
        std::unique_ptr<SealedLink> seal;
        /// What came before the keys were known.
        std::string early;
        std::chrono::steady_clock::time_point deadline;
    };
    Link *FindLink(const TCustomWinSocket &socket);
    void LinkOpened(TCustomWinSocket &socket, TalkSession::Path path);
    void LinkRead(Link &link, std::string bytes);
    void FeedLink(Link &link, std::string_view bytes);
    /// The link proved the talk's keys: it takes the talk, every other link is closed.
    void LinkProved(Link &link);
    /// Lets go of a link; closes it unless it is closing already.
    void DropLink(TCustomWinSocket &socket, bool close);
    /// Closes every link that has not proved the keys in time.
    void CheckLinks();
    /// The member asked has no way left to the talk: the talk fails.
    void CheckPathsLeft();
    /// The member asked joins through the relay when the rules say.
    void ScheduleRelayJoin();
    void JoinRelay();
    void CloseLinks();
    /// Shows one line of the peer's.
    void PeerLine(const std::string &text);
    /// Shows the opened lines that wait, for a moment at a time.
    void ShowPendingLines();
    /// The log's newest entry in view.
    void ShowNewestLog();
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

    TalkHost &m_form;
    std::unique_ptr<Ui::TfrmTalk> m_ui;
    /// Runs while a listener waits for its peer.
    TWindowTimer m_peerWait;
    /// Runs until the member asked joins through the relay.
    TWindowTimer m_relayJoin;
    /// Looks at the links' deadlines while any waits.
    TWindowTimer m_linkCheck;
    std::vector<std::unique_ptr<Link>> m_links;
    /// Lines of the peer's opened and not yet shown, and their bytes.
    std::deque<std::string> m_pendingLines;
    std::size_t m_pendingBytes = 0;
    /// ShowPendingLines goes on at the next turn of the event loop.
    bool m_showQueued = false;
    /// The member asked found the asker's address unreachable.
    bool m_directFailed = false;
    /// The member asked has opened its join through the relay in this talk.
    bool m_relayTried = false;
    /// Why the talk's last path went, for the words when it fails.
    std::optional<TalkSession::Failure> m_failure;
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
