// SPDX-License-Identifier: MIT
#include "platform/Application.h"
#include "platform/Sockets.h"
#include "platform/Text.h"
#include "tests/support/TestProxy.h"
#include "tests/support/TestSupport.h"

#include <QEventLoop>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

/// A host name the resolver rejects by itself, so that no name server is asked.
const std::string kUnresolvable = "no such host";

/// What a client's notifications did, in order, with what each read took.
struct ClientLog
{
    QStringList events;
    std::string received;

    // A test that needs more from one notification assigns that handler again after this call. The
    // new handler replaces the one set here, so it has to add its own entry to events.
    void Watch(TClientSocket &client)
    {
        client.OnConnect = [this](TCustomWinSocket &) { events << "connect"; };
        client.OnRead = [this](TCustomWinSocket &socket) {
            received += socket.ReceiveText();
            events << "read";
        };
        client.OnDisconnect = [this](TCustomWinSocket &) { events << "disconnect"; };
        // The error number is left as it came, so an error seen here still goes on to the general
        // error report.
        client.OnError = [this](TCustomWinSocket &, TErrorEvent, int &) { events << "error"; };
    }
};

} // namespace

// Runs TClientSocket and TServerSocket against each other, or against plain sockets, on this
// machine. Before each test and each data row, init makes a fresh server with recording handlers;
// a test that needs the server calls Listen before it connects. Connections and data arrive
// through the event loop, so they are awaited with the QTRY macros. A plain QCOMPARE straight
// after a call checks what must have happened before that call returned.
class TestSockets : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exchangeBothWays_data();
    void exchangeBothWays();
    void proxyVariablesAreNotForTheseSockets_data();
    void proxyVariablesAreNotForTheseSockets();
    void connectError_data();
    void connectError();
    void unresolvableHostGoesToTheReport();
    void writeWhenNotConnectedDoesNothing();
    void closeFromThisSideNotifiesDuringClose();
    void peerCloseDeliversDataThenDisconnect();
    void closeGivesUpOnAPeerThatNeverReads();
    void sleepHoldsNotificationsAndBoxesBack();
    void serverCloseDropsWithoutNotifications();
    void portInUseRaisesOutOfOpen();
    void readArrivesDuringNestedLoop();
    void handlerExceptionGoesToTheReport();
    void propertiesFixedWhileActive();

private:
    void Listen();
    /// The server side of the one connection the test made.
    TCustomWinSocket &Accepted();

    /// The texts of the general error report's boxes so far.
    QStringList Reports() const;

    // Declared before the server, so that it is destroyed after it, the same order cleanup keeps.
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TServerSocket> m_server;
    QStringList m_serverEvents;
    std::string m_serverReceived;
};

void TestSockets::init()
{
    m_boxes = std::make_unique<BoxRecorder>();
    m_server = std::make_unique<TServerSocket>();
    // One test object serves all tests, so what an earlier test or row recorded has to be emptied
    // here.
    m_serverEvents.clear();
    m_serverReceived.clear();
    m_server->OnClientConnect = [this](TCustomWinSocket &) { m_serverEvents << "connect"; };
    m_server->OnClientRead = [this](TCustomWinSocket &socket) {
        m_serverReceived += socket.ReceiveText();
        m_serverEvents << "read";
    };
    m_server->OnClientDisconnect = [this](TCustomWinSocket &) { m_serverEvents << "disconnect"; };
}

void TestSockets::cleanup()
{
    // Cleared here too, because a failed check returns from a test early, before the test's own
    // call. Otherwise the proxy variables would stay set for the tests that follow.
    ClearProxyEnvironment();
    // The server goes first, so that the recorder is still in place for a box that closing it
    // might bring up.
    m_server.reset();
    m_boxes.reset();
}

void TestSockets::Listen()
{
    // Port 0 lets the system choose a free port; tests read the real one back with LocalPort.
    m_server->SetPort(0);
    m_server->Open();
    QVERIFY(m_server->Active());
}

// Builds the list anew at each call, so QTRY_COMPARE can poll it while boxes are still being
// added.
QStringList TestSockets::Reports() const
{
    QStringList texts;
    for (const auto &box : m_boxes->boxes)
        texts << QString::fromStdString(Utf8(box.text));
    return texts;
}

// Needs a connection the server has already accepted: wait for ActiveConnections or the server's
// connect event first. The client's own connect event is not enough, since the system completes a
// connection before the server takes it from the queue.
TCustomWinSocket &TestSockets::Accepted()
{
    return m_server->Connections(0);
}

void TestSockets::exchangeBothWays_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::newRow("by address") << "" << "127.0.0.1";
    QTest::newRow("by name") << "localhost" << "";
    // An address of this machine outside the loopback net reaches a server that listens on
    // every address; one bound to 127.0.0.1 alone refuses it.
    QString own;
    // Takes the first IPv4 address that is not a loopback one. A machine without such an address
    // runs the test with two rows instead of three.
    for (const QHostAddress &candidate : QNetworkInterface::allAddresses()) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback()) {
            own = candidate.toString();
            break;
        }
    }
    if (!own.isEmpty())
        QTest::newRow("an address of this machine beyond the loopback") << "" << own;
}

void TestSockets::exchangeBothWays()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    bool onGuiThread = true;
    // Replaces the handler Watch set, hence the entry added by hand. The flag starts true and is
    // only ever combined with "and", so one notification on another thread leaves it false for
    // good.
    client.OnConnect = [&](TCustomWinSocket &) {
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        log.events << "connect";
    };
    client.SetHost(host.toStdString());
    client.SetAddress(address.toStdString());
    client.SetPort(m_server->LocalPort());
    client.Open();
    QVERIFY(client.Active());
    QVERIFY(!client.Socket().Connected()); // non-blocking: nothing stands yet
    QTRY_COMPARE(log.events, QStringList{"connect"});
    QTRY_COMPARE(m_serverEvents, QStringList{"connect"});
    QVERIFY(onGuiThread);
    // A connection to one of the machine's own addresses also leaves from that address, so the
    // server must see the address that was connected to. The row by name has none and expects
    // 127.0.0.1.
    QCOMPARE(QString::fromStdString(Accepted().RemoteAddress()), address.isEmpty() ? "127.0.0.1" : address);

    // The length of 9 counts the zero byte (2 + 1 + 6). Text cut at the first zero would arrive as
    // "to" and fail the comparison.
    client.Socket().SendText(std::string("to\0server", 9));
    QTRY_COMPARE(m_serverReceived, std::string("to\0server", 9));
    Accepted().SendText("to client");
    QTRY_COMPARE(log.received, std::string("to client"));
    QVERIFY(Reports().isEmpty());
}

void TestSockets::proxyVariablesAreNotForTheseSockets_data()
{
    QTest::addColumn<QByteArrayList>("variables"); // "%H" an http proxy's address, "%S" a SOCKS one's
    QTest::newRow("http") << QByteArrayList{"http_proxy=%H", "HTTP_PROXY=%H", "all_proxy=%H"};
    QTest::newRow("SOCKS") << QByteArrayList{"all_proxy=%S", "ALL_PROXY=%S"};
}

void TestSockets::proxyVariablesAreNotForTheseSockets()
{
    // A family relay or a talk peer is no web page: it is reached directly whatever proxy the
    // environment names for the web, and a talk's server listens here, not at a SOCKS proxy.
    QFETCH(QByteArrayList, variables);
    TestProxy http;
    QTcpServer socks;
    QVERIFY(socks.listen(QHostAddress::LocalHost, 0));
    // Each entry is split at its first "=": "http_proxy=%H" gives the name http_proxy and a value
    // in which %H becomes the HTTP proxy's address. A value holds one of the two marks, so the
    // other replacement changes nothing.
    for (const QByteArray &variable : variables)
        qputenv(variable.left(variable.indexOf('=')),
                variable.mid(variable.indexOf('=') + 1)
                    .replace("%H", http.Address())
                    .replace("%S", "socks5://127.0.0.1:" + QByteArray::number(socks.serverPort())));
    // The variables are set before the server opens and the client is created, so either would
    // meet them if it looked.
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    // 0.0.0.0 reaches this machine, but Qt does not count it as loopback, which it never proxies.
    client.SetAddress("0.0.0.0");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_COMPARE(m_serverEvents, QStringList{"connect"});
    QTRY_COMPARE(log.events, QStringList{"connect"});
    ClearProxyEnvironment();
    // Only after both sides have connected does an untouched proxy prove anything. A request would
    // show up in heads, a SOCKS attempt as a pending connection.
    QVERIFY(http.heads.isEmpty());
    QVERIFY(!socks.hasPendingConnections());
    QVERIFY(Reports().isEmpty());
}

void TestSockets::connectError_data()
{
    QTest::addColumn<bool>("handlerClears");
    QTest::addColumn<QStringList>("reports");
    QTest::newRow("number left: general error report")
        << false << QStringList{QStringLiteral("非同期ソケットエラー 10061")};
    QTest::newRow("number cleared by the handler: no report") << true << QStringList{};
}

void TestSockets::connectError()
{
    QFETCH(bool, handlerClears);
    QFETCH(QStringList, reports);
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    int seenCode = 0;
    // Starts with a kind other than the expected eeConnect, so the later check cannot pass unless
    // the handler ran.
    TErrorEvent seenKind = TErrorEvent::eeGeneral;
    bool activeInHandler = true;
    // The number comes by reference: setting it to 0 marks the error as dealt with and keeps it
    // out of the report. Active is read inside the handler because the client must already count
    // as closed by the time it is told.
    client.OnError = [&](TCustomWinSocket &, TErrorEvent kind, int &code) {
        seenKind = kind;
        seenCode = code;
        activeInHandler = client.Active();
        log.events << "error";
        if (handlerClears)
            code = 0;
    };
    const RefusingPort refusing;
    client.SetAddress("127.0.0.1");
    client.SetPort(refusing.Port());
    client.Open();
    QTRY_COMPARE(log.events, QStringList{"error"});
    QCOMPARE(seenKind, TErrorEvent::eeConnect);
    QCOMPARE(seenCode, WinSockError::ConnectionRefused);
    QVERIFY(!activeInHandler);
    QTRY_COMPARE(Reports(), reports);
    // Leaves time for a second error or a disconnect, neither of which may follow a failed
    // connection.
    QTest::qWait(50);
    QCOMPARE(log.events, QStringList{"error"});
}

void TestSockets::unresolvableHostGoesToTheReport()
{
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    client.SetHost(kUnresolvable);
    client.SetPort(80);
    client.Open();
    QTRY_COMPARE(Reports(), QStringList{QStringLiteral("非同期ソケットエラー 11001")});
    QVERIFY(!client.Active());
    // Unlike a refused connection, a failed lookup does not call OnError, although a handler is
    // set. The report is the only sign of it, so a handler has no chance to clear this number.
    QVERIFY(log.events.isEmpty());
}

// Text sent without a standing connection is dropped, not kept for later: of the four texts sent
// here, only "first" may arrive.
void TestSockets::writeWhenNotConnectedDoesNothing()
{
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    client.Socket().SendText("before open");
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    client.Socket().SendText("while connecting");
    QTRY_COMPARE(log.events, QStringList{"connect"});
    client.Socket().SendText("first");
    QTRY_COMPARE(m_serverReceived, std::string("first"));
    client.Close();
    client.Socket().SendText("after close");
    // The server's disconnect is awaited before the text is compared a last time, since nothing
    // can arrive on that connection after it.
    QTRY_COMPARE(m_serverEvents, (QStringList{"connect", "read", "disconnect"}));
    QCOMPARE(m_serverReceived, std::string("first"));
    QVERIFY(Reports().isEmpty());
}

void TestSockets::closeFromThisSideNotifiesDuringClose()
{
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    bool activeInHandler = true;
    client.OnDisconnect = [&](TCustomWinSocket &socket) {
        activeInHandler = client.Active() || socket.Connected();
        log.events << "disconnect";
    };
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_VERIFY(client.Socket().Connected());
    // The server has to have accepted as well, or the close could come before there is a
    // connection on its side to follow.
    QTRY_COMPARE(m_server->ActiveConnections(), 1);
    client.Close();
    QCOMPARE(log.events, (QStringList{"connect", "disconnect"})); // already, during Close
    QVERIFY(!activeInHandler);
    client.Close(); // closing again: nothing more
    QCOMPARE(log.events, (QStringList{"connect", "disconnect"}));
    QTRY_COMPARE(m_serverEvents, (QStringList{"connect", "disconnect"}));
    QCOMPARE(m_server->ActiveConnections(), 0);

    // The same holds for a connection the server accepted.
    client.Open();
    QTRY_COMPARE(m_server->ActiveConnections(), 1);
    // Waits for the third entry, the second connect, so that the list compared after the close is
    // complete. The count alone says that the connection exists, not that its notification was
    // recorded.
    QTRY_COMPARE(m_serverEvents.size(), 3);
    Accepted().Close();
    // Compared without waiting, because Close on an accepted connection notifies before it
    // returns. The client learns of it over the network, so its list is awaited.
    QCOMPARE(m_serverEvents, (QStringList{"connect", "disconnect", "connect", "disconnect"}));
    QCOMPARE(m_server->ActiveConnections(), 0);
    QTRY_COMPARE(log.events, (QStringList{"connect", "disconnect", "connect", "disconnect"}));
    QVERIFY(!client.Active());
}

void TestSockets::closeGivesUpOnAPeerThatNeverReads()
{
    // The peer is a plain socket, so that nothing reads for it until the test does.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back into this same
    // structure for the client to use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);

    TClientSocket client;
    client.SetAddress("127.0.0.1");
    client.SetPort(ntohs(address.sin_port));
    client.Open();
    QTRY_VERIFY(client.Socket().Connected());
    // The client is connected already, so a connection is queued and this call does not block. The
    // accepted descriptor is non-blocking, so that recv returns -1 when nothing is there instead
    // of holding up the event loop.
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    QVERIFY(peer >= 0);

    // Far more than the system holds for the peer: most of it waits in the program.
    const std::string bytes(64 << 20, 'x');
    client.Socket().SendText(bytes);
    client.Close();
    // Must be longer than the time Close grants for sending the rest; if that time grows, this
    // wait has to grow with it. The loop runs meanwhile, but the peer reads nothing.
    QTest::qWait(6000);

    // Past the grace the close gave up: what had not left is gone, and the peer hears the end.
    std::size_t received = 0;
    bool ended = false;
    // Called again and again until it returns true. Each call takes all bytes present; a result of
    // -1 ends the call with false, so the wait goes on, and 0 is the orderly end of the stream.
    // The data has to be drained, as the end comes only after the last byte.
    QVERIFY(QTest::qWaitFor([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got > 0) {
                received += static_cast<std::size_t>(got);
                continue;
            }
            ended = got == 0;
            return ended;
        }
    }, 20000));
    ::close(peer);
    QVERIFY(ended);
    // Fewer than the 67,108,864 bytes sent shows that the rest was given up and not delivered
    // late.
    QVERIFY2(received < bytes.size(), qPrintable(QString::number(received)));
}

void TestSockets::sleepHoldsNotificationsAndBoxesBack()
{
    Listen();
    TClientSocket first;
    TClientSocket second;
    QStringList reads;
    bool sleeping = false;
    for (TClientSocket *client : {&first, &second}) {
        client->SetAddress("127.0.0.1");
        client->SetPort(m_server->LocalPort());
        client->OnRead = [&](TCustomWinSocket &socket) {
            // The flag is read when the notification runs, so a second read delivered inside the
            // first one's Sleep would carry the suffix and fail the check at the end.
            reads << QString::fromStdString(socket.ReceiveText()) + (sleeping ? " during the wait" : "");
            // Only the first read goes on to the wait; the second just records itself.
            if (reads.size() > 1)
                return;
            // The first read waits as the goodbye does, after something was posted (as the
            // goodbye's balloon posts its paint); a timer that fires meanwhile opens no box.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
            QTimer::singleShot(10, [] { Application::ShowException("during the wait"); });
            sleeping = true;
            // Runs far longer than the 10 ms timer, so ShowException is sure to be called within
            // the wait.
            Application::Sleep(300);
            sleeping = false;
        };
        client->Open();
    }
    QTRY_VERIFY(first.Socket().Connected() && second.Socket().Connected());
    QTRY_COMPARE(m_server->ActiveConnections(), 2);
    // Both reads are there when the loop next looks, so both notifications are queued
    // before the first one runs.
    m_server->Connections(0).SendText("a");
    m_server->Connections(1).SendText("b");
    // Blocks the thread and with it the event loop, so no notification can run while the two texts
    // are on their way.
    QThread::msleep(100);
    QTRY_COMPARE(reads.size(), 2);
    QVERIFY2(!reads.join(',').contains("during"), qPrintable(reads.join(',')));
    QVERIFY(Reports().isEmpty());
}

void TestSockets::peerCloseDeliversDataThenDisconnect()
{
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_COMPARE(m_server->ActiveConnections(), 1);
    QTRY_VERIFY(client.Socket().Connected());
    Accepted().SendText("last words");
    Accepted().Close();
    QTRY_COMPARE(log.events.last(), QString("disconnect"));
    // A stream may hand over the text in one read or in several, so the whole text and the first
    // and last events are compared, not the full list.
    QCOMPARE(log.received, std::string("last words"));
    QCOMPARE(log.events.first(), QString("connect"));
    QVERIFY(!client.Active());
}

// Closing the server itself is silent on its side, unlike Accepted().Close(), which notifies. The
// client still hears a disconnect.
void TestSockets::serverCloseDropsWithoutNotifications()
{
    Listen();
    TClientSocket client;
    ClientLog log;
    log.Watch(client);
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_COMPARE(m_serverEvents, QStringList{"connect"});
    m_server->Close();
    QVERIFY(!m_server->Active());
    QCOMPARE(m_server->ActiveConnections(), 0);
    QTRY_COMPARE(log.events, (QStringList{"connect", "disconnect"}));
    // Gives a late server notification time to appear before the list is checked to hold the
    // connect alone.
    QTest::qWait(50);
    QCOMPARE(m_serverEvents, QStringList{"connect"});
    QVERIFY(Reports().isEmpty());
}

void TestSockets::portInUseRaisesOutOfOpen()
{
    Listen();
    TServerSocket second;
    second.SetPort(m_server->LocalPort());
    bool nextStepRan = false;
    // The failure has to leave Open as an exception, so that a caller's next step is skipped. The
    // flag catches an Open that returns normally, in which case the check inside the handler would
    // never run.
    try {
        second.Open();
        nextStepRan = true;
    } catch (const ESocketError &error) {
        QVERIFY2(Utf8(error.what()).find("10048") != std::string::npos, error.what());
    }
    QVERIFY(!nextStepRan);
    QVERIFY(!second.Active());
}

void TestSockets::readArrivesDuringNestedLoop()
{
    Listen();
    TClientSocket client;
    std::string nestedRead;
    bool inFirstRead = false;
    client.OnRead = [&](TCustomWinSocket &socket) {
        const std::string text = socket.ReceiveText();
        // True only when this handler is entered again from the loop below, while its first call
        // is still waiting there.
        if (inFirstRead) {
            nestedRead = text;
            return;
        }
        // Stands for a modal box: the next read must still be delivered while it is open.
        inFirstRead = true;
        Accepted().SendText("second");
        QEventLoop loop;
        // Ends the loop after three seconds if the second read never comes, so the test fails at
        // its last comparison instead of hanging.
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        QTimer poll;
        // The inner call has no way to reach this loop, so the timer looks every 5 ms whether it
        // has left its text.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!nestedRead.empty())
                loop.quit();
        });
        poll.start(5);
        loop.exec();
        inFirstRead = false;
    };
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_COMPARE(m_server->ActiveConnections(), 1);
    Accepted().SendText("first");
    QTRY_COMPARE(nestedRead, std::string("second"));
}

void TestSockets::handlerExceptionGoesToTheReport()
{
    Listen();
    TClientSocket client;
    // The exception must be caught before it reaches Qt's event loop, which does not support
    // exceptions passing through it. Its text becomes the report, and the connection stays up.
    client.OnConnect = [](TCustomWinSocket &) { throw std::runtime_error(sj("変換できません")); };
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_COMPARE(Reports(), QStringList{QStringLiteral("変換できません")});
    QVERIFY(client.Socket().Connected());
}

void TestSockets::propertiesFixedWhileActive()
{
    Listen();
    TClientSocket client;
    client.SetAddress("127.0.0.1");
    client.SetPort(m_server->LocalPort());
    client.Open();
    QTRY_VERIFY(client.Socket().Connected());
    client.SetAddress("127.0.0.1"); // the same value is no change
    QVERIFY_THROWS_EXCEPTION(ESocketError, client.SetAddress("127.0.0.2"));
    QVERIFY_THROWS_EXCEPTION(ESocketError, client.SetPort(client.Port() + 1));
    // A refused change leaves both the old value and the connection as they were.
    QCOMPARE(client.Address(), std::string("127.0.0.1"));
    QVERIFY(client.Socket().Connected());
    // A listening server holds its port fixed in the same way; 1 differs from the 0 that Listen
    // set, so this counts as a change.
    QVERIFY_THROWS_EXCEPTION(ESocketError, m_server->SetPort(1));
}

QTEST_GUILESS_MAIN(TestSockets)
#include "tst_sockets.moc"
