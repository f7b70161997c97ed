#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Drives the kiroru-script executable as script authors do, over pages saved in files.
class TestScriptRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void run_data();
    void run();
    void helpNamesEveryOption();

private:
    QTemporaryDir m_dir;
};

void TestScriptRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString d = m_dir.path() + '/';
    QVERIFY(WriteFileBytes(d + "error.tks", sj("$1='題'\r\nballoontitle$1\r\n$2=oops\r\n")));
    QVERIFY(WriteFileBytes(d + "slots.tks", sj("getbirth$1\r\n$1+'/'\r\ngetchihou$2\r\n$1+$2\r\n"
                                               "balloontitle$1\r\ngettiko$3:'hello'\r\nballoontips$3\r\n")));
    QVERIFY(WriteFileBytes(d + "defaults.tks", sj("getbirth$1\r\n$1+'/'\r\ngetchihou$2\r\n$1+$2\r\n"
                                                  "balloontitle$1\r\ngettiko$3:'Hello'\r\n")));
    QVERIFY(WriteFileBytes(d + "page.tks", sj("balloontips$0\r\n")));
    QVERIFY(WriteFileBytes(d + "page.txt", "one\r\ntwo\r\n"));
    QVERIFY(WriteFileBytes(d + "msg.txt", sj("###Hello\r\nこんにちは\r\n")));
}

void TestScriptRunner::run_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@" stands for the temporary folder, "%" for the examples
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err"); // must occur in standard error

    const QByteArray fortune = "今月の運勢\n今日はついてる！\r\n大吉：何をしてもうまくいく日。 ﾗｯｷｰｱｲﾃﾑは&amp;傘\n";
    QTest::newRow("example fortune over a saved EUC-JP page")
        << QStringList{"--page", "%fortune.html", "--birth", "3", "%fortune.tks"} << 0 << fortune << "";
    QTest::newRow("example fortune for a plain month")
        << QStringList{"--birth", "1", "--page", "%fortune.html", "%fortune.tks"} << 0
        << QByteArray("今月の運勢\n凶：無理は禁物です。 ﾗｯｷｰｱｲﾃﾑは&amp;傘\n") << "";
    QTest::newRow("--raw prints Shift_JIS bytes")
        << QStringList{"--raw", "--page", "%fortune.html", "--birth", "3", "%fortune.tks"} << 0
        << QByteArray::fromStdString(sj(fortune.toStdString())) << "";
    QTest::newRow("page without line breaks")
        << QStringList{"--page", "@page.txt", "@page.tks"} << 0 << QByteArray("\nonetwo\n") << "";
    QTest::newRow("birth, region and message file fill their slots")
        << QStringList{"--birth", "11", "--chihou", "大阪", "--msg", "@msg.txt", "--page", "@page.txt", "@slots.tks"}
        << 0 << QByteArray("１１/大阪\nこんにちは\n") << "";
    QTest::newRow("defaults: month 1, Tokyo, Msg.txt beside the program")
        << QStringList{"--page", "@page.txt", "@defaults.tks"} << 0 << QByteArray("１/東京\n\n") << "";
    QTest::newRow("script error prints the slots and the line")
        << QStringList{"--page", "@page.txt", "@error.tks"} << 1 << QByteArray("題\n\n")
        << "スクリプト実行エラー\n3行目";
    QTest::newRow("--key caption") << QStringList{"--key", "caption", "%fortune.tks"} << 0
                                   << QByteArray("占い(&F)\n") << "";
    QTest::newRow("--key is case-blind and needs no page") << QStringList{"--key", "ADDRESS", "%fortune.tks"} << 0
                                                           << QByteArray("http://127.0.0.1/fortune.html\n") << "";
    QTest::newRow("no script") << QStringList{"--page", "@page.txt"} << 2 << QByteArray() << "one script file";
    QTest::newRow("unknown option") << QStringList{"--bogus", "@page.tks"} << 2 << QByteArray() << "bogus";
    QTest::newRow("unreadable script") << QStringList{"--page", "@page.txt", "@none.tks"} << 2 << QByteArray()
                                       << "none.tks";
    QTest::newRow("unreadable page") << QStringList{"--page", "@none.html", "@page.tks"} << 2 << QByteArray()
                                     << "none.html";
    QTest::newRow("unreadable message file")
        << QStringList{"--msg", "@none.txt", "--page", "@page.txt", "@page.tks"} << 2 << QByteArray() << "none.txt";
    QTest::newRow("birth month not a number") << QStringList{"--birth", "x3", "--page", "@page.txt", "@page.tks"}
                                              << 2 << QByteArray() << "x3";
}

void TestScriptRunner::run()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);
    for (QString &argument : arguments) {
        if (argument.startsWith('@'))
            argument = m_dir.filePath(argument.mid(1));
        else if (argument.startsWith('%'))
            argument = QStringLiteral(KIRORU_EXAMPLES_DIR "/") + argument.mid(1);
    }
    QProcess runner;
    runner.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru-script"), arguments);
    QVERIFY(runner.waitForFinished(30000));
    const QByteArray stdOut = runner.readAllStandardOutput();
    const QString stdErr = QString::fromUtf8(runner.readAllStandardError());
    QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner.exitCode(), status);
    QCOMPARE(stdOut, out);
    QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
}

void TestScriptRunner::helpNamesEveryOption()
{
    QProcess runner;
    runner.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru-script"), {"--help"});
    QVERIFY(runner.waitForFinished(30000));
    QCOMPARE(runner.exitCode(), 0);
    const QByteArray help = runner.readAllStandardOutput();
    for (const char *option : {"--page", "--birth", "--chihou", "--msg", "--key", "--raw", "SCRIPT.tks"})
        QVERIFY2(help.contains(option), option);
}

QTEST_GUILESS_MAIN(TestScriptRunner)
#include "tst_scriptrunner.moc"
