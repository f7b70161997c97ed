// SPDX-License-Identifier: MIT
// The mascot from its start to its greeting balloon, its resident memory once started and
// its wake-ups while idle, against a minimal Qt tray program (bench/tray-peer) started the
// same way, in turns, on a headless desktop the benchmark starts itself: Xvfb, a D-Bus
// session bus, and on that bus the desktop's tray watcher and notification service, served
// here so that the moment a balloon reaches the desktop is known exactly. Both programs then
// take the StatusNotifier path: the tray icon registers with the watcher, the balloon is a
// notification.
#include "bench/ProcStatus.h"
#include "bench/QtApplication.h"

#include <benchmark/benchmark.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Starts of each program for the time to the balloon, which varies with the machine's load.
constexpr int kBalloonRounds = 15;
/// Starts of each program left running for the memory and wake-up figures.
constexpr int kSettledRounds = 3;
constexpr auto kBalloonWait = 10s;
constexpr auto kResidentAt = 5s;
constexpr auto kIdleWindow = 10s;

/// Runs the event loop, serving the bus, for a while or until Stop is called.
class Waiter
{
public:
    Waiter()
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, &m_loop, &QEventLoop::quit);
    }
    void WaitFor(Clock::duration duration)
    {
        if (duration <= Clock::duration::zero())
            return;
        m_timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        m_loop.exec();
        m_timer.stop();
    }
    void Stop() { m_loop.quit(); }

private:
    QEventLoop m_loop;
    QTimer m_timer;
};

class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit NotificationService(Waiter &waiter) : m_waiter(waiter) {}
    /// When the first notification since Reset arrived.
    std::optional<Clock::time_point> first;
    void Reset() { first.reset(); }

public slots:
    uint Notify(const QString &, uint replaces, const QString &, const QString &, const QString &, const QStringList &,
                const QVariantMap &, int)
    {
        if (!first) {
            first = Clock::now();
            m_waiter.Stop();
        }
        return replaces != 0 ? replaces : ++m_lastId;
    }
    void CloseNotification(uint) {}
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("kiroru-bench");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("kiroru-bench");
    }

private:
    Waiter &m_waiter;
    uint m_lastId = 0;
};

class TrayWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)

public:
    bool IsStatusNotifierHostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList RegisteredStatusNotifierItems() const { return m_items; }

public slots:
    void RegisterStatusNotifierItem(const QString &service) { m_items << service; }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    QStringList m_items;
};

/// A line a helper prints on its standard output at start (Xvfb its display, dbus-daemon its
/// address); empty when none comes in time.
QString firstLine(QProcess &process)
{
    const auto deadline = Clock::now() + 10s;
    while (!process.canReadLine() && Clock::now() < deadline && process.state() != QProcess::NotRunning)
        process.waitForReadyRead(100);
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

/// The headless desktop: an X server, a session bus, and the services above on it.
class Desktop
{
public:
    explicit Desktop(Waiter &waiter) : notifications(waiter) {}
    ~Desktop()
    {
        if (m_bus)
            QDBusConnection::disconnectFromBus(QStringLiteral("kiroru-bench-desktop"));
        for (QProcess *helper : {&m_dbus, &m_x}) {
            helper->terminate();
            if (!helper->waitForFinished(2000))
                helper->kill();
            helper->waitForFinished();
        }
    }

    /// Empty when it is up, else why not.
    QString Start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (xvfb.isEmpty() || dbus.isEmpty() || !m_dir.isValid())
            return QStringLiteral("no headless desktop: needs Xvfb and dbus-daemon (Debian packages xvfb, dbus)");
        m_x.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        const QString display = firstLine(m_x);
        if (display.isEmpty())
            return QStringLiteral("Xvfb did not start");
        m_dbus.start(dbus, {"--session", "--nofork", "--nopidfile", "--print-address=1",
                            "--address=unix:path=" + m_dir.filePath("bus")});
        const QString address = firstLine(m_dbus);
        if (address.isEmpty())
            return QStringLiteral("dbus-daemon did not start");

        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("kiroru-bench-desktop"));
        m_bus = bus.isConnected();
        if (!m_bus || !bus.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots) ||
            !bus.registerObject("/StatusNotifierWatcher", &m_watcher,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
            !bus.registerService("org.freedesktop.Notifications") || !bus.registerService("org.kde.StatusNotifierWatcher"))
            return QStringLiteral("cannot serve the desktop's services on the session bus");

        QDir(m_dir.path()).mkdir("runtime");
        QFile::setPermissions(m_dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", ":" + display);
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("XDG_RUNTIME_DIR", m_dir.filePath("runtime"));
        environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        return {};
    }

    QString Folder(const QString &name) const { return m_dir.filePath(name); }

    NotificationService notifications;
    QProcessEnvironment environment;

private:
    QTemporaryDir m_dir;
    QProcess m_x;
    QProcess m_dbus;
    TrayWatcher m_watcher;
    bool m_bus = false;
};

/// Context switches of every thread of a process so far: each is a wake-up or a preemption.
long switches(qint64 pid)
{
    long total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + "/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLong();
    }
    return total;
}

struct Launch
{
    double balloonMs = 0;
    double residentMB = 0;
    long idleSwitches = 0;
};

/// Starts the program and waits for its first balloon; settled, also for its memory after
/// kResidentAt and its wake-ups over kIdleWindow after that.
std::optional<Launch> launch(Desktop &desktop, Waiter &waiter, const QString &program, const QStringList &arguments,
                             bool settled)
{
    QProcess process;
    process.setProcessEnvironment(desktop.environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    desktop.notifications.Reset();
    const Clock::time_point start = Clock::now();
    process.start(program, arguments);
    if (!process.waitForStarted())
        return std::nullopt;
    waiter.WaitFor(kBalloonWait);
    const auto balloon = desktop.notifications.first;
    std::optional<Launch> result;
    if (balloon) {
        result.emplace();
        result->balloonMs = std::chrono::duration<double, std::milli>(*balloon - start).count();
    }
    if (balloon && settled) {
        waiter.WaitFor(start + kResidentAt - Clock::now());
        result->residentMB = bench::StatusKiB(std::to_string(process.processId()), "VmRSS") / 1024.0;
        const long before = switches(process.processId());
        waiter.WaitFor(kIdleWindow);
        result->idleSwitches = switches(process.processId()) - before;
    }
    process.kill();
    process.waitForFinished();
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Startup(benchmark::State &state)
{
    bench::QtApplication();
    Waiter waiter;
    Desktop desktop(waiter);
    if (const QString why = desktop.Start(); !why.isEmpty()) {
        state.SkipWithError(why.toStdString().c_str());
        return;
    }
    // The mascot's own folder, as a person's would be after the first start.
    const QString folder = desktop.Folder("kiroru");
    QDir().mkpath(folder + "/Scripts");
    QFile::copy(KIRORU_STAGE_DIR "/Msg.txt", folder + "/Msg.txt");
    for (const QString &script : QDir(KIRORU_STAGE_DIR "/Scripts").entryList({"*.tks"}))
        QFile::copy(KIRORU_STAGE_DIR "/Scripts/" + script, folder + "/Scripts/" + script);
    QFile settings(folder + "/setting.ini");
    if (!settings.open(QIODevice::WriteOnly) || settings.write("[tiko]\r\nDisplayName=bench\r\n") < 0) {
        state.SkipWithError("cannot write the mascot's settings");
        return;
    }
    settings.close();

    // Index 0 the mascot, 1 the peer; started in turns, so both see the same load.
    std::vector<double> balloon[2], resident[2], idle[2];
    for (auto _ : state) {
        for (int round = 0; round < kBalloonRounds + kSettledRounds; ++round) {
            const bool settled = round >= kBalloonRounds;
            const std::optional<Launch> runs[2] = {launch(desktop, waiter, KIRORU_MASCOT, {"--dir", folder}, settled),
                                                   launch(desktop, waiter, KIRORU_TRAY_PEER, {}, settled)};
            if (!runs[0] || !runs[1]) {
                state.SkipWithError(runs[0] ? "the tray peer showed no balloon" : "the mascot showed no balloon");
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (settled) {
                    resident[i].push_back(runs[i]->residentMB);
                    idle[i].push_back(static_cast<double>(runs[i]->idleSwitches));
                } else {
                    balloon[i].push_back(runs[i]->balloonMs);
                }
            }
        }
        state.SetIterationTime(median(balloon[0]) / 1000);
    }
    state.counters["balloon_x"] = median(balloon[0]) / median(balloon[1]);
    state.counters["resident_x"] = median(resident[0]) / median(resident[1]);
    state.counters["kiroru_ms"] = median(balloon[0]);
    state.counters["peer_ms"] = median(balloon[1]);
    state.counters["kiroru_MB"] = median(resident[0]);
    state.counters["peer_MB"] = median(resident[1]);
    state.counters["kiroru_idle_wakeups"] = median(idle[0]);
    state.counters["peer_idle_wakeups"] = median(idle[1]);
}

} // namespace

// Time to the first balloon (median of 15 starts) and resident memory after 5 s (median of
// 3), the mascot's over the peer's; wake-ups counted over 10 s of idling after that.
BENCHMARK(Startup)->Name("startup/kiroru-vs-tray-peer")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#include "bench_startup.moc"
