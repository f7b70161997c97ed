// SPDX-License-Identifier: MIT
// The talk window and the direct talk link, over real sockets on 127.0.0.1: against a
// family server the test scripts byte for byte, with the test itself as the peer, and
// between two mascots in this process through the relay server kiroru-familyd.
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Text.h"
#include "talk/TalkSeal.h"
#include "talk/untTalk.h"
#include "tests/support/FamilyServers.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Three sections under ### headings. The two lines below ###Tiko match what windowAsCreated
// expects in the face box: "[なし]" and two more entries, the last being "(´ー`)". Tests that pass
// face index 2 to say() depend on that position, so adding or moving Tiko lines changes which face
// they send.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n(´ー`)\r\n###ByeBye\r\nb1\r\n";

// The length is passed explicitly, so bytes are copied up to size() and a zero byte would not end
// the string. The frames and logs compared here are binary text, not C strings.
QByteArray B(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

/// A frame as the wire carries it, from a UTF-8 payload.
QByteArray frame(const char *tag, std::string_view utf8Payload = {})
{
    // With the default empty payload the frame is the 9-byte tag and its 2-byte ending, 11 bytes;
    // a one-digit payload makes 12. The waits below count on these sizes, as in HasReceived(11 +
    // 12 + 12).
    return B(FamilyFrame(tag, sj(utf8Payload)));
}

/// A member record as the server sends it, fields joined by "%%%".
std::string record(std::initializer_list<std::string_view> utf8Fields)
{
    // A separator is written only once something has been joined, so the first field must not be
    // empty or the next one would follow without "%%%". For example {"a", "b", "7"} gives
    // "a%%%b%%%7".
    std::string joined;
    for (std::string_view field : utf8Fields)
        joined += (joined.empty() ? "" : "%%%") + std::string(field);
    return joined;
}

// Four fields in order: name, comment, member number, hash. The number 7 is what the mascot must
// send back in "#LETSTLK#" and "#TFAILED#". A "#LETSTLK#" from the server carries a fifth field,
// the address to connect to.
const std::string offered = record({"ふたば", "やあ", "7", "0123456789abcdef0123456789abcdef"});

// Flattens a balloon to "title|text|icon", such as "ふたば|こんにちは！|1", so that lists of them compare
// in one step and a failure prints readable text.
QString describe(const Balloon &balloon)
{
    return balloon.title + '|' + balloon.text + '|' + QString::number(balloon.iconKind);
}

// The recorder mixes the balloons of several icons, and of both mascots in the relay tests.
// Matching on the address of the icon picks out one icon's balloons and keeps the order in which
// they appeared.
QStringList balloonsOf(const BalloonRecorder &balloons, const TTrayIcon &icon)
{
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        if (balloon.owner == &icon)
            shown << describe(balloon);
    return shown;
}

// Same flattening for message boxes: "caption|text|icon", with the icon as the number of its enum
// value. Comparing the whole list also catches a box that should not have come up.
QStringList boxTexts(const BoxRecorder &boxes)
{
    QStringList texts;
    for (const MessageBox::Box &box : boxes.boxes)
        texts << ToQString(box.caption) + '|' + ToQString(box.text) + '|' + QString::number(static_cast<int>(box.icon));
    return texts;
}

// In the format of boxTexts(). It is expected wherever a talk link never came about: a refused
// connect, an address that is not tried, a wait that ran out, and the server's "#TFAILED#" while
// waiting.
const QString connectFailedBox = QStringLiteral("TIKO!ｷﾛﾙ|会話相手に接続できませんでした。|3");

/// One mascot: the main form and its talk window, as the program makes them.
struct Mascot
{
    // The seed has a default for tests with a single mascot; tests that put several into one relay
    // give each its own.
    explicit Mascot(const char *name, std::uint32_t seed = 1) : form(seed), talk(form)
    {
        form.DisplayName = sj(name);
        form.Comment = sj("よろしく");
    }

    // Looks a widget up by object name and type together. A wrong name or type gives a null
    // pointer, and text(), click(), page(), log() and say() use the result unchecked, so renaming
    // a widget in the window makes these tests crash rather than fail.
    template <class T> T *child(const char *name) const { return talk.findChild<T *>(name); }
    QString text(const char *label) const { return child<QLabel>(label)->text(); }
    void click(const char *button) const { child<QPushButton>(button)->click(); }
    QString page() const { return child<QTabWidget>("pcPage")->currentWidget()->objectName(); }
    QString log() const { return child<QPlainTextEdit>("mmTalkLog")->toPlainText(); }
    // Types and sends a line the way a user would, through the send button. The face is set on
    // each call, so leaving out the argument puts the box back to index 0, "[なし]", whatever the
    // line before had chosen.
    void say(const QString &line, int face = 0) const
    {
        child<QComboBox>("cbFace")->setCurrentIndex(face);
        child<QComboBox>("cbSay")->setEditText(line);
        click("Button3");
    }

    // The form must stay declared before the window: the window's constructor takes a reference to
    // it, and members are destroyed in reverse, so the window goes first while the form still
    // exists.
    TForm1 form;
    TfrmTalk talk;
};

bool connectTo(Mascot &mascot, int port)
{
    mascot.form.FamilyServer.port = port;
    mascot.form.miFam0->Click();
    return QTest::qWaitFor([&] { return mascot.form.csTiko.Socket().Connected(); }, kWait);
}

/// On one machine two mascots cannot both use the talk port: the listener listens on a port
/// the system gives it, opened before the talk is asked for (asking leaves an open one as
/// it is), and the connector connects there.
void listenFor(Mascot &listener, Mascot &connector)
{
    // Port 0 leaves the choice to the system. The number exists only once the socket is open,
    // which is why Open() comes before LocalPort() is read for the other mascot.
    listener.talk.ssTalkServ.SetPort(0);
    listener.talk.ssTalkServ.Open();
    connector.talk.csTalkClient.SetPort(listener.talk.ssTalkServ.LocalPort());
}

/// Two mascots in the relay's family, the asker listening for a talk with the other.
bool joinForATalk(Mascot &asker, Mascot &asked, int relayPort)
{
    listenFor(asker, asked);
    if (!connectTo(asker, relayPort) || !connectTo(asked, relayPort))
        return false;
    // Both greeted the relay (name, comment, hash) before anyone can be offered.
    if (!QTest::qWaitFor([&] { return asker.form.FamilyID != 0 && asked.form.FamilyID != 0; }, kWait))
        return false;
    // A nonzero FamilyID shows what the relay has sent, not what it has read. The pause gives it
    // time to take in the mascots' own frames; without it the first request for a member could
    // come too early and find nobody.
    QTest::qWait(100);
    return true;
}

/// The test as the talk peer that the mascot connects to.
class PeerListener
{
public:
    // Listens on the loopback address only, on a port chosen by the system, so several test runs
    // on one machine do not collide.
    PeerListener()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    int Port() const { return m_server.serverPort(); }
    // Takes the next waiting connection as the current link and drops a link taken earlier. Link()
    // may be used only after this has returned true, because until then there is no socket behind
    // the reference.
    bool Accepted()
    {
        if (!QTest::qWaitFor([&] { return m_server.hasPendingConnections(); }, kWait))
            return false;
        m_link.reset(m_server.nextPendingConnection());
        // QTcpServer makes itself the parent of the sockets it hands out and would delete them
        // with itself. Clearing the parent leaves the unique_ptr as the only owner.
        m_link->setParent(nullptr);
        return true;
    }
    QTcpSocket &Link() { return *m_link; }
    // Connections are noticed by the event loop, so a false result means something only after the
    // loop has run for a while. The caller waits 100 ms before asking.
    bool HasPending() const { return m_server.hasPendingConnections(); }

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_link;
};

/// The next count bytes the link receives (all that came, once at least count have).
QByteArray readBytes(QTcpSocket &link, qsizetype count)
{
    // The result of the wait is dropped on purpose: after a timeout the shorter data is returned
    // and the caller's comparison fails showing it. Extra bytes are returned as well, so a line
    // that is too long also fails.
    static_cast<void>(QTest::qWaitFor([&] { return link.bytesAvailable() >= count; }, kWait));
    return link.readAll();
}

/// Waits until the link has been closed by the other side; everything it sent is read.
bool closedByMascot(QTcpSocket &link, QByteArray &received)
{
    // Bytes that came before the close stay readable in the socket afterwards, so reading after
    // the wait misses nothing. They are appended to received even when the wait times out.
    const bool closed = QTest::qWaitFor([&] { return link.state() == QAbstractSocket::UnconnectedState; }, kWait);
    received += link.readAll();
    return closed;
}

/// The fields of the last frame with the tag among the bytes; empty when there is none.
QList<QByteArray> fieldsOf(const QByteArray &received, const char *tag)
{
    const QByteArray start = QByteArray(1, '\0') + tag;
    const qsizetype at = received.lastIndexOf(start);
    if (at < 0)
        return {};
    const qsizetype end = received.indexOf('\x01', at);
    if (end < 0)
        return {};
    return received.mid(at + start.size(), end - at - start.size()).split('%');
}

/// The %%%-separated fields of a frame, without the empty ones the split leaves between.
QList<QByteArray> recordOf(const QByteArray &received, const char *tag)
{
    QList<QByteArray> fields;
    const QList<QByteArray> parts = fieldsOf(received, tag);
    // "a%%%b" splits at '%' into a, "", "", b: every third part is a field.
    for (qsizetype i = 0; i < parts.size(); i += 3)
        fields << parts[i];
    return fields;
}

std::string unhex(const QByteArray &hex)
{
    return TalkUnhex(hex.toStdString()).value_or(std::string());
}

/// The test's side of a sealed talk, with the program's own sealing.
struct SealedPeer
{
    explicit SealedPeer(TalkKeys::Side ownSide) : side(ownSide), keys(ownSide) {}
    std::string Key() const { return TalkHex(keys.PublicKey()); }
    /// A link of the talk; the member asked shows its opening at once, the asker once proved.
    QByteArray NewLink()
    {
        link = std::make_unique<SealedLink>(keys);
        return side == TalkKeys::Side::Asked ? B(link->Opening()) : QByteArray();
    }
    /// What came on the socket, opened; false once the link failed.
    bool Take(QTcpSocket &socket)
    {
        const QByteArray bytes = socket.readAll();
        raw += bytes;
        return link->Feed(bytes.toStdString(), lines);
    }
    /// What the relay's join connection received after the join frame, opened.
    bool Follow(const QByteArray &received)
    {
        const qsizetype start = B(FamilyFrame("#JOINTLK#", std::string(64, '0'))).size() + followed;
        const QByteArray bytes = received.mid(start);
        followed += bytes.size();
        raw += bytes;
        return link->Feed(bytes.toStdString(), lines);
    }
    QByteArray Seal(std::string_view utf8) { return B(link->Seal(sj(utf8))); }

    TalkKeys::Side side;
    TalkKeys keys;
    std::unique_ptr<SealedLink> link;
    std::vector<std::string> lines;
    /// Every byte the link carried to the test.
    QByteArray raw;
    qsizetype followed = 0;
};

/// Connects link to the mascot's talk port and writes first on it once it stands.
bool dialMascot(QTcpSocket &link, const Mascot &mascot, const QByteArray &first)
{
    link.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort()));
    if (!link.waitForConnected(kWait))
        return false;
    link.write(first);
    link.flush();
    return true;
}

const std::string ticketA(32, '\x5a');
const std::string ticketB(32, '\xa5');

} // namespace

class TestTalk : public QObject
{
    Q_OBJECT

private slots:
    // Called by Qt Test around each test function and each data row, so no files or recorded boxes
    // carry over from one row to the next.
    void init();
    void cleanup();

    void windowAsCreated();
    void defaultButtonFollowsThePage_data();
    void defaultButtonFollowsThePage();
    void listenerSide();
    void connectorSide();
    void secondConnectionTurnedAway();
    void linesAsTyped();
    void refusalsAndFailures_data();
    void refusalsAndFailures();
    void listenFailsWhenThePortIsTaken();
    void noMemberFound();
    void addressesNotConnectedTo_data();
    void addressesNotConnectedTo();
    void requestWhileBusy();
    void strayServerWordsChangeNothing_data();
    void strayServerWordsChangeNothing();
    void failureToldBeforeTheBox();
    void talkAskedDuringTheFailureBox();
    void askedWhileChoosing();
    void familyReconnectedDuringTalk();
    void talkEntryNeedsTheFamily_data();
    void talkEntryNeedsTheFamily();
    void waitEndsWhenNobodyConnects();
    void longLinesCut();
    void logKeepsTheNewest();
    void peerBalloonsAtMostTenASecond();
    void saveLog_data();
    void saveLog();
    void saveDialog_data();
    void saveDialog();
    void logReadsOnADarkTheme();
    void twoMascotsTalkThroughTheRelay();
    void talkOutlivesTheRelay();

    void twoMascotsJoinedByTheRelay_data();
    void twoMascotsJoinedByTheRelay();
    void sealedTalkDirect();
    void sealedTalkThroughTheRelay();
    void strangerFirstIsNotTaken_data();
    void strangerFirstIsNotTaken();
    void plainPeerBehindATalkRelay();
    void relayOnly_data();
    void relayOnly();
    void askedJoinsWhenTheDirectLinkDoesNotProve();
    void sealedTalkBadInput_data();
    void sealedTalkBadInput();
    void relayTurnsTheTalkDown_data();
    void relayTurnsTheTalkDown();

private:
    /// A mascot on the scripted server, asked to connect to the test's peer on port.
    void arrangeConnector(Mascot &mascot, ScriptedServer &server, int peerPort, const std::string &address = "127.0.0.1");
    /// A mascot on the scripted server that has asked for a talk and waits for its peer.
    void arrangeListener(Mascot &mascot, ScriptedServer &server);
    /// A mascot on the scripted server talking, as the one asked, with the test's peer.
    void arrangeTalkingConnector(Mascot &mascot, ScriptedServer &server, PeerListener &peer);
    /// A mascot on a scripted server that joins talks, having asked for a sealed talk with
    /// member 7; the peer holds the mascot's key.
    void arrangeSealedAsker(Mascot &mascot, ScriptedServer &server, SealedPeer &asked);
    /// The mascot asked for a sealed talk by member 7 (asker's key in asker) at address, its
    /// answer read; asker then holds the mascot's key.
    void arrangeSealedAsked(Mascot &mascot, ScriptedServer &server, SealedPeer &asker, const std::string &address);
    /// As the relay on the mascot's join, the index-th connection: greeting, the ticket checked, "ok".
    void relayJoins(ScriptedServer &server, std::size_t index, const std::string &ticket);

    // Both live from init() to cleanup(). Mascots are local to the test functions and so are gone
    // before cleanup() removes the folder they were started in.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BoxRecorder> m_boxes;
};

// The files are written before the folder is set as the program's own, and the tests create their
// mascots after that, so a mascot finds them in place from the start.
void TestTalk::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), sj(messageFile)));
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nlocal=1\r\n"));
    Application::SetExeDir(m_dir->path().toStdString());
    m_boxes = std::make_unique<BoxRecorder>();
}

void TestTalk::cleanup()
{
    m_boxes.reset();
    m_dir.reset();
}

// Plays the server's part up to the point where the mascot is told to connect. The client port is
// set first because the mascot may connect as soon as the frame arrives. A failed QVERIFY here
// returns from the helper only; the calling test goes on to its next check.
void TestTalk::arrangeConnector(Mascot &mascot, ScriptedServer &server, int peerPort, const std::string &address)
{
    mascot.talk.csTalkClient.SetPort(peerPort);
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    server.Send(B(FamilyFrame("#LETSTLK#", sj(record({"ふたば", "やあ", "7", "hash", address})))));
}

// Leaves the mascot on the connecting page with its listener open. By the end the server has
// received "#REQFMLY#" and "#LETSTLK#" with 7, 23 bytes, and tests use that as their baseline.
void TestTalk::arrangeListener(Mascot &mascot, ScriptedServer &server)
{
    mascot.talk.ssTalkServ.SetPort(0);
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    // The button becomes usable when the offer has been read; clicking sooner would ask nobody.
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());
    mascot.click("Button2");
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    QVERIFY(mascot.talk.ssTalkServ.Active());
    QTRY_VERIFY(server.Received().contains(frame("#LETSTLK#", "7")));
}

void TestTalk::arrangeTalkingConnector(Mascot &mascot, ScriptedServer &server, PeerListener &peer)
{
    arrangeConnector(mascot, server, peer.Port());
    QVERIFY(peer.Accepted());
    QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
    // TalkSocket is set before the frame reaches the server. Waiting for the "1" as well keeps it
    // from turning up later, in the middle of what a test compares.
    QTRY_VERIFY(server.Received().endsWith(frame("#TLKFLAG#", "1")));
}

void TestTalk::windowAsCreated()
{
    Mascot mascot("いち");
    TfrmTalk &talk = mascot.talk;
    QVERIFY(!talk.isVisible());
    QCOMPARE(talk.windowTitle(), QStringLiteral("TIKO!ｷﾛﾙ ふぁみりー"));
    QCOMPARE(talk.size(), QSize(388, 181));
    QCOMPARE(talk.font().pixelSize(), 12);

    const auto *pages = mascot.child<QTabWidget>("pcPage");
    // isVisible() would be false for each child here, as the window has not been shown. isHidden()
    // tells that the tab bar itself was hidden, so pages can be changed by the program but not by
    // clicking a tab.
    QVERIFY(pages->tabBar()->isHidden());
    QStringList names;
    QStringList titles;
    for (int i = 0; i < pages->count(); ++i) {
        names << pages->widget(i)->objectName();
        titles << pages->tabText(i);
    }
    QCOMPARE(names, QStringList({"tsSelect", "tsTalk", "tsDenial", "tsConnecting", "tsTalkLog"}));
    QCOMPARE(titles, QStringList({"p", "会話", "拒否", "接続中", "会話ログ"}));
    QCOMPARE(mascot.page(), QStringLiteral("tsSelect"));

    const QList<std::pair<const char *, QString>> captions = {
        {"Label1", "会話相手を選択してください。"}, {"Label2", "表示名："}, {"Label3", "コメント："},
        {"lblDispName", ""}, {"lblComment", ""},
        {"Label4", "次の相手にメッセージを送信します。"}, {"Label5", "表示名："},
        {"Label9", "会話を切断しました Σ(ﾟДﾟ；ｴｰｯ!  "}, {"Label7", "表示名："},
        {"Label10", "次の相手に接続中です。。。"}, {"Label11", "表示名："}};
    for (const auto &[name, caption] : captions)
        QCOMPARE(mascot.text(name), caption);
    const QList<std::pair<const char *, QString>> buttons = {
        {"Button1", "次のふぁみりー(&N)"}, {"Button2", "会話(&T)"}, {"Button3", "送信"}, {"Button4", "切断(&D)"},
        {"Button5", "閉じる(&C)"}, {"Button6", "ログ(&L)"}, {"Button7", "戻る(&R)"}, {"Button8", "保存(&S)"}};
    for (const auto &[name, caption] : buttons)
        QCOMPARE(mascot.child<QPushButton>(name)->text(), caption);
    for (const char *name : {"Label2", "Label3", "Label5", "Label7", "Label11"})
        QVERIFY(mascot.child<QLabel>(name)->alignment() & Qt::AlignRight);

    const auto *faces = mascot.child<QComboBox>("cbFace");
    QCOMPARE(faces->count(), 3);
    QCOMPARE(faces->itemText(0), QStringLiteral("[なし]"));
    QCOMPARE(faces->itemText(2), QStringLiteral("(´ー`)"));
    QCOMPARE(faces->currentIndex(), 0);
    QVERIFY(!faces->isEditable());
    QVERIFY(mascot.child<QComboBox>("cbSay")->isEditable());
    QVERIFY(mascot.child<QPlainTextEdit>("mmTalkLog")->isReadOnly());
    QVERIFY(mascot.child<QWidget>("pnlEnpitsu") != nullptr);
    QCOMPARE(mascot.child<QWidget>("pnlEnpitsu")->size(), QSize(41, 41));
    // The family menu's talk entry: only while connected and this window is hidden.
    QVERIFY(!mascot.form.miFam2->Enabled());
    mascot.form.SetFamilyMenu(true);
    QVERIFY(mascot.form.miFam2->Enabled());
    talk.show();
    // No SetFamilyMenu() call comes between showing the window and this check, so showing it must
    // update the menu entry by itself. The next call then asks for the entry again and must still
    // be refused while the window is visible.
    QVERIFY(!mascot.form.miFam2->Enabled());
    mascot.form.SetFamilyMenu(true);
    QVERIFY(!mascot.form.miFam2->Enabled());
    talk.hide();
    mascot.form.SetFamilyMenu(false);
    QVERIFY(!mascot.form.miFam2->Enabled());
}

void TestTalk::defaultButtonFollowsThePage_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("pencil");
    QTest::newRow("selection") << int(TfrmTalk::Page::Select) << "Button2" << true;
    QTest::newRow("talk") << int(TfrmTalk::Page::Talk) << "Button3" << true;
    QTest::newRow("refusal") << int(TfrmTalk::Page::Denial) << "Button5" << true;
    // The log page is the one where the pencil picture is hidden.
    QTest::newRow("log") << int(TfrmTalk::Page::TalkLog) << "Button7" << false;
    // An empty button name means that no visible button may be the default, so Enter triggers
    // nothing while the connection is being made.
    QTest::newRow("connecting") << int(TfrmTalk::Page::Connecting) << "" << true;
}

// Checks which button Enter presses on each page and where the pencil picture stands. The window
// has to be shown, because the test depends on real visibility.
void TestTalk::defaultButtonFollowsThePage()
{
    QFETCH(int, page);
    QFETCH(QString, button);
    QFETCH(bool, pencil);
    Mascot mascot("いち");
    mascot.talk.show();
    // Through another page first, so that the page's own choice is what stands.
    mascot.talk.SetPage(TfrmTalk::Page::TalkLog);
    mascot.talk.SetPage(TfrmTalk::Page::Select);
    mascot.talk.SetPage(static_cast<TfrmTalk::Page>(page));
    QStringList defaults;
    // Default buttons on other pages are left out by the visibility test. The names go into a list
    // so that two visible defaults on one page fail too.
    for (const QPushButton *each : mascot.talk.findChildren<QPushButton *>())
        if (each->isDefault() && each->isVisible())
            defaults << each->objectName();
    QCOMPARE(defaults, button.isEmpty() ? QStringList() : QStringList{button});
    const QWidget *pen = mascot.child<QWidget>("pnlEnpitsu");
    QCOMPARE(pen->isVisible(), pencil);
    // Drawn above the pages, at the top right.
    if (pencil) {
        // childAt() gives the topmost widget at that point: the panel or a child of it if the
        // panel is on top, a page widget if it is covered.
        const QWidget *top = mascot.talk.childAt(pen->geometry().center());
        QVERIFY(top && (top == pen || top->parentWidget() == pen));
        // right() is the last column inside the widget. With the 388 pixel wide window this is 388
        // - 1 - 4 = 383, so the 41 pixel panel starts at column 343.
        QCOMPARE(pen->geometry().right(), mascot.talk.width() - 1 - 4);
    }
}

void TestTalk::listenerSide()
{
    ScriptedServer server;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    mascot.talk.ssTalkServ.SetPort(0);
    QVERIFY(mascot.form.miFam2->Enabled());
    QVERIFY(mascot.form.Timer1.Active());

    // Choosing a member.
    mascot.form.miFam2->Click();
    QVERIFY(mascot.talk.isVisible());
    QVERIFY(!mascot.form.miFam2->Enabled());
    QCOMPARE(mascot.page(), QStringLiteral("tsSelect"));
    QVERIFY(!mascot.child<QPushButton>("Button2")->isEnabled());
    QVERIFY(server.HasReceived(11));
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_COMPARE(mascot.text("lblDispName"), QStringLiteral("ふたば"));
    QCOMPARE(mascot.text("lblComment"), QStringLiteral("やあ"));
    QVERIFY(mascot.child<QPushButton>("Button2")->isEnabled());
    QCOMPARE(mascot.talk.Session.Peer.ID, 7u);

    // Asking: listening before the request goes out.
    mascot.click("Button2");
    QVERIFY(mascot.talk.IsListener());
    QVERIFY(mascot.talk.ssTalkServ.Active());
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    QCOMPARE(mascot.text("Label12"), QStringLiteral("ふたば"));
    QVERIFY(!mascot.child<QPushButton>("Button2")->isEnabled());

    // The peer connects; nothing is written on the link by either side.
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort()));
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    QCOMPARE(mascot.text("Label6"), QStringLiteral("ふたば"));
    QVERIFY(mascot.form.TrayIcon2.Visible());
    QCOMPARE(ToQString(mascot.form.TrayIcon2.Hint()), QStringLiteral("ふたば (直接・暗号化されていません)"));
    QVERIFY(!mascot.form.Timer1.Active());
    QVERIFY(!mascot.form.miFam2->Enabled());

    // Two lines that arrive in one read are one line; a line cut in two reads is two.
    peer.write(sj("こんにちは").c_str());
    peer.write(sj("！").c_str());
    peer.flush();
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2), QStringList{"ふたば|こんにちは！|1"});
    peer.write("ab");
    peer.flush();
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).size(), 2);
    peer.write("cd");
    peer.flush();
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).size(), 3);
    QCOMPARE(mascot.log(), QStringLiteral("ふたば:\n\tこんにちは！\nふたば:\n\tab\nふたば:\n\tcd"));

    // The peer ends the talk: one "0" now, another when the window is closed. What the
    // server has before is what was sent, not what has arrived by now on a busy machine.
    const QByteArray beforeEnd = frame("#REQFMLY#") + frame("#LETSTLK#", "7") + frame("#TLKFLAG#", "1");
    QVERIFY(server.HasReceived(beforeEnd.size()));
    peer.disconnectFromHost();
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QCOMPARE(mascot.text("Label8"), QStringLiteral("ふたば"));
    QVERIFY(!mascot.form.TrayIcon2.Visible());
    QVERIFY(mascot.form.Timer1.Active());
    QVERIFY(mascot.form.miFam2->Enabled());
    QVERIFY(mascot.talk.ssTalkServ.Active());
    mascot.click("Button5");
    QVERIFY(!mascot.talk.isVisible());
    QVERIFY(!mascot.talk.ssTalkServ.Active());
    QVERIFY(mascot.form.miFam2->Enabled());
    QVERIFY(server.HasReceived(beforeEnd.size() + 2 * 12));
    QCOMPARE(server.Received(), beforeEnd + frame("#TLKFLAG#", "0") + frame("#TLKFLAG#", "0"));
    QVERIFY(m_boxes->boxes.empty());
}

void TestTalk::connectorSide()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    arrangeConnector(mascot, server, peer.Port());
    QVERIFY(peer.Accepted());
    QTRY_VERIFY(mascot.form.TrayIcon2.Visible());
    // Not asked, not shown: the talk icon is the way in.
    QVERIFY(!mascot.talk.isVisible());
    QVERIFY(!mascot.talk.IsListener());
    QCOMPARE(ToQString(mascot.form.TrayIcon2.Hint()), QStringLiteral("ふたば (直接・暗号化されていません)"));
    QVERIFY(!mascot.form.Timer1.Active());
    QCOMPARE(ToQString(mascot.talk.Session.Peer.Address), QStringLiteral("127.0.0.1"));
    mascot.form.TrayIcon2MouseDown(Qt::RightButton);
    QVERIFY(!mascot.talk.isVisible());
    mascot.form.TrayIcon2MouseDown(Qt::LeftButton);
    QVERIFY(mascot.talk.isVisible());
    QCOMPARE(mascot.page(), QStringLiteral("tsTalk"));
    QCOMPARE(mascot.text("Label6"), QStringLiteral("ふたば"));

    // The user's own line, sent with Enter: balloon on the main icon, log, history.
    auto *say = mascot.child<QComboBox>("cbSay");
    say->setEditText(QStringLiteral("げんき？"));
    QTest::keyClick(say->lineEdit(), Qt::Key_Return);
    QCOMPARE(readBytes(peer.Link(), 8), B(sj("げんき？")));
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon).constLast(), QStringLiteral("いち|げんき？|1"));
    QCOMPARE(mascot.log(), QStringLiteral("いち:\n\tげんき？"));
    QCOMPARE(say->count(), 1);
    // A character Shift_JIS lacks shows as it will be sent as soon as the input method commits it.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("♣ね"));
    QCoreApplication::sendEvent(say->lineEdit(), &commit);
    QCOMPARE(say->currentText(), QStringLiteral("〓ね"));
    say->clearEditText();

    // 切断(&D): the link closes, exactly one "0", the window goes away.
    const QByteArray beforeEnd = frame("#TLKFLAG#", "1");
    QVERIFY(server.HasReceived(beforeEnd.size()));
    mascot.click("Button4");
    QByteArray afterEnd;
    QVERIFY(closedByMascot(peer.Link(), afterEnd));
    QVERIFY(afterEnd.isEmpty());
    QVERIFY(!mascot.talk.isVisible());
    QVERIFY(!mascot.form.TrayIcon2.Visible());
    QVERIFY(mascot.form.Timer1.Active());
    QVERIFY(mascot.form.miFam2->Enabled());
    QCOMPARE(mascot.talk.Session.Peer.ID, 0u);
    QVERIFY(server.HasReceived(beforeEnd.size() + 12));
    QTest::qWait(50);
    QCOMPARE(server.Received(), beforeEnd + frame("#TLKFLAG#", "0"));

    // The next time the window opens from the menu, it is on the selection page.
    mascot.form.miFam2->Click();
    QCOMPARE(mascot.page(), QStringLiteral("tsSelect"));
    QVERIFY(m_boxes->boxes.empty());
}

// A listener serves one peer. A later connection must be closed without disturbing the talk and
// without being reported to the server.
void TestTalk::secondConnectionTurnedAway()
{
    ScriptedServer server;
    Mascot mascot("いち");
    arrangeListener(mascot, server);
    const auto port = static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort());
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));

    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(second.state(), QAbstractSocket::UnconnectedState);
    // The talk goes on with the first.
    QVERIFY(mascot.talk.TalkSocket != nullptr);
    mascot.say(QStringLiteral("abc"));
    QCOMPARE(readBytes(first, 3), QByteArray("abc"));
    QCOMPARE(mascot.page(), QStringLiteral("tsTalk"));
    // One "1" in total: the connection that was turned away leaves no trace in the frames.
    QTRY_COMPARE(server.Received(), frame("#REQFMLY#") + frame("#LETSTLK#", "7") + frame("#TLKFLAG#", "1"));
}

// Compares what one sent line becomes in each place: bytes on the link, balloon, page, history and
// log. The link gets the line alone, while the log adds the speaker's name, a tab and line breaks.
void TestTalk::linesAsTyped()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    // Before any link, sending does nothing at all.
    mascot.say(QStringLiteral("まだ"));
    QCOMPARE(mascot.log(), QString());
    QVERIFY(balloonsOf(balloons, mascot.form.TrayIcon).isEmpty());

    arrangeConnector(mascot, server, peer.Port());
    QVERIFY(peer.Accepted());
    QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
    mascot.say(QStringLiteral("abc"));
    QCOMPARE(readBytes(peer.Link(), 3), QByteArray("abc"));
    // A face, one blank, the text; the face stays chosen for the next line.
    mascot.say(QStringLiteral("やあ"), 2);
    const QByteArray withFace = B(sj("(´ー`) やあ"));
    QCOMPARE(readBytes(peer.Link(), withFace.size()), withFace);
    QCOMPARE(mascot.child<QComboBox>("cbFace")->currentIndex(), 2);
    // An empty line with no face writes nothing, yet is shown, logged and remembered.
    mascot.say(QString(), 0);
    // Nothing is expected, so there is no event to wait for; a fixed time has to pass before zero
    // bytes means anything.
    QTest::qWait(100);
    QCOMPARE(peer.Link().bytesAvailable(), qint64(0));
    // After the family connection's own balloon.
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon).mid(1),
             QStringList({"いち|abc|1", "いち|(´ー`) やあ|1", "いち||1"}));
    QCOMPARE(mascot.log(), QStringLiteral("いち:\n\tabc\nいち:\n\t(´ー`) やあ\nいち:\n\t"));
    const auto *say = mascot.child<QComboBox>("cbSay");
    // Sending empties the edit box. The history has the newest line first and keeps the text
    // without its face, so "(´ー`) やあ" is remembered as "やあ". The line tried before there was a
    // link is not in it.
    QCOMPARE(say->currentText(), QString());
    QStringList history;
    for (int i = 0; i < say->count(); ++i)
        history << say->itemText(i);
    QCOMPARE(history, QStringList({"", "やあ", "abc"}));
    // The log file holds the very bytes.
    QCOMPARE(B(mascot.talk.TalkLog), B(sj("いち:\r\n\tabc\r\nいち:\r\n\t(´ー`) やあ\r\nいち:\r\n\t\r\n")));
}

// sentAfter is what the mascot tells the server because of the event. A refusal is answered with
// nothing. A failure reported by the server gets a "0". A failed connect of the mascot's own also
// names the member who asked, with "#TFAILED#" and 7, since the server cannot know of it
// otherwise.
void TestTalk::refusalsAndFailures_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("sentAfter");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("shown");
    QTest::newRow("refused while waiting") << "denial" << QByteArray() << QStringList() << true;
    QTest::newRow("server: failed while waiting")
        << "failed-waiting" << frame("#TLKFLAG#", "0") << QStringList{connectFailedBox} << true;
    QTest::newRow("server: failed while talking")
        << "failed-talking" << frame("#TLKFLAG#", "0")
        << QStringList{QStringLiteral("TIKO!ｷﾛﾙ|会話相手にソケットエラーが発生しました。|3")} << true;
    QTest::newRow("connect refused")
        << "refused" << frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7") << QStringList{connectFailedBox} << false;
}

void TestTalk::refusalsAndFailures()
{
    QFETCH(QString, event);
    QFETCH(QByteArray, sentAfter);
    QFETCH(QStringList, boxes);
    QFETCH(bool, shown);
    ScriptedServer server;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    std::unique_ptr<QTcpSocket> peer;
    const RefusingPort refusing;
    if (event == "refused") {
        arrangeConnector(mascot, server, refusing.Port());
        QTRY_COMPARE(m_boxes->boxes.size(), 1u);
    } else {
        arrangeListener(mascot, server);
        if (event == "failed-talking") {
            peer = std::make_unique<QTcpSocket>();
            peer->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort()));
            QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
            QVERIFY(server.HasReceived(11 + 12 + 12)); // up to "#TLKFLAG#" "1"
        }
    }
    if (event != "refused")
        mascot.form.TrayIcon2.SetVisible(true);
    const QByteArray before = server.Received();
    if (event == "denial")
        server.Send(frame("#TLKDNAL#"));
    else if (event != "refused")
        server.Send(frame("#TFAILED#", "7"));
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QTRY_COMPARE(boxTexts(*m_boxes), boxes);
    QCOMPARE(mascot.text("Label8"), QStringLiteral("ふたば"));
    // The member asked could not reach the asker, and this server joins no talks.
    QCOMPARE(mascot.text("lblReason"), event == "refused" ? QStringLiteral("相手のルーターが接続を受け付けず、ふぁみりーのサーバーは会話を中継しません。") : QString());
    QCOMPARE(mascot.talk.isVisible(), shown);
    QVERIFY(!mascot.form.TrayIcon2.Visible());
    QVERIFY(mascot.talk.TalkSocket == nullptr);
    QVERIFY(mascot.form.Timer1.Active());
    const qsizetype from = event == "refused" ? 0 : before.size();
    QVERIFY(server.HasReceived(from + sentAfter.size()));
    QTest::qWait(50);
    QCOMPARE(server.Received().mid(from), sentAfter);
    if (peer) // the failed link is let go of on this side too
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);

    // Closing afterwards: a listener stops listening and says so; the menu entry is back.
    const QByteArray beforeClose = server.Received();
    mascot.talk.close();
    QVERIFY(!mascot.talk.ssTalkServ.Active());
    QVERIFY(mascot.form.miFam2->Enabled());
    const QByteArray closing = event == "refused" ? QByteArray() : frame("#TLKFLAG#", "0");
    QVERIFY(server.HasReceived(beforeClose.size() + closing.size()));
    QTest::qWait(50);
    QCOMPARE(server.Received().mid(beforeClose.size()), closing);
}

void TestTalk::listenFailsWhenThePortIsTaken()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    ScriptedServer server;
    Mascot mascot("いち");
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    mascot.talk.ssTalkServ.SetPort(taken.serverPort());
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());
    mascot.click("Button2");
    // The general error report, and no request.
    QCOMPARE(m_boxes->boxes.size(), 1u);
    QCOMPARE(m_boxes->boxes[0].icon, MessageBox::Icon::Error);
    QVERIFY(ToQString(m_boxes->boxes[0].text).contains(QString::number(taken.serverPort())));
    QCOMPARE(mascot.page(), QStringLiteral("tsSelect"));
    QVERIFY(!mascot.child<QPushButton>("Button2")->isEnabled());
    QVERIFY(mascot.talk.IsListener());
    QTest::qWait(50);
    QCOMPARE(server.Received(), frame("#REQFMLY#"));
}

void TestTalk::noMemberFound()
{
    ScriptedServer server;
    Mascot mascot("いち");
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());

    // The offer stands while the box is open and is gone once it is closed.
    QString labelDuringBox;
    bool buttonDuringBox = false;
    MessageBox::Box box;
    MessageBox::SetResponder([&](const MessageBox::Box &shown) {
        box = shown;
        labelDuringBox = mascot.text("lblDispName");
        buttonDuringBox = mascot.child<QPushButton>("Button2")->isEnabled();
        return MessageBox::Result::Ok;
    });
    mascot.click("Button1");
    server.Send(frame("#REQFMLY#", "not found"));
    QTRY_COMPARE(ToQString(box.text), QStringLiteral("会話可能な相手が見つかりませんでした。"));
    QCOMPARE(ToQString(box.caption), QStringLiteral("(((( ;ﾟдﾟ)))ｱﾜﾜﾜﾜ"));
    QCOMPARE(box.icon, MessageBox::Icon::Exclamation);
    QCOMPARE(labelDuringBox, QStringLiteral("ふたば"));
    QVERIFY(buttonDuringBox);
    QCOMPARE(mascot.text("lblDispName"), QString());
    QCOMPARE(mascot.text("lblComment"), QString());
    QVERIFY(!mascot.child<QPushButton>("Button2")->isEnabled());
    QCOMPARE(mascot.talk.Session.Peer.ID, 0u);
    // With no member offered, asking does nothing.
    mascot.talk.RequestTalk();
    QVERIFY(!mascot.talk.ssTalkServ.Active());
    QCOMPARE(server.Received(), frame("#REQFMLY#") + frame("#REQFMLY#"));
}

void TestTalk::addressesNotConnectedTo_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("host name") << "localhost";
    QTest::newRow("broadcast") << "255.255.255.255";
    QTest::newRow("multicast") << "224.0.0.1";
    QTest::newRow("unspecified") << "0.0.0.0";
    QTest::newRow("short form") << "127.1";
}

// Treated like a refused connect: the same box and the same two frames, a "0" and the failure of
// member 7. The listener then confirms that nobody tried to connect.
void TestTalk::addressesNotConnectedTo()
{
    QFETCH(QString, address);
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    arrangeConnector(mascot, server, peer.Port(), address.toStdString());
    QTRY_COMPARE(boxTexts(*m_boxes), QStringList{connectFailedBox});
    QVERIFY(!mascot.talk.csTalkClient.Active());
    QTest::qWait(100);
    QVERIFY(!peer.HasPending());
    QCOMPARE(server.Received(), frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7"));
}

void TestTalk::requestWhileBusy()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    arrangeConnector(mascot, server, peer.Port());
    QVERIFY(peer.Accepted());
    QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
    // The link's "#TLKFLAG#" "1" is still on its way when the link stands here.
    QTRY_VERIFY(server.Received().endsWith(frame("#TLKFLAG#", "1")));
    const QByteArray before = server.Received();
    server.Send(B(FamilyFrame("#LETSTLK#", sj(record({"みつば", "ども", "9", "hash", "127.0.0.1"})))));
    server.Send(B(FamilyFrame("#REQFMLY#", sj(record({"よつば", "ども", "11", "hash"})))));
    QVERIFY(server.HasReceived(before.size() + 12));
    QTest::qWait(50);
    // The asker hears it failed; the talk keeps its peer and its link.
    QCOMPARE(server.Received().mid(before.size()), frame("#TFAILED#", "9"));
    QCOMPARE(ToQString(mascot.talk.Session.Peer.Name), QStringLiteral("ふたば"));
    QCOMPARE(mascot.talk.Session.Peer.ID, 7u);
    QVERIFY(mascot.talk.TalkSocket == &mascot.talk.csTalkClient.Socket());
    QCOMPARE(peer.Link().state(), QAbstractSocket::ConnectedState);
}

// The peer is member 7 in the waiting and talking rows. A failure counts only if it names that
// member, so 9 and an empty payload are ignored; a refusal counts only while waiting.
void TestTalk::strayServerWordsChangeNothing_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("failure while idle") << "idle" << frame("#TFAILED#", "7");
    QTest::newRow("refusal while idle") << "idle" << frame("#TLKDNAL#");
    QTest::newRow("failure of another member while waiting") << "waiting" << frame("#TFAILED#", "9");
    QTest::newRow("failure naming nobody while waiting") << "waiting" << frame("#TFAILED#");
    QTest::newRow("failure of another member while talking") << "talking" << frame("#TFAILED#", "9");
    QTest::newRow("refusal while talking") << "talking" << frame("#TLKDNAL#");
}

void TestTalk::strayServerWordsChangeNothing()
{
    QFETCH(QString, state);
    QFETCH(QByteArray, bytes);
    ScriptedServer server;
    Mascot mascot("いち");
    std::unique_ptr<QTcpSocket> peer;
    if (state == "idle") {
        QVERIFY(connectTo(mascot, server.Port()));
        QVERIFY(server.Accepted());
    } else {
        arrangeListener(mascot, server);
    }
    if (state == "talking") {
        peer = std::make_unique<QTcpSocket>();
        peer->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort()));
        QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
        QTRY_VERIFY(server.Received().endsWith(frame("#TLKFLAG#", "1")));
    }
    const QString page = mascot.page();
    const bool shown = mascot.talk.isVisible();
    const bool icon = mascot.form.TrayIcon2.Visible();
    TCustomWinSocket *const link = mascot.talk.TalkSocket;
    const QByteArray before = server.Received();

    // A word of the server that concerns no talk under way; then one that shows it was read.
    server.Send(bytes + frame("#IDENTIF#", "42"));
    // The server's frames are read in order, so once FamilyID is 42 the stray word before it has
    // been handled. Without that marker the checks below could run too early and pass for no
    // reason.
    QTRY_COMPARE(mascot.form.FamilyID, 42u);
    QTest::qWait(50);
    QCOMPARE(mascot.page(), page);
    QCOMPARE(mascot.talk.isVisible(), shown);
    QCOMPARE(mascot.form.TrayIcon2.Visible(), icon);
    QVERIFY(mascot.talk.TalkSocket == link);
    // The listener is open while waiting and also during the talk; AwaitingPeer() tells the two
    // apart.
    QCOMPARE(mascot.talk.ssTalkServ.Active(), state != "idle");
    QCOMPARE(mascot.talk.AwaitingPeer(), state == "waiting");
    QCOMPARE(boxTexts(*m_boxes), QStringList());
    QCOMPARE(server.Received().mid(before.size()), QByteArray());
    if (peer)
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
}

void TestTalk::failureToldBeforeTheBox()
{
    // While the box is open the peer has already heard: it may be minutes before the
    // user closes it, and a late word could end whatever the peer does by then.
    ScriptedServer server;
    Mascot mascot("いち");
    bool toldFirst = false;
    // Takes the place of the recorder's responder, so it adds the box to m_boxes itself. It then
    // runs the event loop before returning, which means the frames are looked for while the box is
    // still open. If the mascot sent them after the box, toldFirst would stay false.
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        m_boxes->boxes.push_back(box);
        toldFirst = QTest::qWaitFor(
            [&] { return server.Received() == frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7"); }, 1000);
        return MessageBox::Result::Ok;
    });
    const RefusingPort refusing;
    arrangeConnector(mascot, server, refusing.Port());
    QTRY_COMPARE(boxTexts(*m_boxes), QStringList{connectFailedBox});
    QVERIFY(toldFirst);
    QTest::qWait(50);
    // The whole exchange is compared again after the box is closed, so a second "0" or "#TFAILED#"
    // sent late would fail here.
    QCOMPARE(server.Received(), frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7"));
}

void TestTalk::talkAskedDuringTheFailureBox()
{
    // The box of a failed attempt is open when another member asks: the talk that the
    // box's loop begins is not ended when the box is closed.
    ScriptedServer server;
    PeerListener other;
    Mascot mascot("いち");
    bool linked = false;
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        m_boxes->boxes.push_back(box);
        mascot.talk.csTalkClient.SetPort(other.Port());
        server.Send(B(FamilyFrame("#LETSTLK#", sj(record({"みつば", "ども", "9", "hash", "127.0.0.1"})))));
        linked = QTest::qWaitFor([&] { return mascot.talk.TalkSocket != nullptr; }, kWait);
        return MessageBox::Result::Ok;
    });
    const RefusingPort refusing;
    arrangeConnector(mascot, server, refusing.Port());
    QTRY_COMPARE(boxTexts(*m_boxes), QStringList{connectFailedBox});
    QVERIFY(linked);
    QVERIFY(other.Accepted());
    QTest::qWait(50);
    QVERIFY(mascot.talk.TalkSocket == &mascot.talk.csTalkClient.Socket());
    QCOMPARE(mascot.talk.Session.Peer.ID, 9u);
    QVERIFY(mascot.form.TrayIcon2.Visible());
    QCOMPARE(other.Link().state(), QAbstractSocket::ConnectedState);
    // Member 7 hears of its failure, member 9's talk is on.
    QCOMPARE(server.Received(), frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7") + frame("#TLKFLAG#", "1"));
}

void TestTalk::askedWhileChoosing()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    mascot.talk.csTalkClient.SetPort(peer.Port());
    mascot.talk.ssTalkServ.SetPort(0);
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());

    // Another member asks while member 7 is offered: the talk is with member 9.
    server.Send(B(FamilyFrame("#LETSTLK#", sj(record({"みつば", "ども", "9", "hash", "127.0.0.1"})))));
    QVERIFY(peer.Accepted());
    QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
    QTRY_VERIFY(server.Received().endsWith(frame("#TLKFLAG#", "1")));
    QVERIFY(!mascot.child<QPushButton>("Button2")->isEnabled());
    const QByteArray before = server.Received();
    mascot.talk.RequestTalk();
    QTest::qWait(50);
    QVERIFY(!mascot.talk.IsListener());
    QVERIFY(!mascot.talk.ssTalkServ.Active());
    QCOMPARE(mascot.talk.Session.Peer.ID, 9u);
    QCOMPARE(server.Received().mid(before.size()), QByteArray());
    QCOMPARE(peer.Link().state(), QAbstractSocket::ConnectedState);
}

void TestTalk::familyReconnectedDuringTalk()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    arrangeTalkingConnector(mascot, server, peer);
    server.Peer().disconnectFromHost();
    QTRY_VERIFY(!mascot.form.csTiko.Active());
    QVERIFY(!mascot.form.miFam2->Enabled());

    // The talk goes on; the new connection does not offer a new one, and tells the server
    // once greeted that this member is talking.
    mascot.form.miFam0->Click();
    QVERIFY(server.Accepted(2));
    QTRY_VERIFY(mascot.form.csTiko.Socket().Connected());
    QVERIFY(!mascot.form.miFam2->Enabled());
    server.Send(frame("#VERSION#", "1"));
    const QByteArray greeting = frame("#DSPNAME#", "いち") + frame("#COMMENT#", "よろしく") +
                                B(FamilyFrame("#SETHASH#", mascot.form.IdentityHash)) + frame("#ABILITY#", "talk-relay") +
                                frame("#TLKFLAG#", "1");
    QVERIFY(server.HasReceived(greeting.size()));
    QTest::qWait(50);
    QCOMPARE(server.Received(), greeting);
    QVERIFY(mascot.talk.TalkSocket != nullptr);

    // Once the talk is over, the entry is back.
    peer.Link().disconnectFromHost();
    QTRY_VERIFY(mascot.talk.TalkSocket == nullptr);
    QVERIFY(mascot.form.miFam2->Enabled());
}

// Three ways for a talk or a wait to end, each run after the family connection has been lost. In
// connectorSide() and listenerSide() the end brings the menu entry back; here it must stay
// disabled.
void TestTalk::talkEntryNeedsTheFamily_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("window closed while waiting") << "close-waiting";
    QTest::newRow("peer leaves the talk") << "peer-leaves";
    QTest::newRow("talk ended with the button") << "button";
}

void TestTalk::talkEntryNeedsTheFamily()
{
    QFETCH(QString, end);
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    if (end == "close-waiting")
        arrangeListener(mascot, server);
    else
        arrangeTalkingConnector(mascot, server, peer);
    server.Peer().disconnectFromHost();
    QTRY_VERIFY(!mascot.form.csTiko.Active());

    if (end == "close-waiting") {
        mascot.talk.close();
        QVERIFY(!mascot.talk.ssTalkServ.Active());
    } else if (end == "peer-leaves") {
        peer.Link().disconnectFromHost();
        QTRY_VERIFY(mascot.talk.TalkSocket == nullptr);
    } else {
        mascot.form.N9->Click();
        mascot.click("Button4");
        QVERIFY(mascot.talk.TalkSocket == nullptr);
    }
    // With no family connection a selection page would ask nobody.
    QVERIFY(!mascot.form.miFam2->Enabled());
}

// With the wait shortened to 200 ms, nobody connects and the mascot gives up by itself, as if the
// connection had failed.
void TestTalk::waitEndsWhenNobodyConnects()
{
    ScriptedServer server;
    Mascot mascot("いち");
    // Set before the helper asks for the talk, as the wait starts with the request.
    mascot.talk.PeerWaitMs = 200;
    arrangeListener(mascot, server);
    const QByteArray asked = frame("#REQFMLY#") + frame("#LETSTLK#", "7");
    QTRY_COMPARE(boxTexts(*m_boxes), QStringList{connectFailedBox});
    // Giving up closes the listener by itself, unlike a failure reported by the server, where it
    // stays open until the window is closed. That is why closing the window below sends no further
    // "0".
    QVERIFY(!mascot.talk.ssTalkServ.Active());
    QVERIFY(!mascot.talk.AwaitingPeer());
    QCOMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QVERIFY(mascot.form.Timer1.Active());
    QVERIFY(mascot.form.miFam2->Enabled());
    QTest::qWait(50);
    QCOMPARE(server.Received(), asked + frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7"));

    // Closing says nothing more; the window can ask again.
    mascot.talk.close();
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());
    mascot.click("Button2");
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    QVERIFY(mascot.talk.ssTalkServ.Active());
    QTRY_VERIFY(server.Received().endsWith(asked));
    // Checks the whole exchange: the first request, a single "0" and failure, then a second
    // request that looks just like the first.
    QCOMPARE(server.Received(), asked + frame("#TLKFLAG#", "0") + frame("#TFAILED#", "7") + asked);
}

void TestTalk::longLinesCut()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    arrangeTalkingConnector(mascot, server, peer);
    // 16 MiB of two-byte characters in one write, whatever reads the network makes of it.
    const std::string huge = sj("あ") + std::string(16 << 20, 'a');
    peer.Link().write(huge.data(), static_cast<qint64>(huge.size()));
    QTRY_VERIFY_WITH_TIMEOUT(peer.Link().bytesToWrite() == 0, 30000);
    QTRY_VERIFY(balloonsOf(balloons, mascot.form.TrayIcon2).size() > 1);
    QTest::qWait(200);
    // After the one that says who is talking.
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).constFirst(), QStringLiteral("ふたば|ふたばさんが話しかけています|1"));
    for (const Balloon &balloon : balloons.shown) {
        if (balloon.owner != &mascot.form.TrayIcon2 || balloon.text.endsWith(QStringLiteral("さんが話しかけています")))
            continue;
        const std::string text = FromQString(balloon.text);
        QVERIFY(text.size() <= 4096);
        QVERIFY(balloon.text.endsWith(QStringLiteral("…")));
    }
    // The first line starts on a character; the log keeps what the balloons show.
    QVERIFY(B(mascot.talk.TalkLog).startsWith(B(sj("ふたば:\r\n\tあa"))));
    QVERIFY(mascot.talk.TalkLog.size() <= std::size_t(1) << 20);
    QVERIFY(mascot.talk.TalkLog.size() < huge.size() / 8);
}

// An entry is the name, ":", a line break, a tab, the text and a line break. With these texts that
// is up to 1040 bytes, so 2000 of them come to about twice the 1 MiB limit and the older half must
// go.
void TestTalk::logKeepsTheNewest()
{
    Mascot mascot("いち");
    // Lines of 1 KiB, one of them holding line breaks of its own, far past the log's 1 MiB.
    const int lines = 2000;
    for (int i = 0; i < lines; ++i) {
        const std::string number = std::to_string(i);
        // Entry 1990 is among the newest and survives. Its own line breaks must not make it count
        // as several entries, or the page and the log would drift apart.
        const std::string text = i == lines - 10 ? "one\r\ntwo\r\nthree" : number + std::string(1024, 'x');
        mascot.talk.AddToLog(i % 2 ? sj("ふたば") : sj("いち"), text);
    }
    const std::string &log = mascot.talk.TalkLog;
    QVERIFY(log.size() <= std::size_t(1) << 20);
    // Entries are dropped whole, so the log may fall short of the limit by less than one entry.
    // The largest here is 6 + 4 + 4 + 1024 + 2 = 1040 bytes, and 1100 leaves a little room.
    QVERIFY(log.size() > (std::size_t(1) << 20) - 1100);
    // Whole entries are dropped from the start; the newest is last.
    QVERIFY(B(log).startsWith(B(sj("いち:\r\n"))) || B(log).startsWith(B(sj("ふたば:\r\n"))));
    // The last index, 1999, is odd, so the newest entry belongs to "ふたば".
    QVERIFY(B(log).endsWith(B(sj("ふたば:\r\n\t1999") + std::string(1024, 'x') + "\r\n")));
    // The page shows exactly what is kept.
    QString kept = ToQString(log);
    kept.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Each entry in the file ends with a line break, but the page has none after the last one.
    kept.chop(1);
    QCOMPARE(mascot.log(), kept);
    // Saving writes what is kept.
    const QString path = m_dir->filePath("log.txt");
    mascot.talk.ChooseLogFile = [&]() -> std::optional<TfrmTalk::LogFile> { return TfrmTalk::LogFile{path}; };
    mascot.talk.Button8Click();
    QCOMPARE(B(ReadFileBytes(path)), B(log));
}

void TestTalk::peerBalloonsAtMostTenASecond()
{
    ScriptedServer server;
    PeerListener peer;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    arrangeTalkingConnector(mascot, server, peer);
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).size(), 1);
    balloons.shown.clear();
    QElapsedTimer elapsed;
    elapsed.start();
    const int lines = 30;
    for (int i = 0; i < lines; ++i) {
        // One read each: the next line goes once this one is in the log.
        const QByteArray line = "line" + QByteArray::number(i);
        peer.Link().write(line);
        peer.Link().flush();
        QTRY_VERIFY(B(mascot.talk.TalkLog).endsWith("\t" + line + "\r\n"));
    }
    const qint64 seconds = elapsed.elapsed() / 1000 + 1;
    const auto shown = balloonsOf(balloons, mascot.form.TrayIcon2).size();
    QVERIFY2(shown >= 10 && shown <= 10 * seconds, qPrintable(QString::number(shown)));
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).constFirst(), QStringLiteral("ふたば|line0|1"));
    QCOMPARE(mascot.log().count(QStringLiteral("ふたば:")), lines);
}

// before and after surround the path as the dialog returns it. An empty file name stands for a
// dialog that was cancelled.
void TestTalk::saveLog_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("saved");
    QTest::newRow("blanks around the name") << "  \t" << "log.txt" << " \t" << true;
    QTest::newRow("folder missing") << " " << "missing/log.txt" << "" << false;
    QTest::newRow("cancelled") << "" << "" << "" << false;
}

// Replaces the dialog with a fixed answer and checks the three outcomes: a file with the bytes of
// the log, an error box naming the path, or nothing at all after a cancel.
void TestTalk::saveLog()
{
    QFETCH(QString, before);
    QFETCH(QString, file);
    QFETCH(QString, after);
    QFETCH(bool, saved);
    Mascot mascot("いち");
    mascot.talk.AddToLog(sj("いち"), sj("ひとつめ"));
    mascot.talk.AddToLog(sj("ふたば"), sj("ふたつめ"));
    const QString path = m_dir->path() + '/' + file;
    const QString chosen = before + path + after;
    mascot.talk.ChooseLogFile = [&]() -> std::optional<TfrmTalk::LogFile> {
        if (file.isEmpty())
            return std::nullopt;
        return TfrmTalk::LogFile{chosen};
    };
    mascot.talk.SetPage(TfrmTalk::Page::TalkLog);
    mascot.click("Button8");
    const QByteArray log = B(sj("いち:\r\n\tひとつめ\r\nふたば:\r\n\tふたつめ\r\n"));
    if (saved) {
        QVERIFY(m_boxes->boxes.empty());
        QCOMPARE(B(ReadFileBytes(path)), log);
    } else if (file.isEmpty()) {
        QVERIFY(m_boxes->boxes.empty());
    } else {
        // The name as the dialog gave it, blanks and all.
        QCOMPARE(boxTexts(*m_boxes), QStringList{"tiko!ｷﾛﾙ|ファイルを保存できませんでした\r\n" + chosen + "|3"});
    }
    // Saving leaves the log as it was, whether it worked or not.
    QCOMPARE(B(mascot.talk.TalkLog), log);
    mascot.click("Button7");
    QCOMPARE(mascot.page(), QStringLiteral("tsTalk"));
}

// filter is an index into the dialog's list of file types: 0 text, 1 all files, 2 UTF-8 with LF.
// The one log is expected either as its own bytes or converted, with CR LF turned into LF. An
// extension is added only when the typed name has none.
void TestTalk::saveDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray sjisLog = B(sj("いち:\r\n\tひとつめ\r\n"));
    const QByteArray utf8Log = QStringLiteral("いち:\n\tひとつめ\n").toUtf8();
    QTest::newRow("no extension: .txt, Shift_JIS CR LF") << "log" << 0 << "log.txt" << sjisLog;
    QTest::newRow("UTF-8 LF chosen") << "log" << 2 << "log.txt" << utf8Log;
    QTest::newRow("all files, own extension kept") << "log.md" << 1 << "log.md" << sjisLog;
}

void TestTalk::saveDialog()
{
    QFETCH(QString, typed);
    QFETCH(int, filter);
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    // Comes before the dialog is created, since its buttons take their texts from the
    // translations.
    Application::LoadTranslations();
    Mascot mascot("いち");
    mascot.talk.AddToLog(sj("いち"), sj("ひとつめ"));
    mascot.talk.SetPage(TfrmTalk::Page::TalkLog);
    QStringList filters;
    QStringList buttons;
    // Queued before the click, because the click does not return until the dialog is closed. The
    // timer fires inside the dialog's own event loop and operates it from there.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // With no dialog open the lists stay empty, and the comparisons after the click fail.
        if (!dialog)
            return;
        filters = dialog->nameFilters();
        for (QAbstractButton *button : dialog->findChild<QDialogButtonBox *>()->buttons())
            buttons << button->text();
        // The folder comes from here and the name from the edit field, so the file lands in the
        // test's own folder.
        dialog->setDirectory(m_dir->path());
        dialog->selectNameFilter(filters.value(filter));
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(typed);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
    });
    mascot.click("Button8");
    QCOMPARE(filters.value(0), QStringLiteral("テキストファイル(*.txt) (*.txt)"));
    QCOMPARE(filters.value(1), QStringLiteral("すべてのファイル (*)"));
    // Qt's own buttons speak Japanese too.
    buttons.sort();
    // Sorted first, because the order of dialog buttons depends on the platform's style.
    QCOMPARE(buttons, QStringList({"キャンセル", "保存(&S)"}));
    QVERIFY(m_boxes->boxes.empty());
    QCOMPARE(QByteArray::fromStdString(ReadFileBytes(m_dir->filePath(file))), bytes);
}

// Draws the log page under a dark palette and judges the picture by its pixels, so it covers the
// colours that really reach the screen.
void TestTalk::logReadsOnADarkTheme()
{
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Base, Qt::black);
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    Mascot mascot("いち");
    mascot.talk.AddToLog(sj("いち"), sj("MMMMMMMMMMMM"));
    mascot.talk.SetPage(TfrmTalk::Page::TalkLog);
    mascot.talk.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mascot.talk));
    auto *log = mascot.child<QPlainTextEdit>("mmTalkLog");
    const QImage shot = log->grab(log->viewport()->geometry()).toImage(); // the text, not the scroll bar
    // The palette belongs to the whole application. It is put back before the pixel checks, so
    // that a failure there does not leave later tests dark.
    QApplication::setPalette(light);
    int darkPixels = 0;
    int lightPixels = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // Lightness runs from 0 to 255. Below 80 counts as ink and above 200 as paper; the
            // blurred edges of letters fall in between and count as neither.
            const int lightness = shot.pixelColor(x, y).lightness();
            darkPixels += lightness < 80;
            lightPixels += lightness > 200;
        }
    }
    // Its fixed light paper keeps, and so does a dark ink on it.
    QVERIFY2(lightPixels > shot.width() * shot.height() / 2, qPrintable(QString::number(lightPixels)));
    QVERIFY2(darkPixels > 20, qPrintable(QString::number(darkPixels)));
}

void TestTalk::twoMascotsTalkThroughTheRelay()
{
    RelayServer relay;
    QVERIFY(relay.Start({}));
    Mascot asker("いち", 1);
    Mascot asked("ふたば", 2);
    BalloonRecorder balloons;
    QVERIFY(joinForATalk(asker, asked, relay.Port()));

    asker.form.miFam2->Click();
    QTRY_COMPARE(asker.text("lblDispName"), QStringLiteral("ふたば"));
    QCOMPARE(asker.text("lblComment"), QStringLiteral("よろしく"));
    asker.click("Button2");
    QTRY_COMPARE(asker.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asked.form.TrayIcon2.Visible());
    QVERIFY(!asked.talk.isVisible());
    QCOMPARE(ToQString(asked.talk.Session.Peer.Name), QStringLiteral("いち"));
    QCOMPARE(ToQString(asked.talk.Session.Peer.Address), QStringLiteral("127.0.0.1"));
    QVERIFY(!asker.form.Timer1.Active());
    QVERIFY(!asked.form.Timer1.Active());

    asker.say(QStringLiteral("こんにちは"));
    QTRY_COMPARE(balloonsOf(balloons, asked.form.TrayIcon2),
                 QStringList({"いち|いちさんが話しかけています|1", "いち|こんにちは|1"}));
    asked.form.N9->Click();
    QCOMPARE(asked.page(), QStringLiteral("tsTalk"));
    asked.say(QStringLiteral("やあ"), 2);
    QTRY_COMPARE(balloonsOf(balloons, asker.form.TrayIcon2), QStringList{"ふたば|(´ー`) やあ|1"});
    QCOMPARE(asker.log(), QStringLiteral("いち:\n\tこんにちは\nふたば:\n\t(´ー`) やあ"));
    QCOMPARE(asked.log(), QStringLiteral("いち:\n\tこんにちは\nふたば:\n\t(´ー`) やあ"));

    // The one asked ends the talk from its talk icon's menu.
    asked.form.N10->Click();
    QVERIFY(!asked.talk.isVisible());
    QTRY_COMPARE(asker.page(), QStringLiteral("tsDenial"));
    QVERIFY(!asker.form.TrayIcon2.Visible());
    QVERIFY(!asked.form.TrayIcon2.Visible());
    QVERIFY(asker.form.Timer1.Active());
    QVERIFY(asked.form.Timer1.Active());
    asker.click("Button5");
    QVERIFY(!asker.talk.ssTalkServ.Active());
    // The relay hears both ends before it is asked for a member again.
    QTest::qWait(100);

    // Free again: a second talk, the other way round; the logs keep the first.
    listenFor(asked, asker);
    asked.form.miFam2->Click();
    QTRY_COMPARE(asked.text("lblDispName"), QStringLiteral("いち"));
    asked.click("Button2");
    QTRY_COMPARE(asked.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asker.talk.TalkSocket != nullptr);
    asked.say(QStringLiteral("また"));
    QTRY_COMPARE(asker.log(), QStringLiteral("いち:\n\tこんにちは\nふたば:\n\t(´ー`) やあ\nふたば:\n\tまた"));
    QVERIFY(m_boxes->boxes.empty());
}

void TestTalk::talkOutlivesTheRelay()
{
    auto relay = std::make_unique<RelayServer>();
    QVERIFY(relay->Start({}));
    const int relayPort = relay->Port();
    Mascot asker("いち", 1);
    Mascot asked("ふたば", 2);
    BalloonRecorder balloons;
    QVERIFY(joinForATalk(asker, asked, relayPort));
    asker.form.miFam2->Click();
    QTRY_COMPARE(asker.text("lblDispName"), QStringLiteral("ふたば"));
    asker.click("Button2");
    QTRY_COMPARE(asker.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asked.talk.TalkSocket != nullptr);

    // The relay goes away: both are told, and the talk goes on over its own link.
    relay->Stop();
    QTRY_VERIFY(asker.form.tmFamilyRetry.Active() && asked.form.tmFamilyRetry.Active());
    const QString lost = QStringLiteral("FAMILY!|ふぁみりーとの接続が切れました (localhost:%1)。また接続してみます。|2").arg(relayPort);
    QCOMPARE(balloonsOf(balloons, asker.form.TrayIcon).last(), lost);
    QCOMPARE(balloonsOf(balloons, asked.form.TrayIcon).last(), lost);
    asker.say(QStringLiteral("きこえる？"));
    QTRY_COMPARE(balloonsOf(balloons, asked.form.TrayIcon2),
                 QStringList({"いち|いちさんが話しかけています|1", "いち|きこえる？|1"}));
    QCOMPARE(asker.page(), QStringLiteral("tsTalk"));
    QVERIFY(!asker.form.miFam2->Enabled() && !asked.form.miFam2->Enabled());

    // Back: both come in again, say they are talking, and the talk still stands.
    relay = std::make_unique<RelayServer>();
    QVERIFY(relay->Start({}, relayPort));
    asker.form.FamilyNetworkBack();
    asked.form.FamilyRetryTick();
    QTRY_VERIFY(asker.form.csTiko.Socket().Connected() && asked.form.csTiko.Socket().Connected());
    // Neither waits to come in again: both are in the family with the link standing.
    const auto reconnecting = [](Mascot &mascot) {
        return mascot.form.FamilyRules.InFamily() && !mascot.form.csTiko.Socket().Connected();
    };
    QTRY_VERIFY(!reconnecting(asker) && !reconnecting(asked));
    asked.form.N9->Click();
    asked.say(QStringLiteral("きこえるよ"));
    QTRY_COMPARE(asker.log(), QStringLiteral("いち:\n\tきこえる？\nふたば:\n\tきこえるよ"));
    QVERIFY(asker.talk.TalkSocket != nullptr && asked.talk.TalkSocket != nullptr);
    // Talking members are not offered: a third asks and finds nobody.
    Mascot third("みっつ", 3);
    QVERIFY(connectTo(third, relayPort));
    QTRY_VERIFY(third.form.FamilyID != 0);
    third.form.miFam2->Click();
    QTRY_COMPARE(m_boxes->boxes.size(), 1u);
    QCOMPARE(ToQString(m_boxes->boxes[0].text), QStringLiteral("会話可能な相手が見つかりませんでした。"));
}

void TestTalk::twoMascotsJoinedByTheRelay_data()
{
    QTest::addColumn<bool>("relayOnly");
    QTest::newRow("the asker's address takes no connection") << false;
    QTest::newRow("the asker talks through the relay only") << true;
}

void TestTalk::twoMascotsJoinedByTheRelay()
{
    // Two mascots and the real relay: no direct link can stand, the relay joins the two,
    // and the lines go both ways sealed, with the same safety code on both sides.
    QFETCH(bool, relayOnly);
    RelayServer relay;
    QVERIFY(relay.Start({}));
    Mascot asker("いち", 1);
    Mascot asked("ふたば", 2);
    asker.form.TalkRelayOnly = relayOnly;
    BalloonRecorder balloons;
    QVERIFY(joinForATalk(asker, asked, relay.Port()));
    const RefusingPort refusing;
    asked.talk.csTalkClient.SetPort(refusing.Port());
    if (relayOnly)
        asker.talk.ssTalkServ.Close();

    asker.form.miFam2->Click();
    QTRY_COMPARE(asker.text("lblDispName"), QStringLiteral("ふたば"));
    asker.click("Button2");
    QTRY_COMPARE(asker.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asked.form.TrayIcon2.Visible());
    QCOMPARE(asker.talk.Session.path, TalkSession::Path::Relay);
    QCOMPARE(asked.talk.Session.path, TalkSession::Path::Relay);
    QVERIFY(!asker.talk.ssTalkServ.Active());
    // Asked for relay only, the asker's address is not given to the member asked.
    QCOMPARE(asked.talk.Session.Peer.Address.empty(), relayOnly);
    QCOMPARE(ToQString(asked.form.TrayIcon2.Hint()), QStringLiteral("いち (中継 (localhost)・暗号化)"));
    const std::string code = asker.talk.Session.Keys()->SafetyCode();
    QCOMPARE(asked.talk.Session.Keys()->SafetyCode(), code);
    QVERIFY(asker.text("lblHow").endsWith(QString::fromLatin1(code)));

    asker.say(QStringLiteral("こんにちは"));
    QTRY_COMPARE(balloonsOf(balloons, asked.form.TrayIcon2).constLast(), QStringLiteral("いち|こんにちは|1"));
    asked.form.N9->Click();
    asked.say(QStringLiteral("やあ"), 2);
    QTRY_COMPARE(balloonsOf(balloons, asker.form.TrayIcon2), QStringList{"ふたば|(´ー`) やあ|1"});

    // The member asked leaves: the relay ends the asker's side too.
    LogRecorder log;
    asked.click("Button4");
    QTRY_COMPARE(asker.page(), QStringLiteral("tsDenial"));
    QVERIFY(!asker.talk.Busy());
    QVERIFY(!asked.talk.Busy());
    // An end, not a failure, on either side.
    QVERIFY(m_boxes->boxes.empty());
    QVERIFY2(log.Matching(QStringLiteral("failed")).isEmpty(), qPrintable(log.lines.join('\n')));
}

void TestTalk::arrangeSealedAsker(Mascot &mascot, ScriptedServer &server, SealedPeer &asked)
{
    mascot.talk.ssTalkServ.SetPort(0);
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    server.Send(frame("#ABILITY#", "talk-relay"));
    QTRY_VERIFY(mascot.talk.Session.RelayTalks);
    mascot.form.miFam2->Click();
    server.Send(B(FamilyFrame("#REQFMLY#", sj(offered))));
    QTRY_VERIFY(mascot.child<QPushButton>("Button2")->isEnabled());
    mascot.click("Button2");
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    QTRY_VERIFY(!recordOf(server.Received(0), "#TALKREQ#").isEmpty());
    const auto request = recordOf(server.Received(0), "#TALKREQ#");
    QCOMPARE(request.size(), 3);
    QCOMPARE(request[0], QByteArray("7"));
    QVERIFY(asked.keys.SetPeerKey(unhex(request[1])));
    QVERIFY(!mascot.talk.Busy() || mascot.talk.AwaitingPeer());
}

void TestTalk::arrangeSealedAsked(Mascot &mascot, ScriptedServer &server, SealedPeer &asker, const std::string &address)
{
    QVERIFY(connectTo(mascot, server.Port()));
    QVERIFY(server.Accepted());
    server.Send(frame("#ABILITY#", "talk-relay"));
    QTRY_VERIFY(mascot.talk.Session.RelayTalks);
    server.Send(B(FamilyFrame("#TALKASK#", sj(record({"ふたば", "やあ", "7", "hash", address, asker.Key(),
                                                       TalkHex(ticketB)})))));
    QTRY_VERIFY(!recordOf(server.Received(0), "#TALKANS#").isEmpty());
    const auto answer = recordOf(server.Received(0), "#TALKANS#");
    QCOMPARE(answer.size(), 3);
    QCOMPARE(answer[0], QByteArray("7"));
    QVERIFY(asker.keys.SetPeerKey(unhex(answer[1])));
}

void TestTalk::relayJoins(ScriptedServer &server, std::size_t index, const std::string &ticket)
{
    QVERIFY(server.Accepted(index + 1));
    QVERIFY(server.Received(index).isEmpty());
    server.Send(index, frame("#VERSION#", "1"));
    QTRY_COMPARE(server.Received(index), B(FamilyFrame("#JOINTLK#", TalkHex(ticket))));
    server.Send(index, frame("#JOINTLK#", "ok"));
}

void TestTalk::sealedTalkDirect()
{
    ScriptedServer server;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    SealedPeer asked(TalkKeys::Side::Asked);
    arrangeSealedAsker(mascot, server, asked);
    QCOMPARE(recordOf(server.Received(0), "#TALKREQ#")[2], QByteArray("0"));
    QVERIFY(mascot.talk.ssTalkServ.Active());

    // The member asked dials at once; its keys are the relay's answer, which comes after.
    QTcpSocket direct;
    QVERIFY(dialMascot(direct, mascot, asked.NewLink()));
    QTest::qWait(100);
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    server.Send(0, B(FamilyFrame("#TALKACK#", "7%%%" + asked.Key() + "%%%" + TalkHex(ticketA))));
    // The direct link proved itself as soon as the keys were known: no join is needed.
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asked.Take(direct) && asked.link->Proved());
    QTest::qWait(100);
    QCOMPARE(server.Connections(), std::size_t(1));
    QCOMPARE(mascot.talk.Session.path, TalkSession::Path::Direct);
    const QString code = QString::fromLatin1(asked.keys.SafetyCode());
    QCOMPARE(mascot.text("lblHow"), QStringLiteral("直接・暗号化  安全番号 ") + code);
    QCOMPARE(ToQString(mascot.form.TrayIcon2.Hint()), QStringLiteral("ふたば (直接・暗号化)"));
    QVERIFY(server.Received(0).endsWith(frame("#TLKFLAG#", "1")));

    // Lines both ways, sealed: two in one read stay two, and none is seen in clear.
    mascot.say(QStringLiteral("こんにちは"));
    QTRY_COMPARE(asked.lines.size() + (asked.Take(direct) ? 0u : 100u), std::size_t(1));
    QCOMPARE(asked.lines[0], sj("こんにちは"));
    QVERIFY(!asked.raw.contains(B(sj("こんにちは"))));
    QByteArray two = asked.Seal("やあ");
    two += asked.Seal("げんき？");
    direct.write(two);
    direct.flush();
    QTRY_COMPARE(mascot.log(), QStringLiteral("いち:\n\tこんにちは\nふたば:\n\tやあ\nふたば:\n\tげんき？"));

    // The member asked ends the talk.
    direct.disconnectFromHost();
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QVERIFY(mascot.talk.TalkSocket == nullptr);
    QVERIFY(!mascot.talk.csTalkRelay.Active());
    QCOMPARE(mascot.text("lblReason"), QString());
    QVERIFY(m_boxes->boxes.empty());
}

void TestTalk::sealedTalkThroughTheRelay()
{
    ScriptedServer server;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    const RefusingPort refusing;
    mascot.talk.csTalkClient.SetPort(refusing.Port());
    SealedPeer asker(TalkKeys::Side::Asker);
    arrangeSealedAsked(mascot, server, asker, "127.0.0.1");
    QCOMPARE(recordOf(server.Received(0), "#TALKANS#")[2], QByteArray("0"));
    // The asker's address takes no connection: the join follows at once.
    relayJoins(server, 1, ticketB);
    asker.NewLink();
    QTRY_VERIFY(asker.Follow(server.Received(1)) && asker.link->Proved());
    QVERIFY(!mascot.form.TrayIcon2.Visible());
    server.Send(1, B(asker.link->Opening()));
    QTRY_VERIFY(mascot.form.TrayIcon2.Visible());
    QCOMPARE(mascot.talk.Session.path, TalkSession::Path::Relay);
    QCOMPARE(ToQString(mascot.form.TrayIcon2.Hint()), QStringLiteral("ふたば (中継 (localhost)・暗号化)"));
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon2), QStringList{"ふたば|ふたばさんが話しかけています|1"});
    QVERIFY(!mascot.talk.isVisible());
    QVERIFY(!mascot.talk.csTalkClient.Active());
    mascot.form.N9->Click();
    QCOMPARE(mascot.text("lblHow"), QStringLiteral("中継 (localhost)・暗号化  安全番号 ") +
                                        QString::fromLatin1(asker.keys.SafetyCode()));

    // A line cut across two reads stays one.
    const QByteArray line = asker.Seal("ひとつの行");
    server.Send(1, line.left(7));
    QTest::qWait(50);
    server.Send(1, line.mid(7));
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).size(), 2);
    QCOMPARE(balloonsOf(balloons, mascot.form.TrayIcon2).constLast(), QStringLiteral("ふたば|ひとつの行|1"));
    mascot.say(QStringLiteral("きこえる"));
    QTRY_VERIFY(asker.Follow(server.Received(1)) && asker.lines.size() == 1);
    QCOMPARE(asker.lines[0], sj("きこえる"));
    QVERIFY(!asker.raw.contains(B(sj("きこえる"))));

    // The relay ends the talk: the join closes.
    server.Peer(1).disconnectFromHost();
    QTRY_VERIFY(!mascot.form.TrayIcon2.Visible());
    QVERIFY(mascot.talk.TalkSocket == nullptr);
    QTRY_VERIFY(server.Received(0).endsWith(frame("#TLKFLAG#", "0")));
    QVERIFY(!mascot.talk.Busy());
}

void TestTalk::strangerFirstIsNotTaken_data()
{
    QTest::addColumn<int>("crowd");
    QTest::newRow("a stranger connects first") << 0;
    QTest::newRow("many strangers connect first") << 24;
}

void TestTalk::strangerFirstIsNotTaken()
{
    QFETCH(int, crowd);
    ScriptedServer server;
    Mascot mascot("いち");
    LogRecorder log;
    SealedPeer asked(TalkKeys::Side::Asked);
    arrangeSealedAsker(mascot, server, asked);
    server.Send(0, B(FamilyFrame("#TALKACK#", "7%%%" + asked.Key() + "%%%" + TalkHex(ticketA))));
    QVERIFY(server.Accepted(2));
    if (crowd > 0) {
        // Strangers that connect and say nothing: a few are let wait for their proof, every
        // further one is closed at once, and the log holds a few lines, not one each.
        const int waiting = static_cast<int>(TalkSession::kMaxUnprovedLinks);
        std::vector<std::unique_ptr<QTcpSocket>> strangers;
        for (int i = 0; i < waiting + crowd; ++i) {
            strangers.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(dialMascot(*strangers.back(), mascot, {}));
        }
        const auto closed = [&] {
            return std::count_if(strangers.begin(), strangers.end(),
                                 [](const auto &link) { return link->state() == QAbstractSocket::UnconnectedState; });
        };
        QTRY_COMPARE(closed(), crowd);
        for (const auto &link : strangers)
            QVERIFY(link->readAll().isEmpty());
        // 1, 2, 4, 8 and 16 turned away.
        QCOMPARE(log.Matching(QStringLiteral("closed at once")).size(), 5);
        QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
        QVERIFY(mascot.talk.AwaitingPeer());

        // The member asked comes through the relay while they hold the port, and is taken.
        relayJoins(server, 1, ticketA);
        server.Send(1, asked.NewLink());
        QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
        QCOMPARE(mascot.talk.Session.path, TalkSession::Path::Relay);
        QTRY_COMPARE(closed(), waiting + crowd);
        QCOMPARE(log.Matching(QStringLiteral("closed at once")).size(), 5);
        QVERIFY(m_boxes->boxes.empty());
        return;
    }

    // One stranger talks in clear, another says nothing: both are closed, the talk waits.
    QTcpSocket talker;
    QVERIFY(dialMascot(talker, mascot, QByteArray(24, 'h') + QByteArray("\0\0\0\x14", 4) + QByteArray(20, 'x')));
    QTcpSocket silent;
    QVERIFY(dialMascot(silent, mascot, {}));
    QByteArray ignored;
    QVERIFY(closedByMascot(talker, ignored));
    QVERIFY(ignored.isEmpty());
    QCOMPARE(mascot.page(), QStringLiteral("tsConnecting"));
    QVERIFY(!log.Matching(QStringLiteral("did not prove the talk's keys")).isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return silent.state() == QAbstractSocket::UnconnectedState; },
                            TalkSession::kProofWaitMs + kWait));
    QVERIFY(silent.readAll().isEmpty());
    QVERIFY(mascot.talk.AwaitingPeer());

    // The member asked comes after them and is taken.
    QTcpSocket direct;
    QVERIFY(dialMascot(direct, mascot, asked.NewLink()));
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    QTRY_VERIFY(asked.Take(direct) && asked.link->Proved());
    QVERIFY(m_boxes->boxes.empty());
}

void TestTalk::plainPeerBehindATalkRelay()
{
    // The member asked speaks only the plain talk: the relay says so, and the asker listens
    // as it always has.
    ScriptedServer server;
    Mascot mascot("いち");
    BalloonRecorder balloons;
    SealedPeer unused(TalkKeys::Side::Asked);
    arrangeSealedAsker(mascot, server, unused);
    server.Send(0, frame("#TALKACK#", "7%%%plain"));
    QTRY_VERIFY(!mascot.talk.Session.Sealed());
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mascot.talk.ssTalkServ.LocalPort()));
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    QCOMPARE(mascot.text("lblHow"), QStringLiteral("直接・暗号化されていません"));
    peer.write(sj("こんにちは").c_str());
    peer.flush();
    QTRY_COMPARE(balloonsOf(balloons, mascot.form.TrayIcon2), QStringList{"ふたば|こんにちは|1"});
    mascot.say(QStringLiteral("やあ"));
    QCOMPARE(readBytes(peer, 4), B(sj("やあ")));
    // No join was made for it.
    QCOMPARE(server.Connections(), std::size_t(1));
}

void TestTalk::relayOnly_data()
{
    QTest::addColumn<bool>("asker");
    QTest::newRow("asking") << true;
    QTest::newRow("asked") << false;
}

void TestTalk::relayOnly()
{
    QFETCH(bool, asker);
    ScriptedServer server;
    Mascot mascot("いち");
    mascot.form.TalkRelayOnly = true;
    PeerListener direct;
    mascot.talk.csTalkClient.SetPort(direct.Port());
    SealedPeer peer(asker ? TalkKeys::Side::Asked : TalkKeys::Side::Asker);
    if (asker) {
        arrangeSealedAsker(mascot, server, peer);
        QCOMPARE(recordOf(server.Received(0), "#TALKREQ#")[2], QByteArray("1"));
        // Nothing listens: nobody learns an address to reach.
        QVERIFY(!mascot.talk.ssTalkServ.Active());
        server.Send(0, B(FamilyFrame("#TALKACK#", "7%%%" + peer.Key() + "%%%" + TalkHex(ticketA))));
        relayJoins(server, 1, ticketA);
        server.Send(1, peer.NewLink());
        QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    } else {
        arrangeSealedAsked(mascot, server, peer, "127.0.0.1");
        QCOMPARE(recordOf(server.Received(0), "#TALKANS#")[2], QByteArray("1"));
        // No direct dial, although the relay gave an address: the join at once.
        relayJoins(server, 1, ticketB);
        peer.NewLink();
        QTRY_VERIFY(peer.Follow(server.Received(1)) && peer.link->Proved());
        server.Send(1, B(peer.link->Opening()));
        QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
        QVERIFY(!direct.HasPending());
    }
    QCOMPARE(mascot.talk.Session.path, TalkSession::Path::Relay);
    QVERIFY(!mascot.talk.csTalkClient.Active());
}

void TestTalk::askedJoinsWhenTheDirectLinkDoesNotProve()
{
    // The asker's address answers but never proves itself (a router's port that takes any
    // connection): after the direct link's chance the member asked joins through the relay,
    // and the relay's link takes the talk.
    ScriptedServer server;
    Mascot mascot("いち");
    PeerListener direct;
    mascot.talk.csTalkClient.SetPort(direct.Port());
    SealedPeer asker(TalkKeys::Side::Asker);
    arrangeSealedAsked(mascot, server, asker, "127.0.0.1");
    QVERIFY(direct.Accepted());
    // The member asked shows its keys first on the direct link too.
    QTRY_VERIFY(direct.Link().bytesAvailable() > 24);
    QCOMPARE(server.Connections(), std::size_t(1));
    relayJoins(server, 1, ticketB);
    asker.NewLink();
    QTRY_VERIFY(asker.Follow(server.Received(1)) && asker.link->Proved());
    server.Send(1, B(asker.link->Opening()));
    QTRY_VERIFY(mascot.talk.TalkSocket != nullptr);
    QCOMPARE(mascot.talk.Session.path, TalkSession::Path::Relay);
    // The direct link that did not prove itself is let go of.
    QByteArray rest;
    QVERIFY(closedByMascot(direct.Link(), rest));
}

void TestTalk::sealedTalkBadInput_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a message that does not open")
        << "tampered" << "相手からのメッセージが正しく暗号化されていなかったため、会話を終了しました。";
    QTest::newRow("a line of 16 MiB") << "16MiB" << "相手からのメッセージが正しく暗号化されていなかったため、会話を終了しました。";
    QTest::newRow("a stream cut in the middle") << "cut" << "";
    QTest::newRow("the key sent twice") << "key-twice" << "";
}

void TestTalk::sealedTalkBadInput()
{
    QFETCH(QString, what);
    QFETCH(QString, reason);
    ScriptedServer server;
    Mascot mascot("いち");
    LogRecorder log;
    SealedPeer asked(TalkKeys::Side::Asked);
    arrangeSealedAsker(mascot, server, asked);
    server.Send(0, B(FamilyFrame("#TALKACK#", "7%%%" + asked.Key() + "%%%" + TalkHex(ticketA))));
    QTcpSocket direct;
    QVERIFY(dialMascot(direct, mascot, asked.NewLink()));
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsTalk"));
    const std::string code = asked.keys.SafetyCode();

    if (what == "tampered") {
        QByteArray line = asked.Seal("やあ");
        line[line.size() - 1] = static_cast<char>(line[line.size() - 1] ^ 1);
        direct.write(line);
    } else if (what == "16MiB") {
        direct.write(QByteArray("\x01\0\0\0", 4) + QByteArray(1 << 16, 'a'));
    } else if (what == "cut") {
        direct.write(asked.Seal("やあ").left(10));
        direct.flush();
        QTest::qWait(100);
        direct.disconnectFromHost();
    } else if (what == "key-twice") {
        SealedPeer other(TalkKeys::Side::Asked);
        server.Send(0, B(FamilyFrame("#TALKACK#", "7%%%" + other.Key() + "%%%" + TalkHex(ticketA))));
        QTRY_VERIFY(!log.Matching(QStringLiteral("a second answer")).isEmpty());
        // The talk keeps its keys and goes on.
        QCOMPARE(mascot.talk.Session.Keys()->SafetyCode(), code);
        direct.write(asked.Seal("まだいる"));
        direct.flush();
        QTRY_VERIFY(mascot.log().endsWith(QStringLiteral("まだいる")));
        direct.disconnectFromHost();
    }
    direct.flush();
    // Each a clear end: the page, the words, one log line, the link closed, nothing left open.
    QTRY_COMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QCOMPARE(mascot.text("lblReason"), reason);
    if (!reason.isEmpty()) {
        QCOMPARE(log.Matching(QStringLiteral("failed")).size(), 1);
        QVERIFY(log.Matching(QStringLiteral("failed")).constFirst().contains(reason));
        QCOMPARE(boxTexts(*m_boxes), QStringList{QStringLiteral("TIKO!ｷﾛﾙ|会話相手との通信に失敗しました。|3")});
        QTRY_COMPARE(direct.state(), QAbstractSocket::UnconnectedState);
        QTRY_VERIFY(server.Received(0).endsWith(frame("#TFAILED#", "7")));
    }
    QVERIFY(mascot.talk.TalkSocket == nullptr);
    QVERIFY(!mascot.talk.csTalkRelay.Active());
    QVERIFY(!mascot.talk.csTalkClient.Active());
    QVERIFY(!mascot.talk.Busy());
}

void TestTalk::relayTurnsTheTalkDown_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the relay is full") << "family:full" << "ふぁみりーのサーバーが中継する会話でいっぱいです。";
    QTest::newRow("the other left") << "family:left" << "相手がふぁみりーから抜けました。";
    QTest::newRow("the join refused") << "join:bad-ticket" << "ふぁみりーのサーバーが会話の中継を受け付けませんでした。";
    QTest::newRow("the join speaks no frames") << "join:garbage" << "ふぁみりーのサーバーが会話の中継を受け付けませんでした。";
    // A word not known is a refusal; logged, it is cut to a few words' length.
    QTest::newRow("a reason word as long as a frame") << "family:" + QString(60000, 'w') << "相手は今は会話できません。";
}

void TestTalk::relayTurnsTheTalkDown()
{
    // The member asked, with no direct way to the asker, is turned down by the relay: the
    // talk fails in words and leaves no socket behind.
    QFETCH(QString, how);
    QFETCH(QString, reason);
    ScriptedServer server;
    Mascot mascot("いち");
    const RefusingPort refusing;
    mascot.talk.csTalkClient.SetPort(refusing.Port());
    SealedPeer asker(TalkKeys::Side::Asker);
    LogRecorder log;
    arrangeSealedAsked(mascot, server, asker, "127.0.0.1");
    QVERIFY(server.Accepted(2));
    if (how.startsWith(QStringLiteral("family:"))) {
        server.Send(0, frame("#TALKERR#", ("7%%%" + how.mid(7)).toUtf8().constData()));
    } else {
        server.Send(1, frame("#VERSION#", "1"));
        QTRY_VERIFY(!server.Received(1).isEmpty());
        server.Send(1, how == "join:garbage" ? QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n")
                                              : frame("#TALKERR#", ("%%%" + how.mid(5)).toUtf8().constData()));
    }
    QTRY_COMPARE(m_boxes->boxes.size(), std::size_t(1));
    QCOMPARE(boxTexts(*m_boxes), QStringList{connectFailedBox});
    QCOMPARE(mascot.page(), QStringLiteral("tsDenial"));
    QCOMPARE(mascot.text("lblReason"), reason);
    QVERIFY(!mascot.talk.csTalkClient.Active());
    QVERIFY(!mascot.talk.csTalkRelay.Active());
    QVERIFY(!mascot.talk.Busy());
    QVERIFY(server.ClosedByClient(1));
    QTRY_VERIFY(server.Received(0).endsWith(frame("#TFAILED#", "7")));
    const QStringList failed = log.Matching(QStringLiteral("failed"));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed.constFirst().size() < 400, qPrintable(failed.constFirst().left(400)));
}

// Creates the application object that the widgets need and runs the slots. The .moc file is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestTalk)
#include "tst_talk.moc"
