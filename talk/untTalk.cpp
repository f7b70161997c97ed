// SPDX-License-Identifier: MIT
// The talk window and the direct talk link.
//
// Who talks to whom is arranged through the family server. With a server that offers to
// join talks, the talk is sealed: each side makes a key pair, the keys go through the
// server, the member asked dials the asker and, failing that, both join through the
// server; the first link on which the keys prove themselves takes the talk. Otherwise the
// talk runs on a direct TCP connection as it always has: the member who asks listens, the
// member asked connects to the asker's address, and each talk line is the bytes of one
// write, taken whole by one read.

#include "talk/untTalk.h"

#include "ui_untTalk.h"

#include "app/FileReplace.h"
#include "app/untTiko.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Pictures.h"
#include "platform/PopupMenu.h"
#include "platform/SjisByteLimit.h"
#include "platform/Text.h"
#include "platform/TrayIcon.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QTabBar>
#include <QTextCursor>
#include <QTextDocument>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

constexpr int talkPort = 4193;
constexpr int peerWaitTimerId = 2;
constexpr int relayJoinTimerId = 3;
constexpr int linkCheckTimerId = 4;
constexpr int linkCheckMs = 250;
/// What a link may send before the talk's keys are known: its header and its proof.
constexpr std::size_t earlyLimit = 1024;
/// Opened lines waiting for the window beyond this stop the reading: the peer then waits.
constexpr std::size_t pendingLinesLimit = 1 << 20;
/// How long the lines of a burst are shown before the event loop turns.
constexpr auto lineSlice = std::chrono::milliseconds(20);
/// A talk line as shown and logged; a peer may send any number of bytes in one read.
constexpr std::size_t shownLineLimit = 4096;
/// The log keeps the newest talk up to this size.
constexpr std::size_t logLimit = 1 << 20;
/// The relay's reason word as logged; the frame that brings it may be as long as any.
constexpr std::size_t loggedReasonLimit = 64;
/// Balloons of the peer's lines beyond this many a second go to the log only.
constexpr std::size_t peerBalloonsPerSecond = 10;
constexpr int penMargin = 4;

/// A dotted-decimal unicast IPv4 address, nothing to look up: the server's record names
/// the machine to connect to, and it must not be able to send this side anywhere else,
/// to a name, a broadcast or a multicast group.
/// A link to the talk as its log lines name it: the address it came from, or the relay.
QString LinkName(const TCustomWinSocket &socket, TalkSession::Path path)
{
    return path == TalkSession::Path::Direct ? QString::fromStdString(socket.RemoteAddress())
                                             : QStringLiteral("(through the relay)");
}

bool IsTalkAddress(const std::string &address)
{
    in_addr parsed{};
    if (std::strlen(address.c_str()) != address.size() || inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return false;
    const std::uint32_t host = ntohl(parsed.s_addr);
    return host != 0 && host != 0xFFFFFFFFu && (host >> 28) < 0xE;
}

/// Leading and trailing bytes 0x00 to 0x20 removed, as the log's file name is written.
QString TrimBlanks(const QString &name)
{
    qsizetype first = 0;
    qsizetype last = name.size();
    while (first < last && name[first].unicode() <= 0x20)
        ++first;
    while (last > first && name[last - 1].unicode() <= 0x20)
        --last;
    return name.mid(first, last - first);
}

const std::string &Caption()
{
    static const std::string caption = Sjis("TIKO!ｷﾛﾙ");
    return caption;
}

} // namespace

TfrmTalk::TfrmTalk(TalkHost &form) : m_form(form), m_ui(std::make_unique<Ui::TfrmTalk>())
{
    m_ui->setupUi(this);
    setWindowTitle(Application::ProfileTitle(windowTitle()));
    // What is typed shows as it will be sent and logged.
    m_ui->cbSay->setValidator(new SjisText(m_ui->cbSay));
    // A screen reader names the box by its hint; an editable combo box's own name is its text.
    m_ui->cbSay->lineEdit()->setAccessibleName(m_ui->cbSay->toolTip());
    setFont(FormFont());
    // Pages change only by code.
    m_ui->pcPage->tabBar()->hide();
    resize(388, 181);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    m_ui->Image1->setPixmap(SharpPicture(QImage(QStringLiteral(":/icons/talk.xpm"), "XPM"))
                                .pixmap(QSize(32, 32), devicePixelRatioF()));
    // Above the pages, which the form builder puts over it.
    m_ui->pnlEnpitsu->raise();
    // A name and its line sit close, as in a plain text file: tab stops of eight characters.
    m_ui->mmTalkLog->setTabStopDistance(8 * m_ui->mmTalkLog->fontMetrics().averageCharWidth());
    // Nobody edits the log: kept, its undo history would hold every line ever cut from it.
    m_ui->mmTalkLog->setUndoRedoEnabled(false);
    csTalkClient.SetPort(talkPort);
    ssTalkServ.SetPort(talkPort);
    // A talk that stands for an hour with nothing said still finds a peer that vanished.
    csTalkClient.Socket().SetKeepAlive(m_form.TalkKeepAlive());
    ChooseLogFile = [this] { return RunSaveDialog(); };
    m_peerWait.OnTimer = [this](int) { PeerWaitTimeout(); };
    m_relayJoin.OnTimer = [this](int) {
        m_relayJoin.Kill();
        JoinRelay();
    };
    m_linkCheck.OnTimer = [this](int) { CheckLinks(); };
    WireControls();
    WireSockets();
    m_form.SetTalkWindow(this);
    FormCreate();
}

TfrmTalk::~TfrmTalk()
{
    m_form.SetTalkWindow(nullptr);
}

void TfrmTalk::WireControls()
{
    const auto bind = [this](QPushButton *button, void (TfrmTalk::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { Application::Guarded([&] { (this->*handler)(); }); });
    };
    bind(m_ui->Button1, &TfrmTalk::Button1Click);
    bind(m_ui->Button2, &TfrmTalk::Button2Click);
    bind(m_ui->Button3, &TfrmTalk::Button3Click);
    bind(m_ui->Button4, &TfrmTalk::Button4Click);
    bind(m_ui->Button5, &TfrmTalk::Button5Click);
    bind(m_ui->Button6, &TfrmTalk::Button6Click);
    bind(m_ui->Button7, &TfrmTalk::Button7Click);
    bind(m_ui->Button8, &TfrmTalk::Button8Click);
    // Enter presses the showing page's own button; the pencil stays off the log.
    connect(m_ui->pcPage, &QTabWidget::currentChanged, this, [this] {
        const Page page = CurrentPage();
        if (QPushButton *button = DefaultButton(page))
            button->setDefault(true);
        m_ui->pnlEnpitsu->setVisible(page != Page::TalkLog);
    });
}

void TfrmTalk::WireSockets()
{
    csTalkClient.OnConnect = [this](TCustomWinSocket &socket) {
        if (Session.Sealed())
            LinkOpened(socket, TalkSession::Path::Direct);
        else
            csTalkingConnect(socket);
    };
    csTalkClient.OnRead = [this](TCustomWinSocket &socket) { csTalkingRead(socket); };
    csTalkClient.OnDisconnect = [this](TCustomWinSocket &socket) { csTalkClientDisconnect(&socket); };
    csTalkClient.OnError = [this](TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) {
        csTalkSocketError(socket, errorEvent, errorCode);
    };
    // The socket layer makes the ordinary connection object for each accepted connection.
    ssTalkServ.OnClientConnect = [this](TCustomWinSocket &socket) { ssTalkServClientConnect(socket); };
    ssTalkServ.OnClientRead = [this](TCustomWinSocket &socket) { csTalkingRead(socket); };
    ssTalkServ.OnClientDisconnect = [this](TCustomWinSocket &socket) { ssTalkServClientDisconnect(&socket); };
    ssTalkServ.OnClientError = [this](TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) {
        csTalkSocketError(socket, errorEvent, errorCode);
    };
    csTalkRelay.OnConnect = [this](TCustomWinSocket &socket) { LinkOpened(socket, TalkSession::Path::Relay); };
    csTalkRelay.OnRead = [this](TCustomWinSocket &socket) { csTalkingRead(socket); };
    csTalkRelay.OnDisconnect = [this](TCustomWinSocket &socket) { csTalkRelayDisconnect(&socket); };
    csTalkRelay.OnError = [this](TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) {
        csTalkSocketError(socket, errorEvent, errorCode);
    };
    csTalkRelay.OnLookupError = csTalkRelay.OnError;
}

QWidget *TfrmTalk::PageWidget(Page page) const
{
    switch (page) {
    case Page::Select: return m_ui->tsSelect;
    case Page::Talk: return m_ui->tsTalk;
    case Page::Denial: return m_ui->tsDenial;
    case Page::Connecting: return m_ui->tsConnecting;
    case Page::TalkLog: return m_ui->tsTalkLog;
    }
    return m_ui->tsSelect;
}

QPushButton *TfrmTalk::DefaultButton(Page page) const
{
    switch (page) {
    case Page::Select: return m_ui->Button2;
    case Page::Talk: return m_ui->Button3;
    case Page::Denial: return m_ui->Button5;
    case Page::TalkLog: return m_ui->Button7;
    case Page::Connecting: return nullptr;
    }
    return nullptr;
}

TfrmTalk::Page TfrmTalk::CurrentPage() const
{
    for (Page page : {Page::Select, Page::Talk, Page::Denial, Page::Connecting, Page::TalkLog})
        if (m_ui->pcPage->currentWidget() == PageWidget(page))
            return page;
    return Page::Select;
}

void TfrmTalk::SetPage(Page page)
{
    m_ui->pcPage->setCurrentWidget(PageWidget(page));
}

// ---- the window ---------------------------------------------------------------------

void TfrmTalk::FormCreate()
{
    m_ui->lblDispName->clear();
    m_ui->lblComment->clear();
    m_ui->cbFace->addItem(QStringLiteral("[なし]"), QByteArray());
    // The faces keep their own bytes: what is sent is the file's text, not a round trip
    // through the screen's characters.
    const MessageFile &messages = m_form.Messages();
    const SectionRange faces = messages.FindSection("Tiko");
    for (int i = faces.first; i <= faces.last && i < static_cast<int>(messages.MessageLines().size()); ++i) {
        const std::string &face = messages.MessageLines()[static_cast<std::size_t>(i)];
        m_ui->cbFace->addItem(ToQString(face), QByteArray(face.data(), static_cast<qsizetype>(face.size())));
    }
    m_ui->cbFace->setCurrentIndex(0);
    m_ui->pcPage->setCurrentWidget(m_ui->tsSelect);
    m_ui->Button2->setDefault(true);
}

void TfrmTalk::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        Application::Guarded([this] { FormShow(); });
}

void TfrmTalk::FormShow()
{
    m_form.TalkMenuEntry().SetEnabled(false);
}

void TfrmTalk::closeEvent(QCloseEvent *event)
{
    // Closing only hides the window; QDialog's own close would reject it instead.
    Application::Guarded([this] { FormClose(); });
    event->accept();
}

void TfrmTalk::reject()
{
    close();
}

void TfrmTalk::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    m_ui->pnlEnpitsu->move(width() - m_ui->pnlEnpitsu->width() - penMargin, penMargin);
}

void TfrmTalk::FormClose()
{
    if (ssTalkServ.Active() && ssTalkServ.ActiveConnections() == 0) {
        ssTalkServ.Close();
        m_form.SendToFamily("#TLKFLAG#", "0");
    }
    // Whenever no talk stands or is being made, the user may look for a member again:
    // also after waiting in vain or being refused, not only from the selection page.
    EnableTalkMenu();
}

void TfrmTalk::EnableTalkMenu()
{
    // Offered with no family connection, the selection page would ask nobody; offered
    // during a talk, it would take the place of the talk's page.
    m_form.TalkMenuEntry().SetEnabled(m_form.FamilyConnected() && !Busy());
}

void TfrmTalk::ShowWindow()
{
    show();
    raise();
    activateWindow();
}

void TfrmTalk::CloseWindow()
{
    // A hidden window is closed too: its close steps still run.
    if (isVisible())
        close();
    else
        FormClose();
}

// ---- choosing a member ----------------------------------------------------------------

void TfrmTalk::OpenSelection()
{
    m_form.TalkMenuEntry().SetEnabled(false);
    SetPage(Page::Select);
    RequestMember();
    m_ui->Button2->setEnabled(false);
    ShowWindow();
}

void TfrmTalk::RequestMember()
{
    m_form.SendToFamily("#REQFMLY#");
}

void TfrmTalk::ShowOffer(const std::string &name, const std::string &comment, bool canTalk)
{
    m_ui->lblDispName->setText(ToQString(name));
    m_ui->lblComment->setText(ToQString(comment));
    m_ui->Button2->setEnabled(canTalk);
}

void TfrmTalk::Button1Click()
{
    RequestMember();
}

void TfrmTalk::Button2Click()
{
    RequestTalk();
}

// ---- setting up the link --------------------------------------------------------------

void TfrmTalk::RequestTalk()
{
    // A talk asked for by another member may have begun while this page was showing:
    // this page's member is then no longer the peer, and a request would break the talk.
    if (Session.Peer.ID == 0 || Busy())
        return;
    m_ui->Button2->setEnabled(false);
    const bool sealed = Session.RelayTalks;
    if (sealed)
        Session.BeginSealed(TalkSession::Role::Asker);
    else
        Session.BeginPlain(TalkSession::Role::Asker);
    m_failure.reset();
    // Raises when the port cannot be listened on: then nothing is asked of the server.
    if (TalkSession::AskerListens(sealed, m_form.RelayOnly()))
        ssTalkServ.Open();
    m_peerWait.Set(peerWaitTimerId, PeerWaitMs);
    if (sealed)
        m_form.SendToFamily("#TALKREQ#",
                          WriteMemberID(Session.Peer.ID) + "%%%" + TalkHex(Session.Keys()->PublicKey()) + "%%%" +
                              (m_form.RelayOnly() ? "1" : "0"));
    else
        m_form.SendToFamily("#LETSTLK#", WriteMemberID(Session.Peer.ID));
    m_ui->Label12->setText(ToQString(Session.Peer.Name));
    SetPage(Page::Connecting);
    // Drawn now, before the answer can come.
    QCoreApplication::processEvents();
}

bool TfrmTalk::Busy() const
{
    return TalkSocket || csTalkClient.Active() || AwaitingPeer() || csTalkRelay.Active() || m_relayJoin.Active() ||
           !m_links.empty();
}

void TfrmTalk::ConnectToPeer()
{
    Session.BeginPlain(TalkSession::Role::Asked);
    m_failure.reset();
    m_form.TalkMenuEntry().SetEnabled(false);
    // The selection page may be showing another member: it cannot ask during this talk.
    m_ui->Button2->setEnabled(false);
    // A listening socket left from an earlier talk as the asker has no talk to wait for now.
    ssTalkServ.Close();
    if (!IsTalkAddress(Session.Peer.Address)) {
        TalkFailed(Sjis("会話相手に接続できませんでした。"), TalkSession::Failure::NoLink);
        return;
    }
    csTalkClient.SetAddress(Session.Peer.Address);
    csTalkClient.Open();
}

void TfrmTalk::TalkAsked(const std::string &peerKeyHex, const std::string &ticketHex)
{
    TalkKeys &keys = Session.BeginSealed(TalkSession::Role::Asked);
    m_failure.reset();
    m_directFailed = false;
    m_relayTried = false;
    m_form.TalkMenuEntry().SetEnabled(false);
    m_ui->Button2->setEnabled(false);
    ssTalkServ.Close();
    const auto key = TalkUnhex(peerKeyHex);
    const auto ticket = TalkUnhex(ticketHex);
    if (!key || !keys.SetPeerKey(*key) || !ticket || ticket->size() != kTalkTicketBytes) {
        TalkFailed(Sjis("会話相手に接続できませんでした。"), TalkSession::Failure::NoProof,
                   "the relay's request came with a key or ticket that is none");
        return;
    }
    Session.Ticket = *ticket;
    m_form.SendToFamily("#TALKANS#",
                      WriteMemberID(Session.Peer.ID) + "%%%" + TalkHex(keys.PublicKey()) + "%%%" + (m_form.RelayOnly() ? "1" : "0"));
    if (TalkSession::AskedDials(Session.Peer.Address, m_form.RelayOnly()) && IsTalkAddress(Session.Peer.Address)) {
        csTalkClient.SetAddress(Session.Peer.Address);
        csTalkClient.Open();
    } else {
        m_directFailed = true;
    }
    ScheduleRelayJoin();
}

void TfrmTalk::TalkAcknowledged(std::uint32_t peer, const std::string &keyOrPlain, const std::string &ticketHex)
{
    if (!Session.Sealed() || Session.role != TalkSession::Role::Asker || peer != Session.Peer.ID)
        return;
    if (Session.Keys()->Ready()) {
        // The keys of a talk are given once: a second answer is no part of this one.
        qCWarning(lcTalk).noquote() << "a second answer for the talk with" << ToQString(Session.Peer.Name) << "ignored";
        return;
    }
    if (!AwaitingPeer())
        return;
    if (keyOrPlain == "plain") {
        // The member speaks only the plain talk: this side listens as it always has.
        qCInfo(lcTalk).noquote() << ToQString(Session.Peer.Name) << "speaks only the plain talk";
        CloseLinks();
        Session.BeginPlain(TalkSession::Role::Asker);
        if (!ssTalkServ.Active())
            TalkFailed(Sjis("会話相手に接続できませんでした。"), TalkSession::Failure::PlainPeer);
        return;
    }
    const auto key = TalkUnhex(keyOrPlain);
    const auto ticket = TalkUnhex(ticketHex);
    if (!key || !Session.Keys()->SetPeerKey(*key) || !ticket || ticket->size() != kTalkTicketBytes) {
        TalkFailed(Sjis("会話相手に接続できませんでした。"), TalkSession::Failure::NoProof,
                   "the relay's answer came with a key or ticket that is none");
        return;
    }
    Session.Ticket = *ticket;
    // Links that came before the keys were known are opened now.
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        Link &link = *m_links[i];
        if (link.seal || (link.join && link.join->Current() != TalkRelayJoin::State::Joined))
            continue;
        link.seal = std::make_unique<SealedLink>(*Session.Keys());
        const std::string early = std::exchange(link.early, {});
        FeedLink(link, early);
        if (TalkSocket || !AwaitingPeer())
            return;
    }
    JoinRelay();
}

void TfrmTalk::TalkRelayError(std::uint32_t peer, const std::string &reason)
{
    if (!Busy() || (peer != 0 && peer != Session.Peer.ID))
        return;
    // A talk that stands directly does not hang on the relay.
    if (TalkSocket && Session.path != TalkSession::Path::Relay)
        return;
    const auto failure = TalkSession::FailureOfReason(reason).value_or(TalkSession::Failure::Refused);
    const std::string said = CutText(reason, loggedReasonLimit);
    if (TalkSocket && (failure == TalkSession::Failure::Ended || failure == TalkSession::Failure::Left)) {
        // The other side left the relayed talk or the family, or the talk stood silent too
        // long: an end, as when a direct link closes, not a failure.
        qCInfo(lcTalk).noquote() << "the family server ends the talk with" << ToQString(Session.Peer.Name) << "-"
                                 << ToQString(said);
        EndTalkOfRole();
        m_ui->lblReason->setText(ToQString(TalkSession::FailureText(failure)));
        return;
    }
    TalkFailed(TalkSocket ? Sjis("会話相手との通信に失敗しました。") : Sjis("会話相手に接続できませんでした。"), failure,
               "the family server says " + said);
}

void TfrmTalk::ScheduleRelayJoin()
{
    const int delay = TalkSession::AskedJoinDelayMs(Session.Sealed(), csTalkClient.Active(), m_directFailed,
                                                    TalkSocket != nullptr);
    if (delay == 0) {
        m_relayJoin.Kill();
        JoinRelay();
    } else if (delay > 0 && !m_relayJoin.Active() && !csTalkRelay.Active()) {
        m_relayJoin.Set(relayJoinTimerId, delay);
    }
}

void TfrmTalk::JoinRelay()
{
    if (csTalkRelay.Active() || TalkSocket || Session.Ticket.empty())
        return;
    m_relayTried = true;
    // The same server and the same transport as the family link.
    m_form.PrepareFamilyConnection(csTalkRelay);
    csTalkRelay.Open();
}

TfrmTalk::Link *TfrmTalk::FindLink(const TCustomWinSocket &socket)
{
    for (const auto &link : m_links)
        if (link->socket == &socket)
            return link.get();
    return nullptr;
}

void TfrmTalk::LinkOpened(TCustomWinSocket &socket, TalkSession::Path path)
{
    auto link = std::make_unique<Link>();
    link->socket = &socket;
    link->path = path;
    link->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TalkSession::kProofWaitMs);
    if (path == TalkSession::Path::Relay)
        link->join = std::make_unique<TalkRelayJoin>(Session.Ticket);
    else if (Session.Keys()->Ready())
        link->seal = std::make_unique<SealedLink>(*Session.Keys());
    // The member asked shows its keys first, on every link it opens.
    if (link->seal && Session.role == TalkSession::Role::Asked)
        socket.SendText(link->seal->Opening());
    m_links.push_back(std::move(link));
    if (!m_linkCheck.Active())
        m_linkCheck.Set(linkCheckTimerId, linkCheckMs);
}

void TfrmTalk::LinkRead(Link &link, std::string bytes)
{
    if (link.join && link.join->Current() != TalkRelayJoin::State::Joined) {
        std::string send;
        std::string rest;
        if (!link.join->Feed(bytes, send, rest)) {
            const std::string reason = CutText(link.join->Reason(), loggedReasonLimit);
            qCWarning(lcTalk).noquote() << "the family server did not join the talk with" << ToQString(Session.Peer.Name)
                                        << "-" << (reason.empty() ? QStringLiteral("it spoke no frames") : ToQString(reason));
            m_failure = TalkSession::FailureOfReason(reason).value_or(TalkSession::Failure::BadTicket);
            DropLink(*link.socket, true);
            CheckPathsLeft();
            return;
        }
        link.socket->SendText(send);
        if (link.join->Current() != TalkRelayJoin::State::Joined)
            return;
        // Joined: the asker waits for the member asked, who may still be trying directly.
        const int wait = TalkSession::kProofWaitMs + (Session.role == TalkSession::Role::Asker ? TalkSession::kRelayJoinDelayMs : 0);
        link.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        if (Session.Keys()->Ready()) {
            link.seal = std::make_unique<SealedLink>(*Session.Keys());
            if (Session.role == TalkSession::Role::Asked)
                link.socket->SendText(link.seal->Opening());
        }
        bytes = std::move(rest);
        if (bytes.empty())
            return;
    }
    if (!link.seal) {
        if (link.early.size() + bytes.size() > earlyLimit) {
            if (Session.TurnedAway())
                qCWarning(lcTalk).noquote() << "a connection to the talk said too much before the talk's keys were known; closed -"
                                            << Session.TurnedAwayCount() << "turned away in this talk";
            DropLink(*link.socket, true);
            return;
        }
        link.early += bytes;
        return;
    }
    FeedLink(link, bytes);
}

void TfrmTalk::FeedLink(Link &link, std::string_view bytes)
{
    std::vector<std::string> lines;
    const bool proved = link.seal->Proved();
    const bool ok = link.seal->Feed(bytes, lines);
    TCustomWinSocket &socket = *link.socket;
    if (!proved && link.seal->Proved()) {
        LinkProved(link);
        if (TalkSocket != &socket)
            return;
    }
    if (TalkSocket == &socket && !lines.empty()) {
        for (std::string &line : lines) {
            m_pendingBytes += line.size();
            m_pendingLines.push_back(std::move(line));
        }
        ShowPendingLines();
        if (TalkSocket != &socket)
            return;
    }
    if (ok)
        return;
    if (TalkSocket == &socket) {
        TalkFailed(Sjis("会話相手との通信に失敗しました。"), TalkSession::Failure::NotOpened,
                   "a message does not open under the talk's keys");
        return;
    }
    // Somebody else's connection, or a link of another talk: the talk waits for its own.
    if (Session.TurnedAway())
        qCWarning(lcTalk).noquote() << "a connection to the talk did not prove the talk's keys; closed"
                                    << LinkName(socket, link.path) << "-" << Session.TurnedAwayCount()
                                    << "turned away in this talk";
    DropLink(socket, true);
    CheckPathsLeft();
}

void TfrmTalk::LinkProved(Link &link)
{
    TCustomWinSocket &socket = *link.socket;
    // Only the first proved link takes the talk.
    if (TalkSocket) {
        DropLink(socket, true);
        return;
    }
    if (Session.role == TalkSession::Role::Asker)
        socket.SendText(link.seal->Opening());
    Session.path = link.path;
    m_relayJoin.Kill();
    m_peerWait.Kill();
    // Every other way to the talk goes; sockets are closed once out of the list, so their
    // disconnect notifications find nothing to end.
    std::vector<TCustomWinSocket *> others;
    for (const auto &each : m_links)
        if (each->socket != &socket) {
            others.push_back(each->socket);
            qCInfo(lcTalk).noquote() << "a connection to the talk closed unproved, as the talk stands on another one"
                                     << LinkName(*each->socket, each->path);
        }
    for (TCustomWinSocket *other : others)
        DropLink(*other, true);
    if (link.path == TalkSession::Path::Relay) {
        ssTalkServ.Close();
        csTalkClient.Close();
    } else if (&socket != &csTalkRelay.Socket()) {
        csTalkRelay.Close();
    }
    csTalkingConnect(socket);
}

void TfrmTalk::DropLink(TCustomWinSocket &socket, bool close)
{
    std::erase_if(m_links, [&](const auto &link) { return link->socket == &socket; });
    if (m_links.empty() || TalkSocket)
        m_linkCheck.Kill();
    if (close)
        socket.Close();
}

void TfrmTalk::CheckLinks()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<TCustomWinSocket *> late;
    for (const auto &link : m_links)
        if (link->socket != TalkSocket && now >= link->deadline) {
            late.push_back(link->socket);
            if (Session.TurnedAway())
                qCWarning(lcTalk).noquote() << "a connection to the talk did not prove the talk's keys within"
                                            << TalkSession::kProofWaitMs / 1000 << "s; closed"
                                            << LinkName(*link->socket, link->path) << "-" << Session.TurnedAwayCount()
                                            << "turned away in this talk";
        }
    for (TCustomWinSocket *socket : late) {
        m_failure = TalkSession::Failure::NoProof;
        DropLink(*socket, true);
    }
    if (!late.empty())
        CheckPathsLeft();
}

void TfrmTalk::CheckPathsLeft()
{
    TalkSession::Ways ways;
    ways.talking = TalkSocket != nullptr;
    ways.awaiting = AwaitingPeer();
    ways.listening = ssTalkServ.Active();
    ways.dialing = csTalkClient.Active();
    ways.joining = csTalkRelay.Active();
    ways.linksWaiting = !m_links.empty();
    ways.relayTried = m_relayTried;
    switch (Session.AfterAWayWent(ways)) {
    case TalkSession::Next::Wait: return;
    case TalkSession::Next::JoinRelay:
        m_relayJoin.Kill();
        JoinRelay();
        // A join that could not even be opened leaves no way.
        if (csTalkRelay.Active())
            return;
        break;
    case TalkSession::Next::Fail: break;
    }
    TalkFailed(Sjis("会話相手に接続できませんでした。"), m_failure.value_or(TalkSession::Failure::NoProof));
}

void TfrmTalk::CloseLinks()
{
    m_relayJoin.Kill();
    m_linkCheck.Kill();
    std::vector<TCustomWinSocket *> sockets;
    for (const auto &link : m_links)
        if (link->socket != TalkSocket)
            sockets.push_back(link->socket);
    m_links.clear();
    for (TCustomWinSocket *socket : sockets)
        socket->Close();
    if (&csTalkRelay.Socket() != TalkSocket)
        csTalkRelay.Close();
}

void TfrmTalk::ssTalkServClientConnect(TCustomWinSocket &socket)
{
    if (!AwaitingPeer()) {
        socket.Close();
        return;
    }
    socket.SetKeepAlive(m_form.TalkKeepAlive());
    // A sealed talk's link proves itself with the talk's keys; until then it is one of
    // perhaps several, a stranger's among them.
    if (Session.Sealed()) {
        const auto waiting = std::count_if(m_links.begin(), m_links.end(),
                                           [](const auto &link) { return link->path == TalkSession::Path::Direct; });
        if (static_cast<std::size_t>(waiting) >= TalkSession::kMaxUnprovedLinks) {
            if (Session.TurnedAway())
                qCWarning(lcTalk).noquote() << "a connection to the talk from" << QString::fromStdString(socket.RemoteAddress())
                                            << "closed at once:" << TalkSession::kMaxUnprovedLinks
                                            << "wait already for proof of the talk's keys -" << Session.TurnedAwayCount()
                                            << "turned away in this talk";
            socket.Close();
            return;
        }
        LinkOpened(socket, TalkSession::Path::Direct);
        return;
    }
    // The plain talk has no greeting to tell the peer from anyone else who reaches the
    // port, so the one connection awaited is taken and every other is turned away.
    m_peerWait.Kill();
    csTalkingConnect(socket);
}

void TfrmTalk::PeerWaitTimeout()
{
    // Not connected to within the wait: as a failed accept, and nothing listens any more.
    m_peerWait.Kill();
    ssTalkServ.Close();
    // Sealed, no link proved the keys; plain, nothing reached this side and the server
    // joins no talks.
    TalkFailed(Sjis("会話相手に接続できませんでした。"),
               Session.Sealed() ? std::optional(TalkSession::Failure::NoProof)
               : Session.RelayTalks ? std::nullopt
                                    : std::optional(TalkSession::Failure::NoLink));
}

void TfrmTalk::csTalkingConnect(TCustomWinSocket &socket)
{
    m_form.SendToFamily("#TLKFLAG#", "1");
    TalkSocket = &socket;
    if (Session.path == TalkSession::Path::None)
        Session.path = TalkSession::Path::Direct;
    if (Session.path == TalkSession::Path::Relay)
        Session.RelayHost = m_form.FamilyServerHost();
    m_form.TalkIcon().SetVisible(true);
    m_form.TalkIcon().SetHint(Session.Peer.Name + " (" + Session.HowText() + ")");
    m_form.ArmTimer(false);
    qCInfo(lcTalk).noquote() << "talking with" << ToQString(Session.Peer.Name) << "-" << ToQString(Session.HowText());
    if (IsListener()) {
        ShowTalkPage();
    } else {
        // Asked, the person hears of the talk from its icon.
        TTrayIcon &icon = m_form.TalkIcon();
        icon.BalloonTitle = Session.Peer.Name;
        icon.BalloonIcon = 1;
        icon.BalloonText = Session.Peer.Name + Sjis("さんが話しかけています");
        m_form.MainIcon().HideBalloon();
        icon.HideBalloon();
        icon.ShowBalloon();
    }
}

void TfrmTalk::ShowTalkPage()
{
    m_ui->Label6->setText(ToQString(Session.Peer.Name));
    std::string how = Session.HowText();
    if (Session.Keys() && Session.Keys()->Ready())
        how += Sjis("  安全番号 ") + Session.Keys()->SafetyCode();
    m_ui->lblHow->setText(ToQString(how));
    SetPage(Page::Talk);
    ShowWindow();
    // Ready to type the next line.
    m_ui->cbSay->setFocus();
}

// ---- talking --------------------------------------------------------------------------

void TfrmTalk::Button3Click()
{
    if (!TalkSocket)
        return;
    const QString typed = m_ui->cbSay->currentText();
    const int face = m_ui->cbFace->currentIndex();
    std::string line = FromQString(typed);
    if (face >= 1) {
        const QByteArray faceText = m_ui->cbFace->itemData(face).toByteArray();
        line = std::string(faceText.constData(), static_cast<std::size_t>(faceText.size())) + ' ' + line;
    }
    if (Session.Sealed()) {
        Link *link = FindLink(*TalkSocket);
        if (!link || !link->seal)
            return;
        line = CutText(line, kMaxTalkLine);
        TalkSocket->SendText(link->seal->Seal(line));
    } else {
        TalkSocket->SendText(line);
    }
    m_ui->cbSay->insertItem(0, typed);
    m_ui->cbSay->setCurrentIndex(-1);
    m_ui->cbSay->clearEditText();
    m_form.ShowBalloon(m_form.UserName(), line, 1);
    AddToLog(m_form.UserName(), line);
}

void TfrmTalk::csTalkingRead(TCustomWinSocket &socket)
{
    // While the window works off a burst, the bytes wait in the socket, whose buffer is
    // bounded: the sender waits too. The burst's end reads on.
    if (&socket == TalkSocket && m_pendingBytes > pendingLinesLimit)
        return;
    std::string text = socket.ReceiveText();
    // A read that finds nothing (its bytes went with an earlier one) is no line.
    if (text.empty())
        return;
    if (Link *link = FindLink(socket)) {
        LinkRead(*link, std::move(text));
        return;
    }
    // A connection turned away says nothing to this talk.
    if (&socket == TalkSocket)
        PeerLine(text);
}

void TfrmTalk::ShowPendingLines()
{
    const auto until = std::chrono::steady_clock::now() + lineSlice;
    TCustomWinSocket *link = TalkSocket;
    while (!m_pendingLines.empty() && TalkSocket == link) {
        if (std::chrono::steady_clock::now() >= until) {
            // Clicks, timers and the desktop get their turn between the lines of a burst.
            if (!std::exchange(m_showQueued, true))
                QMetaObject::invokeMethod(this, [this] {
                    Application::Deliver(this, [this] {
                        m_showQueued = false;
                        ShowPendingLines();
                    });
                }, Qt::QueuedConnection);
            return;
        }
        const std::string line = std::move(m_pendingLines.front());
        m_pendingLines.pop_front();
        m_pendingBytes -= line.size();
        PeerLine(line);
    }
    // What waited in the socket meanwhile comes now.
    if (TalkSocket && TalkSocket == link && m_pendingLines.empty())
        csTalkingRead(*TalkSocket);
}

void TfrmTalk::PeerLine(const std::string &text)
{
    const std::string line = CutText(text, shownLineLimit);
    if (PeerBalloonDue())
        ShowPeerLine(line);
    AddToLog(Session.Peer.Name, line);
}

bool TfrmTalk::PeerBalloonDue()
{
    const auto now = std::chrono::steady_clock::now();
    while (!m_peerBalloons.empty() && now - m_peerBalloons.front() >= std::chrono::seconds(1))
        m_peerBalloons.pop_front();
    if (m_peerBalloons.size() >= peerBalloonsPerSecond)
        return false;
    m_peerBalloons.push_back(now);
    return true;
}

void TfrmTalk::ShowPeerLine(const std::string &text)
{
    TTrayIcon &icon = m_form.TalkIcon();
    icon.BalloonTitle = Session.Peer.Name;
    icon.BalloonIcon = 1;
    icon.BalloonText = text;
    m_form.MainIcon().HideBalloon();
    icon.HideBalloon();
    icon.ShowBalloon();
}

void TfrmTalk::AddToLog(const std::string &name, const std::string &text)
{
    const std::string speaker = CutText(name, shownLineLimit);
    const std::string line = CutText(text, shownLineLimit);
    QPlainTextEdit &log = *m_ui->mmTalkLog;
    const std::string entry = speaker + ":\r\n\t" + line + "\r\n";
    const int blocksBefore = log.document()->isEmpty() ? 0 : log.blockCount();
    TalkLog += entry;
    // Appended, never set whole: a long log is not laid out again for each line.
    log.appendPlainText(ToQString(speaker + ":"));
    log.appendPlainText(ToQString("\t" + line));
    m_logEntries.push_back({entry.size(), log.blockCount() - blocksBefore});
    // The oldest lines go once the log holds more than its limit.
    while (TalkLog.size() > logLimit) {
        const LogEntry oldest = m_logEntries.front();
        m_logEntries.pop_front();
        TalkLog.erase(0, oldest.bytes);
        if (m_logEntries.empty()) {
            log.clear();
            break;
        }
        QTextCursor cursor(log.document());
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, oldest.blocks);
        cursor.removeSelectedText();
    }
    // Brought into view only while it shows: laying out every line of a hidden log would
    // cost a peer's flood more than the lines themselves.
    if (CurrentPage() == Page::TalkLog && isVisible())
        ShowNewestLog();
}

void TfrmTalk::ShowNewestLog()
{
    m_ui->mmTalkLog->moveCursor(QTextCursor::End);
    m_ui->mmTalkLog->ensureCursorVisible();
}

// ---- the log --------------------------------------------------------------------------

void TfrmTalk::Button6Click()
{
    SetPage(Page::TalkLog);
    ShowNewestLog();
}

void TfrmTalk::Button7Click()
{
    SetPage(Page::Talk);
}

std::optional<TfrmTalk::LogFile> TfrmTalk::RunSaveDialog()
{
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    // Every file is "*" here: "*.*" would pass only names with a dot.
    const QString utf8 = QStringLiteral("UTF-8");
    dialog.setNameFilters({QStringLiteral("テキストファイル(*.txt) (*.txt)"), QStringLiteral("すべてのファイル (*)"),
                           utf8 + QStringLiteral(" テキストファイル(*.txt) (*.txt)")});
    // A name typed without an extension is saved as a text file.
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // The filter comes back as shown, without its pattern.
    return LogFile{dialog.selectedFiles().constFirst(), dialog.selectedNameFilter().startsWith(utf8)};
}

void TfrmTalk::Button8Click()
{
    const std::optional<LogFile> chosen = ChooseLogFile();
    if (!chosen)
        return;
    std::string text = TalkLog;
    if (chosen->utf8) {
        text = Utf8(TalkLog);
        std::erase(text, '\r');
    }
    if (!ReplaceFile(QFile::encodeName(TrimBlanks(chosen->name)).toStdString(), text))
        MessageBox::Show(Sjis("ファイルを保存できませんでした\r\n") + FromQString(chosen->name), Sjis("tiko!ｷﾛﾙ"),
                         MessageBox::Icon::Error);
}

// ---- ending a talk --------------------------------------------------------------------

void TfrmTalk::Button4Click()
{
    if (IsListener()) {
        ssTalkServClientDisconnect(nullptr);
        ssTalkServ.Close();
    } else {
        // When it stood, the link's disconnection ends the talk during the close.
        if (TalkSocket && TalkSocket != &csTalkClient.Socket())
            csTalkClientDisconnect(nullptr);
        csTalkClient.Close();
        CloseLinks();
    }
    ClearPeer();
    EnableTalkMenu();
    CloseWindow();
}

void TfrmTalk::Button5Click()
{
    CloseWindow();
}

void TfrmTalk::csTalkClientDisconnect(TCustomWinSocket *socket)
{
    if (socket && socket != TalkSocket) {
        // One of a sealed talk's ways that went before it took the talk.
        if (FindLink(*socket)) {
            DropLink(*socket, false);
            CheckPathsLeft();
        }
        return;
    }
    // Cleared before the close below, whose own notification is then no talk's end.
    TCustomWinSocket *link = std::exchange(TalkSocket, nullptr);
    // The talk's ways are let go of first: their closes are then no ways lost.
    CloseLinks();
    m_form.SendToFamily("#TLKFLAG#", "0");
    m_form.TalkIcon().SetVisible(false);
    csTalkClient.Close();
    // A talk that ran through the relay ends there too.
    if (link && link != &csTalkClient.Socket())
        link->Close();
    LinkEnded();
}

void TfrmTalk::ssTalkServClientDisconnect(TCustomWinSocket *socket)
{
    // A connection that was turned away, or one this side has already let go of.
    if (socket && socket != TalkSocket) {
        if (FindLink(*socket))
            DropLink(*socket, false);
        return;
    }
    TCustomWinSocket *link = std::exchange(TalkSocket, nullptr);
    CloseLinks();
    m_form.SendToFamily("#TLKFLAG#", "0");
    m_form.TalkIcon().SetVisible(false);
    // Ended on this side (a failure, the server's word): the peer's connection goes too,
    // the listening socket stays.
    if (link)
        link->Close();
    LinkEnded();
}

void TfrmTalk::csTalkRelayDisconnect(TCustomWinSocket *socket)
{
    if (socket && socket != TalkSocket) {
        if (FindLink(*socket)) {
            DropLink(*socket, false);
            CheckPathsLeft();
        }
        return;
    }
    EndTalkOfRole();
}

void TfrmTalk::LinkEnded()
{
    m_peerWait.Kill();
    // A talk that ended leaves no way to it open.
    CloseLinks();
    Session.path = TalkSession::Path::None;
    m_ui->lblReason->clear();
    m_pendingLines.clear();
    m_pendingBytes = 0;
    EnableTalkMenu();
    m_form.ArmTimer(true);
    ShowRefusalPage();
}

void TfrmTalk::ShowRefusalPage()
{
    m_ui->Label8->setText(ToQString(Session.Peer.Name));
    SetPage(Page::Denial);
    EnableTalkMenu();
}

void TfrmTalk::ShowRefusal()
{
    // The request is answered: a connection that comes now is not the one asked for.
    m_peerWait.Kill();
    CloseLinks();
    m_ui->lblReason->clear();
    m_ui->Label8->setText(ToQString(Session.Peer.Name));
    SetPage(Page::Denial);
    ShowWindow();
}

void TfrmTalk::ClearPeer()
{
    Session.Clear();
    TalkSocket = nullptr;
}

void TfrmTalk::csTalkSocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode)
{
    errorCode = 0;
    // A sealed talk's way that failed before it took the talk: the talk goes on by another.
    if (Session.Sealed() && &socket != TalkSocket &&
        (FindLink(socket) || &socket == &csTalkClient.Socket() || &socket == &csTalkRelay.Socket())) {
        const bool direct = &socket == &csTalkClient.Socket();
        qCInfo(lcTalk).noquote() << (direct ? "no direct link to" : "no join through the family server for the talk with")
                                 << ToQString(Session.Peer.Name) << "-" << ToQString(socket.ErrorText());
        if (FindLink(socket))
            DropLink(socket, true);
        if (direct) {
            m_directFailed = true;
            ScheduleRelayJoin();
        }
        CheckPathsLeft();
        return;
    }
    // Only a failure of this talk's own link ends it, never one of a connection turned away.
    const bool ours = &socket == TalkSocket || &socket == &csTalkClient.Socket() ||
                      (errorEvent == TErrorEvent::eeAccept && AwaitingPeer());
    if (!ours)
        return;
    switch (errorEvent) {
    case TErrorEvent::eeSend:
    case TErrorEvent::eeReceive: TalkFailed(Sjis("会話相手との通信に失敗しました。")); break;
    case TErrorEvent::eeConnect:
    case TErrorEvent::eeAccept:
        // A server that joins no talks leaves no other way than the direct one.
        TalkFailed(Sjis("会話相手に接続できませんでした。"),
                   Session.RelayTalks ? std::nullopt : std::optional(TalkSession::Failure::NoLink));
        break;
    case TErrorEvent::eeGeneral:
    case TErrorEvent::eeDisconnect: break;
    }
}

void TfrmTalk::TalkFailed(const std::string &text, std::optional<TalkSession::Failure> why, const std::string &detail)
{
    // Everything is done before the box: its loop may begin another talk, which nothing
    // after it may end, and the peer hears of the failure now, not when the box is closed.
    const std::uint32_t peer = Session.Peer.ID;
    // One line says what and why.
    if (why)
        qCWarning(lcTalk).noquote() << "the talk with" << ToQString(Session.Peer.Name) << "failed -"
                                    << ToQString(TalkSession::FailureText(*why))
                                    << (detail.empty() ? QString() : "(" + QString::fromStdString(detail) + ")");
    EndTalkOfRole();
    m_ui->lblReason->setText(why ? ToQString(TalkSession::FailureText(*why)) : QString());
    m_form.SendToFamily("#TFAILED#", WriteMemberID(peer));
    MessageBox::Show(text, Caption(), MessageBox::Icon::Error);
}

void TfrmTalk::EndTalkOfRole()
{
    if (IsListener())
        ssTalkServClientDisconnect(nullptr);
    else
        csTalkClientDisconnect(nullptr);
}
