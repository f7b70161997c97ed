// SPDX-License-Identifier: MIT
// The program's command line where no display is: help, version, and the plain refusal.
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void withoutDisplay_data();
    void withoutDisplay();
};

void TestCommandLine::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--help") << QStringList{"--help"} << "" << 0 << "Usage: kiroru [--dir FOLDER]" << "";
    QTest::newRow("--version") << QStringList{"--version"} << ""
                               << 0 << "kiroru 0.5 (Qt " + QString::fromLatin1(qVersion()) + ")\n" << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "" << 2 << "" << "unknown option: --bogus";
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

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
