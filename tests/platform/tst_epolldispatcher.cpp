// The epoll event dispatcher the relay server runs on: what Qt's sockets, timers and
// posted events rely on, with the dispatcher installed before the application exists.
#include "platform/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void isInstalled();
    void timers();
    void timerStoppedByAnotherTimer();
    void postedEventsAndDeferredDelete();
    void notifierReadsAndStops();
    void notifierRemovedByAnEarlierHandler();
    void tcpExchange();
    void quitEndsTheLoop();
};

void TestEpollDispatcher::isInstalled()
{
    QVERIFY(qobject_cast<EpollEventDispatcher *>(QCoreApplication::eventDispatcher()));
}

void TestEpollDispatcher::timers()
{
    QElapsedTimer elapsed;
    elapsed.start();
    int singleShots = 0;
    QTimer::singleShot(30, [&] { ++singleShots; });
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] { ++ticks; });
    repeating.start(10);
    QVERIFY(repeating.remainingTime() >= 0 && repeating.remainingTime() <= 10);

    QTRY_COMPARE(singleShots, 1);
    QVERIFY(elapsed.elapsed() >= 30); // never early
    QTRY_VERIFY(ticks >= 5);
    repeating.stop();
    const int stopped = ticks;
    QTest::qWait(50);
    QCOMPARE(ticks, stopped);
    QCOMPARE(singleShots, 1);
}

void TestEpollDispatcher::timerStoppedByAnotherTimer()
{
    // Both are due in the same turn; the first one's handler stops the second.
    QTimer first, second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    bool secondFired = false;
    QObject::connect(&first, &QTimer::timeout, [&] { second.stop(); });
    QObject::connect(&second, &QTimer::timeout, [&] { secondFired = true; });
    first.start(5);
    second.start(5);
    QTest::qWait(10); // both are due now, handled in one turn when the loop runs
    QTest::qWait(40);
    QVERIFY(!first.isActive());
    QVERIFY(!secondFired);
}

void TestEpollDispatcher::postedEventsAndDeferredDelete()
{
    int calls = 0;
    QMetaObject::invokeMethod(this, [&] { ++calls; }, Qt::QueuedConnection);
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);

    QPointer<QObject> doomed = new QObject; // owns itself until deleteLater runs
    doomed->deleteLater();
    QTRY_VERIFY(doomed.isNull());
}

void TestEpollDispatcher::notifierReadsAndStops()
{
    int fds[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
    QByteArray got;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[16];
        const auto n = read(fds[0], buffer, sizeof buffer);
        got.append(buffer, n > 0 ? n : 0);
    });
    QCOMPARE(write(fds[1], "ab", 2), 2);
    QTRY_COMPARE(got, QByteArray("ab"));

    // Disabled, it is not called even though bytes wait; enabled again, it is.
    notifier.setEnabled(false);
    QCOMPARE(write(fds[1], "c", 1), 1);
    QTest::qWait(30);
    QCOMPARE(got, QByteArray("ab"));
    notifier.setEnabled(true);
    QTRY_COMPARE(got, QByteArray("abc"));
    close(fds[0]);
    close(fds[1]);
}

void TestEpollDispatcher::notifierRemovedByAnEarlierHandler()
{
    // Two descriptors ready in the same turn; the first handler deletes the second's
    // notifier, which then must not be called.
    int a[2], b[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    auto first = std::make_unique<QSocketNotifier>(a[0], QSocketNotifier::Read);
    auto second = std::make_unique<QSocketNotifier>(b[0], QSocketNotifier::Read);
    int calls = 0;
    const auto handler = [&] {
        ++calls;
        first.reset();
        second.reset();
    };
    QObject::connect(first.get(), &QSocketNotifier::activated, handler);
    QObject::connect(second.get(), &QSocketNotifier::activated, handler);
    QCOMPARE(write(a[1], "x", 1), 1);
    QCOMPARE(write(b[1], "x", 1), 1);
    QTRY_COMPARE(calls, 1);
    QTest::qWait(30);
    QCOMPARE(calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

void TestEpollDispatcher::tcpExchange()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_VERIFY(server.hasPendingConnections());
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);

    const QByteArray large(1 << 20, 'z'); // more than one write turn
    client.write(large);
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += accepted->readAll()).size() == large.size(), 10000);
    QCOMPARE(received, large);
    accepted->write("back");
    QByteArray back;
    QTRY_COMPARE((back += client.readAll()), QByteArray("back"));
    accepted->disconnectFromHost();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
}

void TestEpollDispatcher::quitEndsTheLoop()
{
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    QElapsedTimer elapsed;
    elapsed.start();
    loop.exec();
    QVERIFY(elapsed.elapsed() < 5000);
}

int main(int argc, char *argv[])
{
    auto dispatcher = std::make_unique<EpollEventDispatcher>();
    QCoreApplication::setEventDispatcher(dispatcher.release()); // the application owns it
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
