// SPDX-License-Identifier: MIT
// One mascot per profile, seen from outside: the real program started twice.
#include "platform/SingleInstance.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace {

// Msg.txt and setting.ini together make a folder a complete profile. With setting.ini present the
// program does not take the run for a first start, so no settings dialog opens in these tests.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";
const char *const settingsFile = "[tiko]\r\nBirth=5\r\n";
// How long a process must stay up to count as running. A second start that needed longer than this
// to give way would be taken for a running mascot.
constexpr int settleMs = 1500;

} // namespace

// Tests use one temporary folder, which holds the profiles and, through MascotEnvironment, the
// runtime folder where starts find one another. Processes made by start() are handed to m_started,
// so cleanup() ends those still running even when a check returned early; the raw pointers in the
// tests stay valid until then.
class TestOnePerProfile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void secondStartLeavesFirstRuns();
    void otherProfileRunsBesideIt();
    void lockOfAKilledMascotDoesNotBlock();
    void laterStartSaysWhatItIsFor_data();
    void laterStartSaysWhatItIsFor();

private:
    QString profile(const QString &name);
    std::unique_ptr<QProcess> start(const QString &profileFolder);
    /// Still running after a moment: the program did not take itself for a second start.
    static bool keepsRunning(QProcess &process);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<QProcess>> m_started;
};

void TestOnePerProfile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestOnePerProfile::cleanup()
{
    for (auto &process : m_started) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    m_started.clear();
}

QString TestOnePerProfile::profile(const QString &name)
{
    // A null string tells that the folder or one of its two files could not be written.
    const QString folder = m_dir->filePath(name);
    if (!QDir().mkpath(folder) || !WriteFileBytes(folder + "/Msg.txt", messageFile) ||
        !WriteFileBytes(folder + "/setting.ini", settingsFile))
        return QString();
    return folder;
}

std::unique_ptr<QProcess> TestOnePerProfile::start(const QString &profileFolder)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(MascotEnvironment(m_dir->path()));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that fails half-way leaves no mascot behind.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru"), {"--dir", profileFolder});
    // The result is not looked at here: a program that did not start is not in the Running state,
    // so keepsRunning() or waitForFinished() in the test then fails.
    process->waitForStarted(5000);
    return process;
}

bool TestOnePerProfile::keepsRunning(QProcess &process)
{
    // waitForFinished() returns false both on a timeout and for a process that is already over, so
    // the state is asked as well. Without it a program that ended before the call would pass as
    // running.
    return !process.waitForFinished(settleMs) && process.state() == QProcess::Running;
}

void TestOnePerProfile::secondStartLeavesFirstRuns()
{
    const QString folder = profile("one");
    QProcess *first = m_started.emplace_back(start(folder)).get();
    QVERIFY(keepsRunning(*first));

    QProcess *second = m_started.emplace_back(start(folder)).get();
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(first->state() == QProcess::Running);

    // The same folder written another way is the same profile.
    QProcess *third = m_started.emplace_back(start(folder + "/./")).get();
    QVERIFY(third->waitForFinished(15000));
    QCOMPARE(third->exitCode(), 0);

    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    // NormalExit with code 0 shows that the program handled SIGTERM and left by itself; a process
    // ended by the signal would be reported as CrashExit.
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
}

void TestOnePerProfile::otherProfileRunsBesideIt()
{
    QProcess *first = m_started.emplace_back(start(profile("one"))).get();
    QVERIFY(keepsRunning(*first));
    QProcess *other = m_started.emplace_back(start(profile("two"))).get();
    QVERIFY(keepsRunning(*other));
    QVERIFY(first->state() == QProcess::Running);
}

void TestOnePerProfile::lockOfAKilledMascotDoesNotBlock()
{
    const QString folder = profile("one");
    QProcess *crashed = m_started.emplace_back(start(folder)).get();
    QVERIFY(keepsRunning(*crashed));
    crashed->kill(); // leaves its lock and its socket behind
    QVERIFY(crashed->waitForFinished(5000));
    // Makes sure the kill really left a lock file, as otherwise the next start would find nothing
    // stale and the test would prove nothing.
    QVERIFY(!QDir(m_dir->filePath("runtime")).entryList({"kiroru-*.lock"}, QDir::Files).isEmpty());

    QProcess *next = m_started.emplace_back(start(folder)).get();
    QVERIFY(keepsRunning(*next));
    QProcess *second = m_started.emplace_back(start(folder)).get();
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitCode(), 0);
}

void TestOnePerProfile::laterStartSaysWhatItIsFor_data()
{
    QTest::addColumn<QStringList>("arguments"); // of the later start; empty: a bare connection
    QTest::addColumn<QByteArray>("sent");        // what a bare connection sends
    QTest::addColumn<QString>("heard");
    // The list holds one empty string, so it is not empty and picks the branch that starts a
    // process; the filter there drops the string again, leaving just --dir and the folder.
    QTest::newRow("a plain start") << QStringList{""} << QByteArray() << "start";
    QTest::newRow("--settings") << QStringList{"--settings"} << QByteArray() << "settings";
    QTest::newRow("a connection that sends nothing") << QStringList() << QByteArray() << "";
    // 1 << 20 is 1048576 bytes with no newline; the request heard is the first RequestLimit of
    // them.
    QTest::newRow("a flood without a line end is cut")
        << QStringList() << QByteArray(1 << 20, 'x') << QString(int(SingleInstance::RequestLimit), 'x');
    QTest::newRow("only the first line") << QStringList() << QByteArray("settings\nstart\n") << "settings";
}

void TestOnePerProfile::laterStartSaysWhatItIsFor()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sent);
    QFETCH(QString, heard);
    const QString folder = profile("one");
    // The test holds the profile itself, as its running mascot, in the same runtime folder.
    const QProcessEnvironment environment = MascotEnvironment(m_dir->path());
    // Set before the SingleInstance is made, so that this process and the program started below
    // look in the same runtime folder.
    qputenv("XDG_RUNTIME_DIR", environment.value("XDG_RUNTIME_DIR").toLocal8Bit());
    SingleInstance running(QFile::encodeName(folder).toStdString());
    QVERIFY(running.Start("start"));
    QStringList requests;
    running.OnAnotherStart = [&](const std::string &request) { requests << QString::fromStdString(request); };

    if (!arguments.isEmpty()) {
        const QStringList all = arguments.filter(QRegularExpression(".+")) + QStringList{"--dir", folder};
        QProcess *later = m_started.emplace_back(std::make_unique<QProcess>()).get();
        later->setProcessEnvironment(environment);
        later->start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru"), all);
        // QTRY_COMPARE keeps this process's event loop turning while it waits, which matters
        // because the running side of the talk is the test itself. Comparing the whole list also
        // catches a request that is reported twice.
        QTRY_COMPARE_WITH_TIMEOUT(requests, QStringList{heard}, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(later->state(), QProcess::NotRunning, 15000);
        QCOMPARE(later->exitStatus(), QProcess::NormalExit);
        QCOMPARE(later->exitCode(), 0);
        return;
    }
    QLocalSocket bare;
    bare.connectToServer(SingleInstance::SocketPath(QFile::encodeName(folder).toStdString()));
    QVERIFY(bare.waitForConnected(5000));
    // For the empty row this writes no bytes, and an empty request is still expected to be
    // reported, followed by the end of the connection.
    bare.write(sent);
    // Answered within a moment, whatever was sent.
    QTRY_COMPARE_WITH_TIMEOUT(requests, QStringList{heard}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bare.state(), QLocalSocket::UnconnectedState, 5000);
}

QTEST_GUILESS_MAIN(TestOnePerProfile)
#include "tst_oneperprofile.moc"
