// SPDX-License-Identifier: MIT
// The real program told to end by the session (a log-out, a shutdown): it saves as at the
// exit entry, and a save that fails is logged, never shown in a box nobody will close.
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/prctl.h>

namespace {

const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";
constexpr int kWait = 20000;

} // namespace

class TestEndWhenAsked : public QObject
{
    Q_OBJECT

private slots:
    void savesAndEnds_data();
    void savesAndEnds();
};

void TestEndWhenAsked::savesAndEnds_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("canWrite");
    QTest::newRow("SIGTERM") << int(SIGTERM) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << true;
    QTest::newRow("SIGHUP") << int(SIGHUP) << true;
    QTest::newRow("SIGTERM, the file cannot be written") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP, the file cannot be written") << int(SIGHUP) << false;
}

void TestEndWhenAsked::savesAndEnds()
{
    QFETCH(int, signal);
    QFETCH(bool, canWrite);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString profile = dir.filePath("profile");
    QVERIFY(QDir().mkpath(profile));
    QVERIFY(WriteFileBytes(profile + "/Msg.txt", messageFile));
    const QString settings = profile + "/setting.ini";
    // Written as a person might: the save at the end writes it the program's way.
    if (canWrite)
        QVERIFY(WriteFileBytes(settings, "[tiko]\r\nBirth=$5\r\n"));
    else // a folder in the file's place cannot be written, even by root
        QVERIFY(QDir().mkpath(settings));

    QProcess mascot;
    mascot.setProcessEnvironment(MascotEnvironment(dir.path()));
    // A test that fails half-way leaves no mascot behind.
    mascot.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    mascot.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru"), {"--dir", profile});
    QVERIFY(mascot.waitForStarted(kWait));
    // Its single-instance socket is there once it handles the signals itself.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(dir.filePath("runtime")).entryList({"kiroru-*"}, QDir::System).isEmpty(), kWait);

    ::kill(static_cast<pid_t>(mascot.processId()), signal);
    // A box would keep it waiting until the test gives up.
    QVERIFY(mascot.waitForFinished(kWait));
    QCOMPARE(mascot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(mascot.exitCode(), 0);
    const QString log = QString::fromLocal8Bit(mascot.readAllStandardError());
    if (canWrite) {
        QCOMPARE(ReadFileBytes(settings), std::string("[tiko]\r\nBirth=5\r\nBalloonEnable=1\r\nChihou=") + sj("東京") +
                                              "\r\nRate=300000\r\nShellStart=0\r\nDisplayName=\r\nComment=\r\nFamilyAuto=0\r\n");
        QVERIFY2(!log.contains("kiroru.files"), qPrintable(log));
    } else {
        // What, where and why.
        const QString line = "kiroru: kiroru.files: 設定を保存できません: " + settings + ": " +
                             QString::fromLocal8Bit(std::strerror(EISDIR)) + "\n";
        QVERIFY2(log.contains(line), qPrintable(log));
    }
}

QTEST_GUILESS_MAIN(TestEndWhenAsked)
#include "tst_endwhenasked.moc"
