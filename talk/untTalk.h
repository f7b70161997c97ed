#pragma once
// The talk window: choosing a family member, asking for a one-to-one talk or being asked,
// the direct talk link to that member, and the log of everything said.

#include "family/untCommuni.h"
#include "platform/Sockets.h"

#include <QDialog>
#include <QString>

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

    /// The member offered for a talk, or the one talking with this side.
    TKiroruFamilyInfo Peer;
    /// The talk connection while a link stands; not owned.
    TCustomWinSocket *TalkSocket = nullptr;
    /// This side asked for the talk and listens for the peer.
    bool IsListener = false;

    TClientSocket csTalkClient;
    TServerSocket ssTalkServ;

    /// Everything said since the start, as saved: "name:" and TAB + line, each with CR LF.
    std::string TalkLog;
    /// Asks where to save the log; the name as the dialog returned it, nothing when
    /// cancelled. A seam so tests choose the file without a dialog.
    std::function<std::optional<QString>()> ChooseLogFile;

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
    /// A failed link: the box, this side's end of the talk, then the server is told.
    void TalkFailed(const std::string &text);
    void EndTalkOfRole();
    /// What both ends of a link share once the connection is let go of.
    void LinkEnded();
    /// A listener waiting on its connecting page for the peer to connect.
    bool AwaitingPeer() const;
    /// Shown, and brought to the front when it already was.
    void ShowWindow();
    void CloseWindow();
    std::optional<QString> RunSaveDialog();
    QWidget *PageWidget(Page page) const;
    QPushButton *DefaultButton(Page page) const;

    TForm1 &m_form;
    std::unique_ptr<Ui::TfrmTalk> m_ui;
};
