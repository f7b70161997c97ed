// SPDX-License-Identifier: MIT
// The main form's family client, spoken to over real sockets: by a server the test
// scripts byte for byte, and by the relay server kiroru-familyd.
#include "app/IniProfile.h"
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Text.h"
#include "tests/support/FamilyServers.h"
#include "tests/support/TestSupport.h"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

// One line to each section leaves no choice of text, so the balloon a form shows while it is
// constructed is known: it is "TIKO！|h1|1" in the tests whose recorder exists before the form.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

// The length is passed along because a frame starts with a zero byte. Built from a plain char
// pointer, the array would end before its first byte, and two different frames would compare
// equal.
QByteArray B(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

/// A frame as the wire carries it, from a UTF-8 payload.
QByteArray frame(const char *tag, std::string_view utf8Payload = {})
{
    // On the wire a frame is a 0x00 byte, the tag with its # signs, the payload and a 0x01 byte.
    // frame("#GETCMNT#") is therefore 1 + 9 + 1 = 11 bytes, and a payload begins at index 10 for
    // the nine-character tags.
    return B(FamilyFrame(tag, sj(utf8Payload)));
}

// The last field is the icon as a number. In the texts expected below, 1 goes with ordinary news,
// 2 with things to notice such as a lost link, and 3 with failed connections.
QString describe(const Balloon &balloon)
{
    return balloon.title + '|' + balloon.text + '|' + QString::number(balloon.iconKind);
}

/// The balloons shown on the form's main icon, as "title|text|icon".
QStringList mainBalloons(const BalloonRecorder &balloons, const TForm1 &form)
{
    // The recorder holds the balloons of every icon in the process. Comparing the owner's address
    // tells two forms apart when both are alive, as in the relay test. A test that must also rule
    // out balloons from other icons checks shown.size() as well.
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        if (balloon.owner == &form.TrayIcon)
            shown << describe(balloon);
    return shown;
}

// This comes as soon as the socket connects, before the server has sent anything. Tests whose
// server never greets therefore still expect it.
const QString connectedBalloon = QStringLiteral("FAMILY!|接続に成功しました ( ´ー`)ﾌｩｰ．．．|1");

// The form must be disconnected when this is called, because the same menu entry ends a connection
// that is up. True means only that the client's socket has connected. The server may not have
// accepted yet and no greeting has been exchanged, so callers that script the server wait for
// Accepted() next.
bool connectTo(TForm1 &form, int port)
{
    // The port is replaced after the form has read its settings, and the host stays as it was:
    // "localhost" with the file that init() writes.
    form.FamilyServer.port = port;
    form.miFam0->Click();
    return QTest::qWaitFor([&] { return form.csTiko.Socket().Connected(); }, kWait);
}

/// Confirms the settings dialog with a new display name and comment.
void confirmSettings(TForm1 &form, const char *name, const char *comment)
{
    // The form has to be visible for the simulated click to reach the button. The widgets are
    // looked up by object name, and findChild() gives null for a name that no longer exists, so
    // renaming one in the form breaks this helper at run time and not at compile time.
    form.show();
    form.findChild<QLineEdit *>("edtDispName")->setText(QString::fromUtf8(name));
    form.findChild<QLineEdit *>("edtComment")->setText(QString::fromUtf8(comment));
    QTest::mouseClick(form.findChild<QPushButton *>("Button1"), Qt::LeftButton);
}

const QString reconnectingHint = QStringLiteral("TIKO!ｷﾛﾙ(ふぁみりーに再接続しています)");
const QString idleHint = QStringLiteral("TIKO!ｷﾛﾙ");

// Caption and the enabled state of the two other entries in one string, so that a single
// comparison shows all three. A form that is connected gives "ふぁみりーと切断(&D)|1|1".
QString menuOf(TForm1 &form)
{
    return ToQString(form.miFam0->Caption()) + '|' + QString::number(form.miFam1->Enabled()) + '|' +
           QString::number(form.miFam2->Enabled());
}
const QString disconnectedMenu = QStringLiteral("ふぁみりーと接続(&C)|0|0");
// Between the two other states: the entry already offers to disconnect, since a click now ends the
// retrying, but the entries that need a live link stay off.
const QString reconnectingMenu = QStringLiteral("ふぁみりーと切断(&D)|0|0");

// The host is fixed in the text, so this fits only forms whose server is named "localhost". Port
// 5000 would give "(localhost:5000)".
QString lostBalloon(int port)
{
    return QStringLiteral("FAMILY!|ふぁみりーとの接続が切れました (localhost:%1)。また接続してみます。|2").arg(port);
}

/// A server that greets every connection as it accepts it, and closes it at once after
/// when crashing is set: a relay in a crash loop.
void greetEveryone(ScriptedServer &server, bool crashing)
{
    // The flag is captured by value because the handler outlives this call. Setting OnAccepted
    // again replaces the behaviour for the connections that follow, which lets a test turn a
    // crashing server into a steady one halfway through.
    server.OnAccepted = [crashing](QTcpSocket &peer) {
        peer.write(frame("#VERSION#", "1"));
        peer.flush();
        // disconnectFromHost() lets data already written go out before it closes, so the client
        // still gets the whole version frame and counts as greeted before it sees the loss.
        if (crashing)
            peer.disconnectFromHost();
    };
}

/// The family's log lines of warning level while it lives.
class FamilyLog
{
public:
    // Qt takes a plain function as message handler, so the handler reaches the list through a
    // static pointer. Only one FamilyLog may live at a time: a second one would take over the
    // pointer and clear it when it goes.
    FamilyLog() { s_lines = &lines; m_previous = qInstallMessageHandler(record); }
    ~FamilyLog()
    {
        // The handler that was installed before is put back first, and only then is the list let
        // go of, so messages that follow take their usual way again.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines;

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Messages that don't match are dropped and not passed on to the previous handler, so
        // other Qt output is missing from the test log while an instance lives. The pointer check
        // covers a message that comes when no list is set.
        if (s_lines && type == QtWarningMsg && QByteArrayView(context.category) == "kiroru.family")
            *s_lines << message;
    }
    static inline QStringList *s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};

/// A family that has been joined and whose link has just been lost: a retry waits.
bool lostAfterJoining(TForm1 &form, ScriptedServer &server)
{
    greetEveryone(server, false);
    // Counting from what the server has seen so far makes the helper usable with a server that has
    // already had connections: with 0 before, it waits for the first.
    const std::size_t before = server.Connections();
    form.FamilyServer.port = server.Port();
    form.miFam0->Click();
    // FamilyAuto turns true only once the member has joined. Closing before that would be no loss
    // to the client: a server that ends an ungreeted connection just sends the menu back, as
    // menuFollowsTheConnection() shows, and no retry would start.
    if (!server.Accepted(before + 1) || !QTest::qWaitFor([&] { return form.FamilyAuto; }, kWait))
        return false;
    // The server's side has to close. A click on the menu would mean that the person leaves, and
    // that ends the retrying.
    server.Peer().disconnectFromHost();
    return QTest::qWaitFor([&] { return form.tmFamilyRetry.Active(); }, kWait);
}

/// A listening port whose queue is full: a connect to it is never answered.
class SilentPort
{
public:
    SilentPort()
    {
        // A raw socket is used because QTcpServer takes connections off the queue by itself while
        // the event loop runs, and the queue here has to stay full.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port 0 in the address lets the system choose a free one, and getsockname() then tells
        // which. If a step fails, m_port stays 0, which the test using this class checks before it
        // goes on.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The one place of the queue, taken and never accepted.
        m_filler.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_port));
        // Waiting here guarantees that the place in the queue is taken before the port is given to
        // anyone. Without it the form's connect could get there first and be answered.
        m_filler.waitForConnected(kWait);
    }
    ~SilentPort() { ::close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    QTcpSocket m_filler;
};

} // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each data row,
// so every row starts with its own directory and an empty list of boxes. A slot ending in _data
// supplies the rows for the slot of the same name without that ending.
class TestFamilyClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void menuFollowsTheConnection();
    void emptyNameOpensNoConnection();
    void refusedConnectionReportedOnce();
    void errorKinds_data();
    void errorKinds();
    void greetingAnswersTheVersion_data();
    void greetingAnswersTheVersion();
    void settingsSentOnlyWhileConnected();
    void idleTickAsksForCommentsWhileConnected();
    void serverMessages_data();
    void serverMessages();
    void malformedMessages_data();
    void malformedMessages();
    void frameSplitOverReads();
    void newConnectionDropsAnOldUnfinishedFrame();
    void readsDuringTheErrorBox();
    void framesBehindAMalformedOneAreHandled();
    void oneErrorReportAtATime();
    void frameLengthBound_data();
    void frameLengthBound();
    void burstOfMessages();
    void membersHearEachOtherThroughTheRelay();
    void familyHostNamesTheRelayAndItsPort();
    void familyHostNamesAnIPv6Server();
    void lossToldAndRetriedOnSchedule();
    void retriesStop_data();
    void retriesStop();
    void unansweredConnectGivenUp_data();
    void unansweredConnectGivenUp();
    void networkBackTriesAtOnce();
    void lostRelayComesBack();
    void familyAutoAcrossARestart();
    void serverChangedInTheDialog_data();
    void serverChangedInTheDialog();

private:
    // Holds Msg.txt and setting.ini. It has to outlive the forms of a test, since
    // familyAutoAcrossARestart() reads the settings back after a form has gone.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Collects message boxes instead of showing them. Most tests end by checking that it is empty,
    // which rules out a general error report along the way.
    std::unique_ptr<BoxRecorder> m_boxes;
};

void TestFamilyClient::init()
{
    // The files have to be in place before a form is constructed, because the form takes its
    // settings then. Tests that need other settings overwrite setting.ini first and create the
    // form after.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    // A member who has named itself before, with the family on this machine.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"),
                           "[tiko]\r\nDisplayName=" + sj("きろる") + "\r\nComment=" + sj("よろしく") + "\r\nlocal=1\r\n"));
    // This is state of the whole process and not of one form: each form made after this line uses
    // the new directory, until the next init() sets another.
    Application::SetExeDir(m_dir->path().toStdString());
    m_boxes = std::make_unique<BoxRecorder>();
}

void TestFamilyClient::cleanup()
{
    m_boxes.reset();
    m_dir.reset();
}

void TestFamilyClient::menuFollowsTheConnection()
{
    ScriptedServer server;
    TForm1 form(1);
    // Made after the form, so the balloon shown during construction isn't recorded and the list
    // starts with what the connection does. Where a test declares the recorder first, it has to
    // expect or clear that balloon.
    BalloonRecorder balloons;
    const auto menu = [&] {
        return ToQString(form.miFam0->Caption()) + '|' + QString::number(form.miFam1->Enabled()) + '|' +
               QString::number(form.miFam2->Enabled());
    };
    const QString disconnected = QStringLiteral("ふぁみりーと接続(&C)|0|0");
    QCOMPARE(menu(), disconnected);
    QCOMPARE(QString::fromStdString(form.FamilyServer.host), QStringLiteral("localhost"));

    form.FamilyServer.port = server.Port();
    form.miFam0->Click();
    // Active() is true from the moment the attempt starts, while Connected() waits for the socket.
    // The menu follows the second, which is what the next check relies on.
    QVERIFY(form.csTiko.Active());
    QCOMPARE(menu(), disconnected); // still offering to connect while the attempt is pending
    QTRY_VERIFY(form.csTiko.Socket().Connected());
    // The talk entry is on: the talk window is made when it is chosen.
    QCOMPARE(menu(), QStringLiteral("ふぁみりーと切断(&D)|1|1"));
    QCOMPARE(mainBalloons(balloons, form), QStringList{connectedBalloon});
    QVERIFY(server.Accepted());

    form.miFam1->Click();
    QVERIFY(server.HasReceived(11));
    // The length is given because the text starts with a zero byte: 1 + 9 + 1 = 11.
    QCOMPARE(server.Received(), QByteArray("\x00#GETCMNT#\x01", 11));

    // The server ends the connection: the menu goes back, without a balloon.
    server.Peer().disconnectFromHost();
    // This server never sent a version, so the member had not joined. That is why the end is quiet
    // here, with no loss told and no retry waiting, unlike in lossToldAndRetriedOnSchedule().
    QTRY_COMPARE(menu(), disconnected);
    QCOMPARE(balloons.shown.size(), 1u);
    form.miFam1->Click(); // disabled: nothing is sent
    QVERIFY(!form.csTiko.Active());

    // This side ends it.
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted(2));
    form.miFam0->Click();
    QCOMPARE(menu(), disconnected);
    QVERIFY(server.ClosedByClient());
    // Received() covers the newest connection only. The 11 bytes of the first one are no longer in
    // it, so empty means that connecting and leaving without a greeting sends nothing.
    QVERIFY(server.Received().isEmpty());
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::emptyNameOpensNoConnection()
{
    ScriptedServer server;
    TForm1 form(1);
    BalloonRecorder balloons;
    // Cleared on the form and not in the file, so the form is otherwise set up as in the other
    // tests.
    form.DisplayName.clear();
    form.FamilyServer.port = server.Port();
    form.miFam0->Click();
    QVERIFY(!form.csTiko.Active());
    QCOMPARE(mainBalloons(balloons, form), QStringList{QStringLiteral("FAMILY！|表示名を設定してヽ(ﾟ∠ﾟ )ﾉ ｸﾚﾖ!|2")});
    QCOMPARE(ToQString(form.miFam0->Caption()), QStringLiteral("ふぁみりーと接続(&C)"));
    // The event loop gets time to carry out an attempt that was started by mistake. Without the
    // wait the count would be 0 whether or not one was under way.
    QTest::qWait(100);
    QCOMPARE(server.Connections(), 0u);
}

void TestFamilyClient::refusedConnectionReportedOnce()
{
    const RefusingPort refusing;
    TForm1 form(1);
    BalloonRecorder balloons;
    form.FamilyServer.port = refusing.Port();
    form.miFam0->Click();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    // The server and the reason come after the words it has always said.
    QCOMPARE(mainBalloons(balloons, form),
             QStringList{QStringLiteral("ERROR！|ふぁみりーに接続できませんでしたΣ(´ⅴ｀lll)\r\nlocalhost:%1: "
                                        "サーバーが接続を受け付けませんでした|3").arg(refusing.Port())});
    // Time for a second report, if the failure were to reach the form by more than one way.
    QTest::qWait(200);
    QCOMPARE(balloons.shown.size(), 1u);
    QVERIFY(m_boxes->boxes.empty()); // the error was handled: no general report
    QVERIFY(!form.csTiko.Active());
    QCOMPARE(ToQString(form.miFam0->Caption()), QStringLiteral("ふぁみりーと接続(&C)"));
    QVERIFY(!form.miFam1->Enabled());
}

void TestFamilyClient::errorKinds_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("reported");
    QTest::newRow("general") << int(TErrorEvent::eeGeneral) << true;
    QTest::newRow("connect") << int(TErrorEvent::eeConnect) << true;
    QTest::newRow("accept") << int(TErrorEvent::eeAccept) << true;
    QTest::newRow("send") << int(TErrorEvent::eeSend) << false;
    QTest::newRow("receive") << int(TErrorEvent::eeReceive) << false;
    QTest::newRow("disconnect") << int(TErrorEvent::eeDisconnect) << false;
}

void TestFamilyClient::errorKinds()
{
    QFETCH(int, kind);
    QFETCH(bool, reported);
    ScriptedServer server;
    TForm1 form(1);
    // The recorder comes after this, so the balloon for the connection isn't counted and the sizes
    // below are 0 or 1.
    QVERIFY(connectTo(form, server.Port()));
    BalloonRecorder balloons;
    int code = 10053;
    // The handler is called directly with the socket still connected, so no real failure of each
    // kind has to be provoked. The code goes in by reference, and coming back as 0 marks the error
    // as handled. It starts at another value so that the change can be seen.
    form.csTiko.OnError(form.csTiko.Socket(), static_cast<TErrorEvent>(kind), code);
    QCOMPARE(code, 0);
    QCOMPARE(balloons.shown.size(), reported ? 1u : 0u);
    // A connection that could not be made leaves the menu disconnected; any other error
    // changes nothing until the connection actually ends.
    QCOMPARE(form.miFam1->Enabled(), !reported);
}

void TestFamilyClient::greetingAnswersTheVersion_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("accepted");
    // The rule is that a version no greater than 1 is accepted. The rows take both sides of that
    // edge, 1 and 2, and the two ends: 0, and 2147483647 as the largest value that still parses.
    // One more than that is a malformed frame, covered in malformedMessages_data().
    QTest::newRow("1, this side's") << QByteArray("1") << true;
    QTest::newRow("0, older") << QByteArray("0") << true;
    QTest::newRow("2, newer") << QByteArray("2") << false;
    QTest::newRow("largest 32-bit") << QByteArray("2147483647") << false;
}

void TestFamilyClient::greetingAnswersTheVersion()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, accepted);
    ScriptedServer server;
    TForm1 form(1);
    BalloonRecorder balloons;
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    QCOMPARE(mainBalloons(balloons, form), QStringList{connectedBalloon});
    server.Send(B(FamilyFrame("#VERSION#", version.toStdString())));

    if (accepted) {
        // The whole greeting is compared as one run of bytes, so the order of the four frames is
        // part of what is tested: name, comment, hash, ability. A frame added to the greeting has
        // to be added here and in the two other tests that build it.
        const QByteArray greeting = frame("#DSPNAME#", "きろる") + frame("#COMMENT#", "よろしく") +
                                    B(FamilyFrame("#SETHASH#", form.IdentityHash)) + frame("#ABILITY#", "talk-relay");
        QVERIFY(server.HasReceived(greeting.size()));
        // Ending the connection from the client marks the end of what it sends. TCP delivers in
        // order, so once the close is seen nothing can still be on its way, and the comparison can
        // be exact.
        form.miFam0->Click();
        QVERIFY(server.ClosedByClient());
        // Nothing before the version, nothing after the greeting.
        QCOMPARE(server.Received(), greeting);
        QCOMPARE(balloons.shown.size(), 1u);
    } else {
        // A newer version makes the client close by itself, without introducing the member. The
        // reason comes as a balloon and not as a message box.
        QVERIFY(server.ClosedByClient());
        QVERIFY(server.Received().isEmpty());
        QCOMPARE(mainBalloons(balloons, form),
                 QStringList({connectedBalloon,
                              QStringLiteral("FAMILY!|ふぁみりーのバージョンが違います。更新してください。Σ(´ⅴ｀lll)|2")}));
        QCOMPARE(ToQString(form.miFam0->Caption()), QStringLiteral("ふぁみりーと接続(&C)"));
    }
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::settingsSentOnlyWhileConnected()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());

    // No version has been sent on this connection, yet the settings go out: being connected is
    // enough, the greeting isn't needed. Only the name and comment frames are sent, without the
    // hash and ability that belong to the greeting.
    confirmSettings(form, "みけ", "ねむい");
    const QByteArray sent = frame("#DSPNAME#", "みけ") + frame("#COMMENT#", "ねむい");
    QVERIFY(server.HasReceived(sent.size()));
    form.miFam0->Click();
    QVERIFY(server.ClosedByClient());
    QCOMPARE(server.Received(), sent);

    // Confirmed while disconnected: nothing waits to go out on the next connection, which
    // introduces the member with the new values.
    confirmSettings(form, "たま", "おきた");
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted(2));
    // Only now does the greeting come. Anything left over from the dialog confirmed while
    // disconnected would show up in front of it and make the exact comparison fail.
    server.Send(frame("#VERSION#", "1"));
    const QByteArray greeting =
        frame("#DSPNAME#", "たま") + frame("#COMMENT#", "おきた") + B(FamilyFrame("#SETHASH#", form.IdentityHash)) + frame("#ABILITY#", "talk-relay");
    QVERIFY(server.HasReceived(greeting.size()));
    form.miFam0->Click();
    QVERIFY(server.ClosedByClient());
    QCOMPARE(server.Received(), greeting);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::idleTickAsksForCommentsWhileConnected()
{
    const int ticks = 600;
    ScriptedServer server;
    TForm1 form(7);
    BalloonRecorder balloons;

    // While disconnected, each tick ends in a balloon, which sets the baseline: a tick without one
    // later can only have been used for something else.
    for (int i = 0; i < ticks; ++i)
        form.TimerTick();
    QCOMPARE(balloons.shown.size(), std::size_t(ticks)); // no script, no family: all lines

    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    // Drops the 600 balloons of the first round and the one for the connection, so that the count
    // below is of the second round alone.
    balloons.shown.clear();
    for (int i = 0; i < ticks; ++i)
        form.TimerTick();
    // A tick either shows a line or asks the family for comments, so the missing balloons are the
    // requests. With 550 balloons out of 600 ticks, 50 ticks asked.
    const int asked = ticks - static_cast<int>(balloons.shown.size());
    // The choice is random, so only a range is checked: more than 600 / 24 = 25 and fewer than 600
    // / 6 = 100 requests. If the share of asking ticks is changed in the form, these bounds have
    // to move with it.
    QVERIFY2(asked > ticks / 24 && asked < ticks / 6, qPrintable(QString::number(asked)));
    const QByteArray request("\x00#GETCMNT#\x01", 11);
    QVERIFY(server.HasReceived(asked * request.size()));
    form.miFam0->Click();
    QVERIFY(server.ClosedByClient());
    // Confirms the count from the server's side: as many requests as balloons were missing, and no
    // other bytes. For 50 that is 50 × 11 = 550 bytes.
    QCOMPARE(server.Received(), request.repeated(asked));
}

void TestFamilyClient::serverMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("balloons");
    QTest::addColumn<quint32>("id");
    // What must be left in the form's buffer. Empty means that the row's bytes are used up
    // completely, and it also selects how serverMessages() waits.
    QTest::addColumn<QByteArray>("pending");

    QTest::newRow("message") << frame("#MESSAGE#", "ようこそ\r\nふぁみりーへ")
                             << QStringList{QStringLiteral("FAMILY!|ようこそ\r\nふぁみりーへ|1")} << 0u << QByteArray();
    QTest::newRow("empty message") << frame("#MESSAGE#") << QStringList{QStringLiteral("FAMILY!||1")} << 0u
                                   << QByteArray();
    // Three percent signs separate the fields. The name goes into the title and the comment into
    // the text, and the next row shows that fields after the second are ignored.
    QTest::newRow("comment") << frame("#COMMENT#", "みけ%%%ねむい")
                             << QStringList{QStringLiteral("みけ のコメント|ねむい|1")} << 0u << QByteArray();
    QTest::newRow("comment with a field more") << frame("#COMMENT#", "a%%%b%%%c")
                                               << QStringList{QStringLiteral("a のコメント|b|1")} << 0u << QByteArray();
    // FamilyID is unsigned and 32 bits wide, but the number is read in a wider range and then cut:
    // -1 becomes 4294967295 and 2^32 becomes 0. The version is stricter and refuses values past 32
    // bits.
    QTest::newRow("identifier") << frame("#IDENTIF#", "12") << QStringList() << 12u << QByteArray();
    QTest::newRow("identifier -1 keeps its low 32 bits") << frame("#IDENTIF#", "-1") << QStringList() << 4294967295u
                                                         << QByteArray();
    QTest::newRow("identifier 2^32 keeps its low 32 bits") << frame("#IDENTIF#", "4294967296") << QStringList() << 0u
                                                           << QByteArray();
    // The talk tags are the talk window's (tests/talk).
    QTest::newRow("an accepted talk, client tags and unknown tags do nothing")
        << frame("#TLKACPT#") + frame("#GETCMNT#") + frame("#message#", "x") + frame("#MESS", "") + frame("")
        << QStringList() << 0u << QByteArray();
    // The buffer keeps the third frame from its start marker on: 1 + 9 + 1 = 11 bytes, the last
    // being the "3" of its payload. The two finished frames in front of it are gone.
    QTest::newRow("two frames in one read and the start of a third")
        << frame("#MESSAGE#", "1") + frame("#COMMENT#", "a%%%2") + QByteArray("\x00#MESSAGE#3", 11)
        << QStringList({QStringLiteral("FAMILY!|1|1"), QStringLiteral("a のコメント|2|1")}) << 0u
        << QByteArray("\x00#MESSAGE#3", 11);
    QTest::newRow("bytes before a start marker are dropped")
        << "xyz" + frame("#IDENTIF#", "12") << QStringList() << 12u << QByteArray();
    QTest::newRow("an end marker before any start marker")
        << "\x01" + frame("#IDENTIF#", "12") << QStringList() << 12u << QByteArray();
}

void TestFamilyClient::serverMessages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, balloons);
    QFETCH(quint32, id);
    QFETCH(QByteArray, pending);
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder shown;

    if (pending.isEmpty()) {
        // A last message shows when everything before it has been handled.
        server.Send(bytes + frame("#MESSAGE#", "sync"));
        // Frames are handled in order, so this one being shown proves that the row's frames are
        // done, including those that leave no trace of their own. It is then taken off the list so
        // that only the row's balloons are compared.
        QTRY_VERIFY(!shown.shown.empty() && shown.shown.back().text == QStringLiteral("sync"));
        shown.shown.pop_back();
    } else {
        // No closing message can follow here: its bytes would end up inside the unfinished frame.
        // The content of the buffer is waited for instead.
        server.Send(bytes);
        QTRY_COMPARE(B(form.FamilyBuffer.Pending()), pending);
    }
    QCOMPARE(mainBalloons(shown, form), balloons);
    // mainBalloons() leaves out the balloons of other icons, so the full count is checked too.
    QCOMPARE(shown.shown.size(), std::size_t(balloons.size()));
    QCOMPARE(form.FamilyID, id);
    QVERIFY(m_boxes->boxes.empty());
    QVERIFY(form.csTiko.Socket().Connected());
}

void TestFamilyClient::malformedMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("report");

    QTest::newRow("version not a number") << frame("#VERSION#", "x") << QStringLiteral("'x' は有効な整数値ではありません");
    QTest::newRow("empty version") << frame("#VERSION#") << QStringLiteral("'' は有効な整数値ではありません");
    // 2147483648 is 2^31, the first value that a signed 32-bit number can't hold. It is reported
    // like text that isn't a number, not cut short as an identifier would be.
    QTest::newRow("version past 32 bits")
        << frame("#VERSION#", "2147483648") << QStringLiteral("'2147483648' は有効な整数値ではありません");
    QTest::newRow("identifier not a number") << frame("#IDENTIF#", "12a")
                                             << QStringLiteral("'12a' は有効な整数値ではありません");
    // A name followed by a separator and nothing else counts as a missing field, with the same
    // report as a record that has no separator at all.
    QTest::newRow("comment record with an empty comment")
        << frame("#COMMENT#", "みけ%%%") << QStringLiteral("ふぁみりーから届いた #COMMENT# の項目が足りません");
    QTest::newRow("comment record without separator")
        << frame("#COMMENT#", "みけ") << QStringLiteral("ふぁみりーから届いた #COMMENT# の項目が足りません");
}

void TestFamilyClient::malformedMessages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, report);
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder balloons;

    server.Send(bytes);
    QTRY_COMPARE(m_boxes->boxes.size(), 1u);
    QCOMPARE(ToQString(m_boxes->boxes[0].text), report);
    QCOMPARE(m_boxes->boxes[0].icon, MessageBox::Icon::Error);
    QVERIFY(balloons.shown.empty());
    // A bad identifier must leave the old value alone. For "12a" that means 0, not the 12 in front
    // of the letter.
    QCOMPARE(form.FamilyID, 0u);

    // The connection stays open and goes on; no greeting was sent.
    server.Send(frame("#MESSAGE#", "まだいる"));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList{QStringLiteral("FAMILY!|まだいる|1")});
    QVERIFY(form.csTiko.Socket().Connected());
    form.miFam0->Click();
    QVERIFY(server.ClosedByClient());
    // In the version rows this shows that a version that can't be read isn't taken for an old one:
    // the member doesn't introduce itself.
    QVERIFY(server.Received().isEmpty());
    QCOMPARE(m_boxes->boxes.size(), 1u);
}

void TestFamilyClient::frameSplitOverReads()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder balloons;

    server.Send(QByteArray("\x00#MESSAGE#ab", 12));
    // Seeing the first part in the buffer before sending the rest is what makes this two reads.
    // Sent back to back, both parts could arrive together and the test would pass without joining
    // anything.
    QTRY_COMPARE(B(form.FamilyBuffer.Pending()), QByteArray("\x00#MESSAGE#ab", 12));
    QVERIFY(balloons.shown.empty());
    server.Send(QByteArray("c\x01", 2));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList{QStringLiteral("FAMILY!|abc|1")});
    QVERIFY(form.FamilyBuffer.Pending().empty());
}

void TestFamilyClient::newConnectionDropsAnOldUnfinishedFrame()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    server.Send(QByteArray("\x00#MESSAGE#lost", 14));
    // The unfinished frame must have reached the form before the connection ends, or there would
    // be nothing old to drop.
    QTRY_VERIFY(!form.FamilyBuffer.Pending().empty());
    server.Peer().disconnectFromHost();
    QTRY_VERIFY(!form.csTiko.Active());

    // Were the old bytes kept, the new connection's version would end up inside the
    // old message, and the member would never introduce itself.
    BalloonRecorder balloons;
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted(2));
    server.Send(frame("#VERSION#", "1"));
    const QByteArray greeting = frame("#DSPNAME#", "きろる") + frame("#COMMENT#", "よろしく") +
                                B(FamilyFrame("#SETHASH#", form.IdentityHash)) + frame("#ABILITY#", "talk-relay");
    QVERIFY(server.HasReceived(greeting.size()));
    QCOMPARE(server.Received(), greeting);
    QCOMPARE(mainBalloons(balloons, form), QStringList{connectedBalloon});
}

void TestFamilyClient::readsDuringTheErrorBox()
{
    // Declared before the form, since the responder below uses them until the form is gone.
    ScriptedServer server;
    BalloonRecorder balloons;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    // Both the balloon from the form's construction and the one for the connection have been
    // recorded by now, as the recorder is older than the form. The counts below start from zero.
    balloons.shown.clear();

    // The box's own loop runs while it is open: a frame that arrives then is handled then,
    // after the one that was already waiting behind the malformed one.
    bool nestedSeen = false;
    // This replaces the recorder's own answer, so the box has to be added to its list by hand for
    // the later checks on the count.
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        m_boxes->boxes.push_back(box);
        server.Send(frame("#MESSAGE#", "during"));
        // Waiting here turns the event loop inside the box, as an open dialog would. The outcome
        // is kept in a variable and checked outside, because QVERIFY returns from the function it
        // stands in and can't be used in a lambda that returns a result.
        nestedSeen = QTest::qWaitFor([&] { return balloons.shown.size() >= 2; }, kWait);
        return MessageBox::Result::Ok;
    });
    // Sent in one piece, so the good frame is already behind the malformed one when the box opens,
    // and "behind" has to come before "during".
    server.Send(frame("#VERSION#", "x") + frame("#MESSAGE#", "behind"));
    QTRY_COMPARE(m_boxes->boxes.size(), 1u);
    QVERIFY(nestedSeen);
    QCOMPARE(mainBalloons(balloons, form),
             QStringList({QStringLiteral("FAMILY!|behind|1"), QStringLiteral("FAMILY!|during|1")}));

    server.Send(frame("#MESSAGE#", "after"));
    QTRY_COMPARE(balloons.shown.size(), 3u);
    QCOMPARE(describe(balloons.shown[2]), QStringLiteral("FAMILY!|after|1"));
    QCOMPARE(m_boxes->boxes.size(), 1u);
    QVERIFY(form.FamilyBuffer.Pending().empty());
}

void TestFamilyClient::framesBehindAMalformedOneAreHandled()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder balloons;
    // One read; nothing comes after it to move the frames along.
    server.Send(frame("#VERSION#", "x") + frame("#MESSAGE#", "behind") + frame("#IDENTIF#", "12"));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList{QStringLiteral("FAMILY!|behind|1")});
    QTRY_COMPARE(form.FamilyID, 12u);
    QCOMPARE(m_boxes->boxes.size(), 1u);
    QVERIFY(form.FamilyBuffer.Pending().empty());
}

void TestFamilyClient::oneErrorReportAtATime()
{
    // Declared before the form, since the responder below uses them until the form is gone.
    ScriptedServer server;
    BalloonRecorder balloons;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    balloons.shown.clear();
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        m_boxes->boxes.push_back(box);
        // Only the first report is kept open while more arrives. Later ones are answered at once,
        // or each would repeat the whole exchange.
        if (m_boxes->boxes.size() == 1) {
            // More that cannot be handled arrives while the report is open, one a read.
            for (int i = 0; i < 20; ++i) {
                server.Send(frame("#VERSION#", "x"));
                // The short pause keeps the frames from being merged, so each bad frame is met on
                // its own while the box is open.
                QTest::qWait(5);
            }
            // It is sent last and handled in order, so when its balloon shows, the 20 bad frames
            // before it have been dealt with. Only then does a count of one box say that none of
            // them opened another.
            server.Send(frame("#MESSAGE#", "sync"));
            static_cast<void>(QTest::qWaitFor([&] { return !balloons.shown.empty(); }, kWait));
        }
        return MessageBox::Result::Ok;
    });
    server.Send(frame("#VERSION#", "x"));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList{QStringLiteral("FAMILY!|sync|1")});
    QCOMPARE(m_boxes->boxes.size(), 1u);

    // Once it is closed, the next report is shown; the connection stayed all along.
    server.Send(frame("#VERSION#", "y"));
    // A different payload makes it certain that this second box is for the new frame and not one
    // of the 20 held back until the first was closed.
    QTRY_COMPARE(m_boxes->boxes.size(), 2u);
    QCOMPARE(ToQString(m_boxes->boxes[1].text), QStringLiteral("'y' は有効な整数値ではありません"));
    QVERIFY(form.csTiko.Socket().Connected());
}

void TestFamilyClient::frameLengthBound_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("kept");
    const qsizetype limit = 1 << 20;
    // The empty frame is 11 bytes and index 10 is just before its end marker. With 1048576 - 20 =
    // 1048556 bytes put in there, the whole is 1048567 bytes, 9 under the limit of 1 << 20.
    QTest::newRow("finished frame just under the limit")
        << frame("#MESSAGE#") .insert(10, QByteArray(limit - 20, 'x')) << true;
    // No end marker, and 10 + 1048577 = 1048587 bytes, 11 over the limit. The buffer must not go
    // on growing while it waits for an end that may never come.
    QTest::newRow("unfinished frame past the limit")
        << QByteArray("\x00#MESSAGE#", 10) + QByteArray(limit + 1, 'x') << false;
}

void TestFamilyClient::frameLengthBound()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, kept);
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder balloons;
    server.Send(bytes);
    if (kept) {
        // The frame is taken whole; its balloon shows what a balloon may.
        QTRY_COMPARE(balloons.shown.size(), 1u);
        // The balloon's text is cut to 4094 characters and an ellipsis, 4095 in all, although the
        // payload was over a million. The frame as such is accepted and the connection stays.
        QCOMPARE(balloons.shown[0].text, QString(4094, 'x') + "…");
        QVERIFY(form.csTiko.Socket().Connected());
    } else {
        // Let go of with the error balloon, and nothing of it kept.
        QVERIFY(server.ClosedByClient());
        // The same title and opening words as for a refused connection, with its own reason at the
        // end, although this connection had been up.
        QCOMPARE(mainBalloons(balloons, form),
                 QStringList{QStringLiteral("ERROR！|ふぁみりーに接続できませんでしたΣ(´ⅴ｀lll)\r\nlocalhost:%1: "
                                            "長すぎるメッセージが届きました|3").arg(server.Port())});
        QCOMPARE(ToQString(form.miFam0->Caption()), QStringLiteral("ふぁみりーと接続(&C)"));
        QVERIFY(form.FamilyBuffer.Pending().empty());
    }
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::burstOfMessages()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(connectTo(form, server.Port()));
    QVERIFY(server.Accepted());
    BalloonRecorder balloons;
    // Each balloon costs a millisecond here, as a slow desktop makes it: the burst takes
    // seconds to hand over, however the network cuts it into reads.
    const auto slow = connect(&Balloons::Instance(), &Balloons::shown, this, [] { QThread::usleep(1000); });
    // At a millisecond or more for each balloon, 3000 of them take at least three seconds, long
    // enough for the event loop to be seen turning in between.
    const int count = 3000;
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += B(FamilyFrame("#MESSAGE#", std::to_string(i)));
    server.Send(burst);

    // The event loop turns while frames of the burst still wait in the buffer.
    QTRY_VERIFY(B(form.FamilyBuffer.Pending()).contains('\x01'));
    // The limit is given because the burst alone takes three seconds or more, too close to the
    // five seconds that the plain macro allows.
    QTRY_COMPARE_WITH_TIMEOUT(balloons.shown.size(), std::size_t(count), 60000);
    // The connection belongs to the test object, which lives on after this function. Left in
    // place, it would slow down every balloon of the tests that follow.
    disconnect(slow);
    QCOMPARE(balloons.shown.back().text, QString::number(count - 1));
    // Each balloon takes the place of the one before: of those asked for in one turn,
    // only the last goes out, and the last of all does.
    QTRY_VERIFY(!balloons.sent.empty() && balloons.sent.back().text == QString::number(count - 1));
    // shown counts the balloons asked for and sent the ones that went out. Fewer than 3000 / 5 =
    // 600 may go out, which fails if each message were handed to the desktop separately.
    QVERIFY2(balloons.sent.size() < count / 5, qPrintable(QString::number(balloons.sent.size())));
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::membersHearEachOtherThroughTheRelay()
{
    RelayServer relay;
    QVERIFY(relay.Start({"--motd", QStringLiteral("ようこそ")}));
    TForm1 first(1);
    TForm1 second(2);
    // Both forms read the same setting.ini and would carry the same name. Changing the first
    // before it connects puts the new name and comment into its greeting, while the second stays
    // "きろる" with "よろしく".
    first.DisplayName = sj("いち");
    first.Comment = sj("はじめまして");
    BalloonRecorder balloons;
    const QString welcome = QStringLiteral("FAMILY!|ようこそ|1");

    // One after the other, so the first is introduced before the second can ask.
    QVERIFY(connectTo(first, relay.Port()));
    QTRY_COMPARE(mainBalloons(balloons, first), QStringList({connectedBalloon, welcome}));
    QVERIFY(connectTo(second, relay.Port()));
    QTRY_COMPARE(mainBalloons(balloons, second), QStringList({connectedBalloon, welcome}));
    QVERIFY(first.FamilyID != 0 && second.FamilyID != 0 && first.FamilyID != second.FamilyID);

    second.miFam1->Click();
    // Two balloons came with the connection, so the third is the answer. Just one comes: the relay
    // passes on the other member's comment and not the asker's own.
    QTRY_COMPARE(mainBalloons(balloons, second).size(), qsizetype(3));
    QCOMPARE(mainBalloons(balloons, second)[2], QStringLiteral("いち のコメント|はじめまして|1"));
    first.miFam1->Click();
    QTRY_COMPARE(mainBalloons(balloons, first).size(), qsizetype(3));
    QCOMPARE(mainBalloons(balloons, first)[2], QStringLiteral("きろる のコメント|よろしく|1"));

    // A comment changed in the settings reaches the others at once.
    confirmSettings(second, "きろる", "いまひま");
    // The relay handles each member's frames in order: once it has answered the second,
    // it has its new comment.
    second.miFam1->Click();
    QTRY_COMPARE(mainBalloons(balloons, second).size(), qsizetype(4));
    first.miFam1->Click();
    QTRY_COMPARE(mainBalloons(balloons, first).size(), qsizetype(4));
    QCOMPARE(mainBalloons(balloons, first)[3], QStringLiteral("きろる のコメント|いまひま|1"));
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::familyHostNamesTheRelayAndItsPort()
{
    RelayServer relay;
    QVERIFY(relay.Start({"--motd", QStringLiteral("ようこそ")}));
    // If the relay had the default port, the form would find it even when it ignored the port in
    // FamilyHost, and the test would prove nothing.
    QVERIFY(relay.Port() != kFamilyPort);
    // Replaces the whole file from init(), so "local=1" is gone too and FamilyHost is the only
    // setting that leads to this machine.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nDisplayName=" + sj("きろる") +
                                                                "\r\nFamilyHost=127.0.0.1:" +
                                                                std::to_string(relay.Port()) + "\r\n"));
    TForm1 form(1);
    BalloonRecorder balloons;
    // Nothing here points the connection anywhere: the setting alone does.
    form.miFam0->Click();
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList({connectedBalloon, QStringLiteral("FAMILY!|ようこそ|1")}));
    QTRY_VERIFY(form.FamilyID != 0);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::familyHostNamesAnIPv6Server()
{
    ScriptedServer server(QHostAddress::LocalHostIPv6);
    // The server has port 0 when it couldn't listen on the IPv6 loopback. That says something
    // about the machine and not about the client, so the test is skipped.
    if (server.Port() == 0)
        QSKIP("this machine has no IPv6 loopback");
    // The brackets keep the colons of the address apart from the one before the port. They belong
    // to the notation only: "[::1]:5000" must give the host "::1" and the port 5000.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nDisplayName=" + sj("きろる") +
                                                                "\r\nFamilyHost=[::1]:" +
                                                                std::to_string(server.Port()) + "\r\n"));
    TForm1 form(1);
    QCOMPARE(QString::fromStdString(form.FamilyServer.host), QStringLiteral("::1"));
    form.miFam0->Click();
    QVERIFY(server.Accepted());
    QTRY_VERIFY(form.csTiko.Socket().Connected());
    server.Send(frame("#VERSION#", "1"));
    QVERIFY(server.HasReceived(frame("#DSPNAME#", "きろる").size()));
    QVERIFY(server.Received().startsWith(frame("#DSPNAME#", "きろる")));
}

void TestFamilyClient::serverChangedInTheDialog_data()
{
    QTest::addColumn<bool>("joined"); // greeted by the first server, or still waiting to retry it
    QTest::newRow("while connected") << true;
    QTest::newRow("while a retry waits") << false;
}

void TestFamilyClient::serverChangedInTheDialog()
{
    QFETCH(bool, joined);
    ScriptedServer first;
    ScriptedServer second;
    greetEveryone(first, false);
    greetEveryone(second, false);
    const RefusingPort refusing;
    // For the second row the first server is a port that refuses, so the form's own attempt at
    // start fails and leaves it waiting to retry.
    const int firstPort = joined ? first.Port() : refusing.Port();
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nDisplayName=" + sj("きろる") +
                                                                "\r\nFamilyAuto=1\r\nFamilyHost=localhost:" +
                                                                std::to_string(firstPort) + "\r\n"));
    BalloonRecorder balloons;
    TForm1 form(1);
    if (joined) {
        QVERIFY(first.Accepted());
        QVERIFY(first.HasReceived(1));
        // Waits for a frame near the end of the greeting and not just for the connection, so the
        // change of server meets a member who has really joined.
        QTRY_VERIFY(form.csTiko.Socket().Connected() && first.Received().contains("#SETHASH#"));
    } else {
        QTRY_VERIFY(form.tmFamilyRetry.Active());
    }
    // What has been shown by now differs between the rows: the joined one has the balloon of its
    // first connection. Comparing only what comes after lets both rows share one expectation.
    const auto before = balloons.shown.size();
    form.show();
    QLineEdit *field = form.findChild<QLineEdit *>("edtFamilyHost");
    field->setText(QStringLiteral("localhost:%1").arg(second.Port()));
    QTest::mouseClick(form.findChild<QPushButton *>("Button1"), Qt::LeftButton);
    // Straight to the new server, introduced there; no loss told on the way.
    QVERIFY(form.csTiko.Active() && !form.tmFamilyRetry.Active());
    QVERIFY(second.Accepted());
    QTRY_VERIFY(second.Received().contains("#SETHASH#"));
    if (joined)
        QVERIFY(first.ClosedByClient());
    QVERIFY(!form.tmFamilyRetry.Active());
    QCOMPARE(form.FamilyServer.port, second.Port());
    QStringList after;
    for (auto i = before; i < balloons.shown.size(); ++i)
        after << describe(balloons.shown[i]);
    QCOMPARE(after, QStringList{connectedBalloon});
    QCOMPARE(menuOf(form), QStringLiteral("ふぁみりーと切断(&D)|1|1"));
    QVERIFY(m_boxes->boxes.empty());
}

// The tests defined below this line run as well, because the generated main finds them through the
// class's meta-object. The moc file has to be included here since the class is declared in a
// source file and not in a header.
QTEST_MAIN(TestFamilyClient)
#include "tst_familyclient.moc"

void TestFamilyClient::lossToldAndRetriedOnSchedule()
{
    ScriptedServer server;
    greetEveryone(server, true);
    TForm1 form(3);
    auto now = std::chrono::steady_clock::now();
    // The form's clock stands still until the test moves it. Each crashing connection therefore
    // seems to have lasted no time at all, however slow the machine, and never counts as one that
    // stood a while.
    form.FamilyClock = [&] { return now; };
    BalloonRecorder balloons;
    FamilyLog log;
    form.FamilyServer.port = server.Port();
    form.miFam0->Click();
    QVERIFY(server.Accepted());
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    QCOMPARE(mainBalloons(balloons, form), QStringList({connectedBalloon, lostBalloon(server.Port())}));
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines[0].contains(QStringLiteral("localhost:%1 lost").arg(server.Port())), qPrintable(log.lines[0]));
    // Still in the family, only the link is down.
    QCOMPARE(menuOf(form), reconnectingMenu);
    QCOMPARE(ToQString(form.TrayIcon.Hint()), reconnectingHint);

    // A server that greets and closes at once is met ever more slowly, never faster.
    QList<int> waits;
    for (int round = 0; round < 10; ++round) {
        // The wait doubles from two seconds up to five minutes: 2000, 4000, 8000 and so on to
        // 256000 in round 7. Round 8 would be 512000, so it and round 9 stay at 300000.
        const int base = std::min(2000 << round, 300000);
        QVERIFY(form.tmFamilyRetry.Active());
        const int wait = form.tmFamilyRetry.Interval();
        // Up to a quarter of the base is added at random: 2000 to 2500 in the first round, 300000
        // to 375000 once the limit is reached.
        QVERIFY2(wait >= base && wait <= base + base / 4, qPrintable(QStringLiteral("%1: %2").arg(round).arg(wait)));
        waits << wait - base;
        QTest::qWait(20);
        QCOMPARE(server.Connections(), std::size_t(round + 1)); // nothing before the wait is over
        // The timer's handler is called by hand, so the test needn't sit through waits that add up
        // to many minutes.
        form.FamilyRetryTick();
        QVERIFY(server.Accepted(round + 2));
        QTRY_VERIFY(form.tmFamilyRetry.Active());
        // Told again, and once: as after any connect, then its loss.
        QCOMPARE(mainBalloons(balloons, form).mid(2 * round + 2),
                 QStringList({connectedBalloon, lostBalloon(server.Port())}));
        // One line was logged for the first loss before the loop, and each round adds one: round 0
        // ends with 2 lines.
        QCOMPARE(log.lines.size(), round + 2);
    }
    QVERIFY2(waits.count(0) < 3, "the waits have their random part"); // else members would come in step

    // A connection that stands a while starts the waits anew.
    greetEveryone(server, false);
    form.FamilyRetryTick();
    // One connection before the loop, ten in it and this one make 12.
    QVERIFY(server.Accepted(12));
    // The connect timer goes on running on a connection that hasn't been greeted, so its stopping
    // shows that the version has arrived. Closing earlier would not be the loss of a joined
    // family.
    QTRY_VERIFY(form.csTiko.Socket().Connected() && form.tmFamilyConnect.Active() == false);
    QCOMPARE(ToQString(form.TrayIcon.Hint()), idleHint);
    // The clock has to move before the connection ends, since how long it stood decides whether
    // the waits start over at 2000 or go on at the five-minute limit.
    now += std::chrono::minutes(1);
    server.Peer().disconnectFromHost();
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    QVERIFY(form.tmFamilyRetry.Interval() >= 2000 && form.tmFamilyRetry.Interval() <= 2500);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::retriesStop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("balloon"); // the last one shown, if it tells why
    QTest::addColumn<bool>("autoAfter");  // still connects at the next start
    // Only this way of stopping clears FamilyAuto: the person has chosen to leave. The others end
    // the retrying for now and leave the wish to be connected in place for the next start.
    QTest::newRow("the person disconnects") << "disconnect" << QString() << false;
    QTest::newRow("a newer protocol") << "version"
                                      << "FAMILY!|ふぁみりーのバージョンが違います。更新してください。Σ(´ⅴ｀lll)|2" << true;
    QTest::newRow("the family is full") << "full" << "FAMILY!|ふぁみりーは満員です。しばらくしてからまた接続してください。|1"
                                        << true;
    QTest::newRow("no display name") << "noname" << QString() << true;
}

void TestFamilyClient::retriesStop()
{
    QFETCH(QString, how);
    QFETCH(QString, balloon);
    QFETCH(bool, autoAfter);
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(lostAfterJoining(form, server));
    BalloonRecorder balloons;
    if (how == "disconnect") {
        // While a retry waits, the entry already offers to disconnect, so the click that normally
        // connects cancels the retry here.
        form.miFam0->Click();
    } else if (how == "noname") {
        form.DisplayName.clear();
        form.FamilyRetryTick();
    } else {
        server.OnAccepted = [how](QTcpSocket &peer) {
            if (how == "version") {
                // The connection is left open on the server's side, because it is the client that
                // has to end it after a version it can't speak. The full family below closes by
                // itself and sends no version at all.
                peer.write(frame("#VERSION#", "2"));
            } else {
                peer.write(frame("#MESSAGE#", "ふぁみりーは満員です。しばらくしてからまた接続してください。"));
                peer.disconnectFromHost();
            }
            peer.flush();
        };
        form.FamilyRetryTick();
        QVERIFY(server.Accepted(2));
    }
    QTRY_VERIFY(!form.csTiko.Active());
    // Active() is already false in the rows that never connect again, so the wait gives a retry
    // that was wrongly set the time to show up.
    QTest::qWait(50);
    QVERIFY(!form.tmFamilyRetry.Active());
    QVERIFY(!form.tmFamilyConnect.Active());
    QCOMPARE(menuOf(form), disconnectedMenu);
    QCOMPARE(ToQString(form.TrayIcon.Hint()), idleHint);
    QCOMPARE(form.FamilyAuto, autoAfter);
    if (!balloon.isEmpty())
        QCOMPARE(mainBalloons(balloons, form).last(), balloon);
    // Nothing more comes of it, not even when the network comes back.
    form.FamilyNetworkBack();
    QTest::qWait(50);
    // The joining itself is one connection. The version and full rows add the retry that brought
    // the answer, and the two others never reach the server again.
    QCOMPARE(server.Connections(), how == "version" || how == "full" ? 2u : 1u);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::unansweredConnectGivenUp_data()
{
    QTest::addColumn<bool>("accepted"); // the connection stands, but no greeting comes
    QTest::addColumn<bool>("chosen");   // the person asked for it, or it is the program's own
    QTest::newRow("never greeted, chosen") << true << true;
    QTest::newRow("never greeted, at start") << true << false;
    QTest::newRow("never answered, chosen") << false << true;
    QTest::newRow("never answered, at start") << false << false;
}

void TestFamilyClient::unansweredConnectGivenUp()
{
    QFETCH(bool, accepted);
    QFETCH(bool, chosen);
    ScriptedServer greetless;
    SilentPort silent;
    const int port = accepted ? greetless.Port() : silent.Port();
    QVERIFY(port != 0);
    // Without FamilyAuto the form waits for the click below. With it, the constructor starts the
    // attempt itself, and that difference decides how the failure is told.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nDisplayName=" + sj("きろる") +
                                                                "\r\nFamilyHost=localhost:" + std::to_string(port) +
                                                                (chosen ? "" : "\r\nFamilyAuto=1") + "\r\n"));
    BalloonRecorder balloons;
    TForm1 form(1);
    if (chosen)
        form.miFam0->Click();
    QVERIFY(form.csTiko.Active());
    QVERIFY(form.tmFamilyConnect.Active());
    // The time allowed is 20 seconds. Its handler is called directly further down, so the test
    // checks the setting here and doesn't wait for it.
    QCOMPARE(form.tmFamilyConnect.Interval(), 20000);
    if (accepted) {
        QVERIFY(greetless.Accepted());
        QTRY_VERIFY(form.csTiko.Socket().Connected());
    }
    QTest::qWait(50);
    form.FamilyConnectTimeout();
    QVERIFY(!form.csTiko.Active());
    // The recorder is older than the form, so the list starts with the line from Msg.txt shown
    // during construction.
    QStringList expected{QStringLiteral("TIKO！|h1|1")};
    if (accepted)
        expected << connectedBalloon;
    if (chosen) {
        // Told once, and not tried again.
        expected << QStringLiteral("ERROR！|ふぁみりーに接続できませんでしたΣ(´ⅴ｀lll)\r\nlocalhost:%1: "
                                   "サーバーから応答がありません|3").arg(port);
        QVERIFY(!form.tmFamilyRetry.Active());
        QCOMPARE(menuOf(form), disconnectedMenu);
    } else {
        // The program's own attempt says nothing and comes again on schedule.
        QVERIFY(form.tmFamilyRetry.Active());
        QVERIFY(form.tmFamilyRetry.Interval() >= 2000 && form.tmFamilyRetry.Interval() <= 2500);
        QCOMPARE(menuOf(form), reconnectingMenu);
        form.FamilyRetryTick();
        QVERIFY(form.tmFamilyConnect.Active());
        if (accepted) {
            QVERIFY(greetless.Accepted(2));
            QTRY_VERIFY(form.csTiko.Socket().Connected());
        }
        form.FamilyConnectTimeout();
        // The second failure in a row doubles the wait: from 2000 to 2500 before, now 4000 to
        // 5000. An attempt that connects but is never greeted counts as a failure just like one
        // that isn't answered.
        QVERIFY(form.tmFamilyRetry.Interval() >= 4000 && form.tmFamilyRetry.Interval() <= 5000);
        if (accepted)
            expected << connectedBalloon;
    }
    QCOMPARE(mainBalloons(balloons, form), expected);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::networkBackTriesAtOnce()
{
    ScriptedServer server;
    TForm1 form(1);
    QVERIFY(lostAfterJoining(form, server));
    form.FamilyNetworkBack();
    QVERIFY(server.Accepted(2));
    QTRY_VERIFY(form.csTiko.Socket().Connected());
    // The waiting retry must be cancelled, or it would fire later against a connection that is
    // already up.
    QVERIFY(!form.tmFamilyRetry.Active());
    // With the link up, it is left alone.
    form.FamilyNetworkBack();
    QTest::qWait(50);
    QCOMPARE(server.Connections(), 2u);
    QVERIFY(form.csTiko.Socket().Connected());
}

void TestFamilyClient::lostRelayComesBack()
{
    // Held by pointer so that it can be replaced by a new relay while the same form lives on.
    auto relay = std::make_unique<RelayServer>();
    QVERIFY(relay->Start({"--motd", QStringLiteral("ようこそ")}));
    const int port = relay->Port();
    TForm1 form(1);
    BalloonRecorder balloons;
    FamilyLog log;
    const QString welcome = QStringLiteral("FAMILY!|ようこそ|1");
    QVERIFY(connectTo(form, port));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList({connectedBalloon, welcome}));

    relay->Stop();
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    QCOMPARE(mainBalloons(balloons, form), QStringList({connectedBalloon, welcome, lostBalloon(port)}));
    QCOMPARE(log.lines.size(), 1);

    // While it is away, an attempt fails without a word and the next waits longer.
    form.FamilyRetryTick();
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    // The first wait was 2000 or more. This failed attempt doubles it, which shows that a refused
    // retry counts in the schedule even though nothing is told.
    QVERIFY(form.tmFamilyRetry.Interval() >= 4000);
    QCOMPARE(balloons.shown.size(), 3u);

    relay = std::make_unique<RelayServer>();
    // The old port is asked for again, since the form keeps trying the address it lost.
    QVERIFY(relay->Start({"--motd", QStringLiteral("ようこそ")}, port));
    form.FamilyRetryTick();
    // Greeted and introduced again: the relay knows the member anew.
    QTRY_COMPARE(mainBalloons(balloons, form).mid(3), QStringList({connectedBalloon, welcome}));
    QTRY_VERIFY(form.FamilyID != 0);
    QCOMPARE(menuOf(form), QStringLiteral("ふぁみりーと切断(&D)|1|1"));
    QCOMPARE(ToQString(form.TrayIcon.Hint()), idleHint);
    form.miFam1->Click();
    // Three balloons up to the loss, two for the new connection and one for this answer make six.
    QTRY_COMPARE(mainBalloons(balloons, form).size(), qsizetype(6));
    // The relay answers: it has nobody else's comment to pass on.
    QCOMPARE(mainBalloons(balloons, form)[5], QStringLiteral("FAMILY!|いまコメントしているふぁみりーはいません。|1"));
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyClient::familyAutoAcrossARestart()
{
    RelayServer relay;
    QVERIFY(relay.Start({"--motd", QStringLiteral("ようこそ")}));
    const std::string settings = "[tiko]\r\nDisplayName=" + sj("きろる") + "\r\nFamilyHost=localhost:" +
                                 std::to_string(relay.Port()) + "\r\n";
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), settings));
    // Reads the file anew on each call and gives "-" when the key is missing, so that an absent
    // key can't be mistaken for "0".
    const auto autoKey = [&] {
        const auto value = FindProfileValue(ReadFileBytes(m_dir->filePath("setting.ini")), "tiko", "FamilyAuto");
        return ToQString(value.value_or("-"));
    };
    {
        // A file of an earlier version: not connected at start.
        BalloonRecorder balloons;
        // Each block below holds a form that is destroyed at its end, standing for one run of the
        // program. Only setting.ini carries anything from one run to the next.
        TForm1 form(1);
        // An automatic connection would have had time to start by now. The file has no FamilyAuto
        // key at this point, and a missing key has to act like 0.
        QTest::qWait(100);
        QVERIFY(!form.csTiko.Active());
        form.miFam0->Click();
        QTRY_VERIFY(form.FamilyID != 0);
    }
    QCOMPARE(autoKey(), QStringLiteral("1"));
    {
        // Connected again at start, after the greeting.
        BalloonRecorder balloons;
        TForm1 form(1);
        QTRY_COMPARE(mainBalloons(balloons, form),
                     QStringList({QStringLiteral("TIKO！|h1|1"), connectedBalloon, QStringLiteral("FAMILY!|ようこそ|1")}));
        QTRY_VERIFY(form.FamilyID != 0);
        // Left by the person: not at the next start.
        form.miFam0->Click();
    }
    // The person's choice to leave has reached the file by the time the form is gone, overwriting
    // the 1 from the first run.
    QCOMPARE(autoKey(), QStringLiteral("0"));
    {
        TForm1 form(1);
        QTest::qWait(100);
        QVERIFY(!form.csTiko.Active());
        QCOMPARE(menuOf(form), disconnectedMenu);
    }
    QVERIFY(m_boxes->boxes.empty());
}
