// SPDX-License-Identifier: MIT
// Balloons that go out as notifications, on a session bus of the test's own (dbus-daemon)
// whose notification service and tray watcher, in the test itself, answer when the test
// says so.
#include "platform/Balloons.h"
#include "platform/TrayIcon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTest>
#include <QThread>

#include <atomic>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char *const notifyService = "org.freedesktop.Notifications";

/// The desktop's notification service, recording each call; its answers to Notify wait
/// for the test.
class Notifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice
    {
        uint replaces;
        QString body;
        QString app;
        QString icon;
        QVariantMap hints;
    };
    QList<Notice> notices;
    QList<uint> closed;
    QList<QDBusMessage> unanswered;

    void Answer(QDBusConnection &bus, uint id)
    {
        for (const QDBusMessage &call : std::exchange(unanswered, {}))
            bus.send(call.createReply(QVariant::fromValue(id)));
    }

public slots:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &, const QString &body,
                const QStringList &, const QVariantMap &hints, int, const QDBusMessage &call)
    {
        notices << Notice{replaces, body, app, icon, hints};
        call.setDelayedReply(true);
        unanswered << call;
        return 0;
    }
    void CloseNotification(uint id) { closed << id; }
};

/// The desktop's tray watcher, which says a StatusNotifier host runs; while busy, it does
/// not answer. It answers from a thread of its own, as a desktop's tray does from its own
/// process, so a program that waits for it blocks only itself.
class TrayWatcherService : public QDBusVirtualObject
{
public:
    std::atomic<bool> answering = false;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties"))
            return false;
        if (answering)
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        return true; // busy: the call is never answered
    }
};

} // namespace

class TestBalloons : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slowDesktopIsNotWaitedFor();
    void notificationNamesProgramAndKind_data();
    void notificationNamesProgramAndKind();
    void busyTrayIsNotWaitedFor();

private:
    QDBusConnection m_service{QString()};
    Notifications m_notifications;
};

void TestBalloons::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("no session bus of the test's own (dbus-daemon missing)");
    m_service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("service"));
    QVERIFY(m_service.isConnected());
    QVERIFY(m_service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_notifications,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(m_service.registerService(QLatin1String(notifyService)));
}

void TestBalloons::slowDesktopIsNotWaitedFor()
{
    QObject owner;
    Balloons &balloons = Balloons::Instance();
    balloons.Show({QStringLiteral("t"), QStringLiteral("first"), 1, &owner}, nullptr, 10000);
    QTRY_COMPARE(m_notifications.notices.size(), qsizetype(1));

    // The desktop has not answered yet: each balloon shown meanwhile, one a turn of the loop,
    // takes the place of the one before without a call of its own.
    for (int i = 0; i < 20; ++i) {
        balloons.Hide(&owner);
        balloons.Show({QStringLiteral("t"), QString::number(i), 1, &owner}, nullptr, 10000);
        QTest::qWait(10);
    }
    QCOMPARE(m_notifications.notices.size(), qsizetype(1));
    QVERIFY(m_notifications.closed.isEmpty());

    // Once it has, the newest replaces the first in place, and nothing more is sent.
    m_notifications.Answer(m_service, 7);
    QTRY_COMPARE(m_notifications.notices.size(), qsizetype(2));
    QCOMPARE(m_notifications.notices[1].replaces, 7u);
    QCOMPARE(m_notifications.notices[1].body, QStringLiteral("19"));
    m_notifications.Answer(m_service, 7);
    QTest::qWait(100);
    QCOMPARE(m_notifications.notices.size(), qsizetype(2));
    QVERIFY(m_notifications.closed.isEmpty());

    // Taken down by its id.
    balloons.Hide(&owner);
    QTRY_COMPARE(m_notifications.closed, QList<uint>{7u});
}

void TestBalloons::notificationNamesProgramAndKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<int>("urgency");
    QTest::newRow("none") << 0 << "" << 1;
    QTest::newRow("information") << 1 << "dialog-information" << 1;
    QTest::newRow("warning") << 2 << "dialog-warning" << 1;
    QTest::newRow("error") << 3 << "dialog-error" << 2;
}

void TestBalloons::notificationNamesProgramAndKind()
{
    QFETCH(int, kind);
    QFETCH(QString, icon);
    QFETCH(int, urgency);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("TIKO!キロル"));
    QGuiApplication::setDesktopFileName(QStringLiteral("jp.tiko.kiroru"));
    QObject owner;
    m_notifications.notices.clear();
    Balloons::Instance().Show({QStringLiteral("t"), QStringLiteral("b"), kind, &owner}, nullptr, 10000);
    QTRY_COMPARE(m_notifications.notices.size(), qsizetype(1));
    const auto &notice = m_notifications.notices.first();
    QCOMPARE(notice.app, QStringLiteral("TIKO!キロル"));
    QCOMPARE(notice.icon, icon);
    QCOMPARE(notice.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("jp.tiko.kiroru"));
    QCOMPARE(notice.hints.value(QStringLiteral("urgency")).toInt(), urgency);
    m_notifications.Answer(m_service, 9);
    Balloons::Instance().Hide(&owner);
    QTRY_VERIFY(!m_notifications.closed.isEmpty());
    m_notifications.closed.clear();
}

void TestBalloons::busyTrayIsNotWaitedFor()
{
    // A desktop's tray still busy with what another program left it (thousands of menu
    // updates) does not answer: the icon waits for it, the program does not, and balloons
    // go out as notifications meanwhile.
    QThread watcherThread;
    TrayWatcherService watcher;
    watcher.moveToThread(&watcherThread);
    watcherThread.start();
    const struct Gone
    {
        QDBusConnection &bus;
        QThread &thread;
        ~Gone()
        {
            bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
            thread.quit();
            thread.wait();
        }
    } gone{m_service, watcherThread};
    QVERIFY(m_service.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
    QVERIFY(m_service.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    TTrayIcon icon;
    icon.SetVisible(true);
    QVERIFY(icon.QtIcon() == nullptr);
    const qsizetype before = m_notifications.notices.size();
    icon.BalloonText = "while the tray is busy";
    icon.ShowBalloon();
    QTRY_COMPARE(m_notifications.notices.size(), before + 1);
    QCOMPARE(m_notifications.notices.last().body, QStringLiteral("while the tray is busy"));
    m_notifications.Answer(m_service, 9);

    // Once the tray answers, the icon is made.
    watcher.answering = true;
    QTRY_VERIFY_WITH_TIMEOUT(icon.QtIcon() != nullptr, 10000);
    icon.SetVisible(false);
}

int main(int argc, char *argv[])
{
    // A bus of its own, started before anything in the process looks for one.
    pid_t daemon = 0;
    if (FILE *started = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r")) {
        char address[512] = {};
        char pid[32] = {};
        if (std::fgets(address, sizeof address, started) && std::fgets(pid, sizeof pid, started)) {
            std::string text = address;
            text.erase(text.find_last_not_of("\r\n") + 1);
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(text));
            daemon = static_cast<pid_t>(std::atol(pid));
        }
        pclose(started);
    }
    if (daemon == 0)
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    int result = 0;
    {
        QApplication application(argc, argv);
        TestBalloons test;
        result = QTest::qExec(&test, argc, argv);
    }
    if (daemon > 0)
        kill(daemon, SIGTERM);
    return result;
}

#include "tst_balloons.moc"
