// SPDX-License-Identifier: MIT
// The program's command line where no display is: help, version, and the plain refusal.
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <csignal>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void withoutDisplay_data();
    void withoutDisplay();
    void profileFromNothing_data();
    void profileFromNothing();
};

void TestCommandLine::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString version = "kiroru 0.5 (Qt " + QString::fromLatin1(qVersion()) + ")\n";
    QTest::newRow("--help") << QStringList{"--help"} << "" << 0 << "Usage: kiroru [--dir FOLDER]" << "";
    QTest::newRow("-h") << QStringList{"-h"} << "" << 0 << "Usage: kiroru [--dir FOLDER]" << "";
    QTest::newRow("--version") << QStringList{"--version"} << "" << 0 << version << "";
    QTest::newRow("-v") << QStringList{"-v"} << "" << 0 << version << "";
    QTest::newRow("-v after --dir") << QStringList{"--dir", "/nonexistent/never/made", "-v"} << "" << 0 << version << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "" << 2 << "" << "unknown option: --bogus";
    QTest::newRow("--dir naming a file") << QStringList{"--dir", QStringLiteral(KIRORU_STAGE_DIR "/Msg.txt")} << ""
                                         << 2 << "" << "--dir: not a folder: " KIRORU_STAGE_DIR "/Msg.txt";
    const QString refusal = "kiroru: 画面 (X11 や Wayland のディスプレイ) に接続できません。"
                            " / cannot connect to a display (X11 or Wayland).\n";
    QTest::newRow("no display at all") << QStringList{} << "" << 1 << "" << refusal;
    QTest::newRow("a display that is not there") << QStringList{} << "refusing port" << 1 << "" << refusal;
}

void TestCommandLine::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    // A display of the test's own that cannot be there: an X server over TCP on a port
    // this test holds and never listens on. A display number (":N") names sockets and a
    // port that anything else on the machine may hold.
    const RefusingPort refusing;
    if (display == "refusing port")
        display = QStringLiteral("127.0.0.1:%1").arg(refusing.Port() - 6000);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    QProcess kiroru;
    kiroru.setProcessEnvironment(environment);
    kiroru.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru"), arguments);
    QVERIFY(kiroru.waitForFinished(20000));
    const QString stdOut = QString::fromUtf8(kiroru.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(kiroru.readAllStandardError());
    // An abort would be a crash exit; the refusal is one line and a plain status.
    QCOMPARE(kiroru.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kiroru.exitCode(), status);
    QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.contains(out), qPrintable(stdOut));
    if (status == 1)
        QCOMPARE(stdErr, err);
    else
        QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
}

void TestCommandLine::profileFromNothing_data()
{
    QTest::addColumn<bool>("defaults");
    QTest::addColumn<int>("status");
    QTest::newRow("the program's defaults fill the new profile") << true << 0;
    QTest::newRow("no message file anywhere: status 1 and why") << false << 1;
}

void TestCommandLine::profileFromNothing()
{
    // "--dir NEW" names a folder that is not there yet: it is made and the mascot starts
    // from the program's own Msg.txt, unless there is none at all.
    QFETCH(bool, defaults);
    QFETCH(int, status);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString program = QStringLiteral(KIRORU_STAGE_DIR "/kiroru");
    if (!defaults) {
        // A copy of the program where no Msg.txt and no share/kiroru/ are beside it.
        QVERIFY(QDir().mkpath(dir.filePath("bin")));
        QVERIFY(QFile::copy(program, dir.filePath("bin/kiroru")));
        program = dir.filePath("bin/kiroru");
    }
    QVERIFY(QDir().mkpath(dir.filePath("runtime")));
    QVERIFY(QFile::setPermissions(dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString profile = dir.filePath("new/profile");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    QProcess kiroru;
    kiroru.setProcessEnvironment(environment);
    kiroru.start(program, {"--dir", profile});
    QVERIFY(kiroru.waitForStarted());
    QString stdErr;
    if (defaults) {
        // It keeps running, with its first-start dialog, until the session ends it.
        QVERIFY(!kiroru.waitForFinished(1500));
        QVERIFY(QFileInfo(profile).isDir());
    } else {
        // The reason is on standard error while the box is still on screen.
        QTRY_VERIFY_WITH_TIMEOUT((stdErr += QString::fromUtf8(kiroru.readAllStandardError()))
                                     .contains("cannot read the message file"),
                                 10000);
    }
    ::kill(static_cast<pid_t>(kiroru.processId()), SIGTERM);
    QVERIFY(kiroru.waitForFinished(10000));
    stdErr += QString::fromUtf8(kiroru.readAllStandardError());
    QCOMPARE(kiroru.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kiroru.exitCode(), status);
    if (defaults) {
        QVERIFY2(!stdErr.contains("cannot read"), qPrintable(stdErr));
        // The first start's settings went into the new profile, not beside the program.
        QVERIFY(QFile::exists(profile + "/setting.ini"));
    } else {
        QVERIFY2(stdErr.contains("kiroru: kiroru.files: cannot read the message file " + dir.filePath("bin") +
                                 "/../share/kiroru/Msg.txt: no such file"),
                 qPrintable(stdErr));
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
