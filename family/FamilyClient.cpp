// SPDX-License-Identifier: MIT
// The main form's family client: the connection to the family server, the family menu
// entries, and what the form does with each message the server sends.

#include "family/FamilyClient.h"

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "talk/untTalk.h"
#include "web/HostPort.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace {

/// Longer than any frame a family server sends: an unfinished frame past it ends the connection.
constexpr std::size_t maxUnfinishedFrame = 1 << 20;
/// How long the frames of one read are handed over before the event loop turns.
constexpr auto dispatchSlice = std::chrono::milliseconds(20);
constexpr int retryTimerId = 2;
constexpr int connectTimerId = 3;

/// Why a connection could not be made, in words.
std::string connectFailure(int code, const std::string &systemText)
{
    switch (code) {
    case WinSockError::ConnectionRefused: return Sjis("サーバーが接続を受け付けませんでした");
    case WinSockError::HostNotFound: return Sjis("サーバーの名前が見つかりません");
    case WinSockError::TimedOut: return Sjis("サーバーから応答がありません");
    case WinSockError::NetworkDown: return Sjis("ネットワークにつながっていません");
    default: break;
    }
    return (systemText.empty() ? Sjis("エラー") : systemText) + " (" + std::to_string(code) + ")";
}

std::runtime_error notANumber(std::string_view text)
{
    return std::runtime_error("'" + std::string(text) + Sjis("' は有効な整数値ではありません"));
}

/// The fields of a record from the server, at least count of them.
std::vector<std::string> recordFields(std::string_view tag, std::string_view payload, std::size_t count)
{
    auto fields = SplitFields(payload);
    if (fields.size() < count)
        throw std::runtime_error(Sjis("ふぁみりーから届いた ") + std::string(tag) + Sjis(" の項目が足りません"));
    return fields;
}

std::uint32_t memberID(std::string_view text)
{
    const auto id = ReadMemberID(text);
    if (!id)
        throw notANumber(text);
    return *id;
}

} // namespace

void SendFamilyMessage(TClientSocket &connection, std::string_view tag, std::string_view payload)
{
    connection.Socket().SendText(FamilyFrame(tag, payload));
}

void TForm1::SendToFamily(std::string_view tag, std::string_view payload)
{
    SendFamilyMessage(csTiko, tag, payload);
}

void TForm1::SetupFamilyClient()
{
    csTiko.OnConnect = [this](TCustomWinSocket &socket) { csTikoConnect(socket); };
    csTiko.OnDisconnect = [this](TCustomWinSocket &socket) { csTikoDisconnect(socket); };
    csTiko.OnRead = [this](TCustomWinSocket &socket) { csTikoRead(socket); };
    csTiko.OnError = [this](TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) {
        csTikoError(socket, errorEvent, errorCode);
    };
    // A name that cannot be looked up is a connection that cannot be made, in a balloon.
    csTiko.OnLookupError = csTiko.OnError;
    tmFamilyRetry.OnTimer = [this](int) { FamilyRetryTick(); };
    tmFamilyConnect.OnTimer = [this](int) { FamilyConnectTimeout(); };
    miFam0->OnClick = [this] { miFam0Click(); };
    miFam1->OnClick = [this] { miFam1Click(); };
    SendFamilySettings = [this] {
        if (!csTiko.Socket().Connected())
            return;
        SendFamilyMessage(csTiko, "#DSPNAME#", DisplayName);
        SendFamilyMessage(csTiko, "#COMMENT#", Comment);
    };
}

void TForm1::SetFamilyMenu(bool connected)
{
    // While a retry waits the person is still in the family: the entry lets them leave it.
    const bool reconnecting = !connected && FamilyRules.InFamily();
    miFam0->SetCaption(connected || reconnecting ? Sjis("ふぁみりーと切断(&D)") : Sjis("ふぁみりーと接続(&C)"));
    miFam1->SetEnabled(connected);
    // A talk that stands or is being made keeps its page: the entry follows the talk too.
    // A talk window not made yet is a hidden one that is not busy.
    miFam2->SetEnabled(connected && !(frmTalk && (frmTalk->isVisible() || frmTalk->Busy())));
    TrayIcon.SetHint(reconnecting                  ? Sjis("TIKO!ｷﾛﾙ(ふぁみりーに再接続しています)")
                     : connected && csTiko.Tls() ? Sjis("TIKO!ｷﾛﾙ(ふぁみりー: 暗号化)")
                                                 : Sjis("TIKO!ｷﾛﾙ"));
}

std::string TForm1::FamilyServerName() const
{
    return Authority(FamilyServer.host, FamilyServer.port);
}

void TForm1::PrepareFamilyConnection(TClientSocket &socket) const
{
    socket.SetHost(FamilyServer.host);
    socket.SetPort(FamilyServer.port);
    socket.SetTls(FamilyServer.tls);
    socket.SetTrustedCertificates(FamilyServer.tls ? FamilyCertPath(FamilyCert) : std::string());
    socket.Socket().SetKeepAlive(FamilyKeepAlive);
}

void TForm1::miFam0Click()
{
    if (csTiko.Socket().Connected() || FamilyRules.InFamily()) {
        // The person leaves the family: no attempt follows, and none at the next start.
        FamilyAuto = false;
        FamilyDo(FamilyRules.Leave());
        return;
    }
    if (!DisplayName.empty()) {
        // The menu changes when the socket reports the outcome, not now.
        FamilyDo(FamilyRules.Join(false));
        return;
    }
    ShowMainBalloon(Sjis("FAMILY！"), Sjis("表示名を設定してヽ(ﾟ∠ﾟ )ﾉ ｸﾚﾖ!"), 2);
}

void TForm1::OpenFamily()
{
    if (csTiko.Active())
        return;
    PrepareFamilyConnection(csTiko);
    tmFamilyConnect.Set(connectTimerId, FamilyLink::ConnectTimeoutMs);
    csTiko.Open();
}

void TForm1::FamilyDo(const FamilyLinkAnswer &answer, const std::string &reason)
{
    using Tell = FamilyLinkAnswer::Tell;
    if (answer.stop || answer.close || answer.connectInMs) {
        tmFamilyRetry.Kill();
        tmFamilyConnect.Kill();
    }
    if (answer.close)
        csTiko.Close();
    const QString server = ToQString(FamilyServerName());
    switch (answer.tell) {
    case Tell::Nothing: break;
    case Tell::Joined:
        tmFamilyConnect.Kill();
        // In the family from now on: the next start connects too.
        FamilyAuto = true;
        break;
    case Tell::Lost:
        qCWarning(lcFamily).noquote() << "connection to" << server << "lost; trying again in" << *answer.connectInMs / 1000.0 << "s";
        ShowBalloon("FAMILY!", Sjis("ふぁみりーとの接続が切れました (") + FamilyServerName() + Sjis(")。また接続してみます。"), 2);
        break;
    case Tell::Retrying:
        qCInfo(lcFamily).noquote() << "cannot connect to" << server << "-" << ToQString(reason) << "- trying again in"
                                   << *answer.connectInMs / 1000.0 << "s";
        break;
    case Tell::Failed:
        qCWarning(lcFamily).noquote() << "cannot connect to" << server << "-" << ToQString(reason);
        ShowFamilyError(reason);
        break;
    case Tell::Certificate:
        qCWarning(lcFamily).noquote() << "cannot check the certificate of" << server << "-" << ToQString(reason)
                                      << "- not trying again";
        ShowMainBalloon(Sjis("ERROR！"), Sjis("証明書を確かめられません (") + FamilyServerName() + "): " + reason, 3);
        break;
    case Tell::TurnedAway:
        qCWarning(lcFamily).noquote() << "turned away by" << server << "- not trying again";
        break;
    case Tell::NoName:
        qCWarning(lcFamily).noquote() << "no display name: not connecting to" << server << "again";
        break;
    }
    if (answer.connectInMs) {
        if (*answer.connectInMs == 0) {
            OpenFamily();
        } else {
            tmFamilyRetry.Set(retryTimerId, *answer.connectInMs);
            // A wait is cut short when the network comes back or the machine wakes.
            if (!FamilyNetwork) {
                FamilyNetwork = std::make_unique<NetworkWatch>();
                FamilyNetwork->OnBack = [this] { FamilyNetworkBack(); };
            }
        }
    }
    SetFamilyMenu(csTiko.Socket().Connected());
}

void TForm1::FamilyRetryTick()
{
    tmFamilyRetry.Kill();
    if (FamilyRules.Waiting() && !DisplayName.empty())
        qCInfo(lcFamily).noquote() << "connecting to" << ToQString(FamilyServerName()) << "again";
    FamilyDo(FamilyRules.RetryDue(!DisplayName.empty()));
}

void TForm1::FamilyNetworkBack()
{
    if (FamilyRules.Waiting())
        FamilyRetryTick();
}

void TForm1::FamilyConnectTimeout()
{
    tmFamilyConnect.Kill();
    if (FamilyRules.Attempting())
        FamilyDo(FamilyRules.GiveUp(FamilyClock()), connectFailure(WinSockError::TimedOut, {}));
}

void TForm1::miFam1Click()
{
    RequestComment();
}

void TForm1::RequestComment()
{
    SendFamilyMessage(csTiko, "#GETCMNT#");
}

void TForm1::csTikoConnect(TCustomWinSocket &)
{
    // A frame the last connection left unfinished can never be completed: kept, it would
    // swallow this connection's greeting.
    FamilyBuffer = FamilyFrameBuffer();
    FamilyRules.Opened();
    // Each server says anew what it offers.
    if (frmTalk)
        frmTalk->Session.RelayTalks = false;
    // Nothing is sent yet: the server greets first with its version.
    const bool encrypted = csTiko.Tls();
    qCInfo(lcFamily).noquote() << "connected to" << ToQString(FamilyServerName())
                               << (encrypted ? "(encrypted, TLS)" : "(not encrypted)");
    ShowBalloon("FAMILY!", Sjis("接続に成功しました ( ´ー`)ﾌｩｰ．．．") + (encrypted ? Sjis("\r\n(暗号化されています)") : std::string()), 1);
    SetFamilyMenu(true);
}

void TForm1::csTikoDisconnect(TCustomWinSocket &)
{
    // FamilyID keeps its value.
    FamilyDo(FamilyRules.Lost(FamilyClock()), Sjis("サーバーが接続を閉じました"));
}

void TForm1::csTikoRead(TCustomWinSocket &)
{
    ReadFamilyFrames();
}

void TForm1::ReadFamilyFrames()
{
    const auto until = std::chrono::steady_clock::now() + dispatchSlice;
    for (;;) {
        // While a backlog of frames is worked off, new bytes wait in the socket, whose own
        // buffer is bounded: then the sender waits too.
        const bool backlog = FamilyBuffer.Pending().size() > maxUnfinishedFrame;
        if (!backlog)
            FamilyBuffer.Append(csTiko.Socket().ReceiveText());
        // A dispatch may open a modal box whose nested loop runs this again; the buffer
        // keeps every position in itself, so no frame is lost or handled twice. A frame
        // that cannot be handled is reported, and the frames behind it still are.
        while (FamilyBuffer.Extract([this](std::string_view tag, std::string_view payload) {
            Application::Guarded([&] { DispatchFamilyMessage(tag, payload); });
        }, 1)) {
            if (std::chrono::steady_clock::now() >= until) {
                // Clicks, timers and the desktop get their turn between the frames of a burst.
                if (!std::exchange(FamilyReadQueued, true))
                    QMetaObject::invokeMethod(this, [this] {
                        Application::Deliver(this, [this] {
                            FamilyReadQueued = false;
                            ReadFamilyFrames();
                        });
                    }, Qt::QueuedConnection);
                return;
            }
        }
        // Every complete frame is handed over. Bytes held back in the socket come now,
        // unless what is left is already an unfinished frame past the limit.
        if (!backlog || FamilyBuffer.Pending().size() > maxUnfinishedFrame)
            break;
    }
    if (FamilyBuffer.Pending().size() > maxUnfinishedFrame) {
        // No family message is this long: a broken or hostile server, let go of. In the
        // family, the loss is told and the next attempt scheduled like any other.
        FamilyBuffer = FamilyFrameBuffer();
        FamilyDo(FamilyRules.GiveUp(FamilyClock()), Sjis("長すぎるメッセージが届きました"));
    }
}

void TForm1::csTikoError(TCustomWinSocket &, TErrorEvent errorEvent, int &errorCode)
{
    // Only a connection that could not be made is reported; a send, receive or disconnect
    // error that ends the connection shows as its disconnection.
    if (errorEvent == TErrorEvent::eeGeneral || errorEvent == TErrorEvent::eeConnect ||
        errorEvent == TErrorEvent::eeAccept) {
        const TCustomWinSocket &socket = csTiko.Socket();
        if (socket.CertificateRefused())
            FamilyDo(FamilyRules.CertificateRefused(), socket.ErrorText());
        else
            FamilyDo(FamilyRules.ConnectFailed(), connectFailure(errorCode, socket.ErrorText()));
        SetFamilyMenu(false);
    }
    errorCode = 0;
}

void TForm1::ShowFamilyError(const std::string &reason)
{
    ShowMainBalloon(Sjis("ERROR！"), Sjis("ふぁみりーに接続できませんでしたΣ(´ⅴ｀lll)\r\n") + FamilyServerName() + ": " + reason, 3);
}

void TForm1::DispatchFamilyMessage(std::string_view tag, std::string_view payload)
{
    // "#TLKACPT#" needs nothing, like every tag the client does not know.
    if (tag == "#VERSION#") {
        const auto version = ReadProtocolVersion(payload);
        if (!version)
            throw notANumber(payload);
        if (*version > kFamilyProtocolVersion) {
            // Every attempt would be refused the same way, until this program is updated.
            qCWarning(lcFamily).noquote() << ToQString(FamilyServerName()) << "speaks protocol version" << *version
                                          << "- this program speaks" << kFamilyProtocolVersion;
            ShowBalloon("FAMILY!", Sjis("ふぁみりーのバージョンが違います。更新してください。Σ(´ⅴ｀lll)"), 2);
            FamilyDo(FamilyRules.VersionTooNew());
            return;
        }
        SendFamilyMessage(csTiko, "#DSPNAME#", DisplayName);
        SendFamilyMessage(csTiko, "#COMMENT#", Comment);
        SendFamilyMessage(csTiko, "#SETHASH#", IdentityHash);
        // What this side knows beyond the original frames; a server that knows it says so.
        SendFamilyMessage(csTiko, "#ABILITY#", kTalkRelayAbility);
        // A talk that went on while the family connection was away still stands: a server
        // that has forgotten it would offer this member to others.
        if (frmTalk && frmTalk->Session.Talking())
            SendFamilyMessage(csTiko, "#TLKFLAG#", "1");
        FamilyDo(FamilyRules.Greeted(FamilyClock()));
    } else if (tag == "#MESSAGE#") {
        FamilyRules.SpokeFirst();
        ShowBalloon("FAMILY!", std::string(payload), 1);
    } else if (tag == "#IDENTIF#") {
        FamilyID = memberID(payload);
    } else if (tag == "#COMMENT#") {
        const auto fields = recordFields(tag, payload, 2);
        ShowMainBalloon(fields[0] + Sjis(" のコメント"), fields[1], 1);
    } else {
        DispatchTalkMessage(tag, payload);
    }
}

void TForm1::DispatchTalkMessage(std::string_view tag, std::string_view payload)
{
    TfrmTalk &talk = TalkWindow();
    TKiroruFamilyInfo &peer = talk.Session.Peer;
    if (tag == "#ABILITY#") {
        talk.Session.RelayTalks = TalkSession::RelayOffersTalks(payload);
    } else if (tag == "#REQFMLY#") {
        // An answer that comes late, once a talk stands or is under way, would put
        // another member in the place of the one talking.
        if (talk.Busy())
            return;
        if (payload == "not found") {
            talk.ClearPeer();
            MessageBox::Show(Sjis("会話可能な相手が見つかりませんでした。"), Sjis("(((( ;ﾟдﾟ)))ｱﾜﾜﾜﾜ"),
                             MessageBox::Icon::Exclamation);
            // An offer or a talk that came while the box was open stays.
            if (peer.ID == 0 && !talk.Busy())
                talk.ShowOffer({}, {}, false);
            return;
        }
        const auto fields = recordFields(tag, payload, 4);
        peer.Name = fields[0];
        peer.Comment = fields[1];
        peer.ID = memberID(fields[2]);
        peer.Info = fields[3];
        talk.ShowOffer(peer.Name, peer.Comment, true);
    } else if (tag == "#LETSTLK#" || (tag == "#TALKASK#" && talk.Session.RelayTalks)) {
        // Asked for a talk: the plain one, or a sealed one with the asker's key and this
        // side's ticket for the relay.
        const bool sealed = tag == "#TALKASK#";
        const auto fields = recordFields(tag, payload, sealed ? 7 : 5);
        if (talk.Busy()) {
            // One talk at a time: the asker hears at once that this one cannot be had,
            // and the talk under way keeps its peer.
            SendFamilyMessage(csTiko, "#TFAILED#", WriteMemberID(memberID(fields[2])));
            return;
        }
        peer.Name = fields[0];
        peer.Comment = fields[1];
        peer.ID = memberID(fields[2]);
        peer.Info = fields[3];
        peer.Address = fields[4];
        if (sealed)
            talk.TalkAsked(fields[5], fields[6]);
        else
            talk.ConnectToPeer();
    } else if (tag == "#TALKACK#" && talk.Session.RelayTalks) {
        const auto fields = recordFields(tag, payload, 2);
        talk.TalkAcknowledged(memberID(fields[0]), fields[1], fields.size() > 2 ? fields[2] : std::string());
    } else if (tag == "#TALKERR#" && talk.Session.RelayTalks) {
        const auto fields = SplitFields(payload);
        const std::string reason = fields.empty() ? std::string() : fields.back();
        const auto id = fields.size() >= 2 ? ReadMemberID(fields[0]) : std::nullopt;
        talk.TalkRelayError(id.value_or(0), reason);
    } else if (tag == "#TLKDNAL#") {
        // A refusal answers a request under way; a talk that stands goes on.
        if (!talk.AwaitingPeer())
            return;
        TrayIcon2.SetVisible(false);
        talk.ShowRefusal();
    } else if (tag == "#TFAILED#") {
        // The server names the member whose link failed. A failure reported late, after
        // this side has gone on to another member or to nothing, is not this talk's.
        const auto failed = ReadMemberID(payload);
        if (!failed || *failed != peer.ID || !talk.Busy())
            return;
        const bool wasConnecting = talk.CurrentPage() == TfrmTalk::Page::Connecting;
        talk.EndTalkOfRole();
        talk.show();
        MessageBox::Show(wasConnecting ? Sjis("会話相手に接続できませんでした。") : Sjis("会話相手にソケットエラーが発生しました。"),
                         Sjis("TIKO!ｷﾛﾙ"), MessageBox::Icon::Error);
    }
}
