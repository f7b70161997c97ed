// SPDX-License-Identifier: MIT
#include "tests/support/TestProxy.h"
#include "tests/support/TestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Checks a command-line tool from the outside: each test starts it as a child process and compares
// its exit status, standard output and standard error with what is expected. The data-driven tests
// take their rows from the function with the _data suffix, and runTool gathers the three results.
// Script and page files are written once to a temporary folder that the tests share. Where a page
// must come over the network, a small server or proxy inside the test process answers, which works
// only because runTool keeps the event loop turning while the tool runs.
struct Outcome
{
    // Stays -1 when runTool gives up on a run. The tables expect 0 to 3, so such a run fails at
    // the status comparison.
    int status = -1;
    // Kept as bytes because --raw prints Shift_JIS, which decoding here as UTF-8 would spoil.
    QByteArray out;
    QString err;
};

/// Runs the tool while this process's event loop goes on, so a server of the test can answer.
Outcome runTool(const QStringList &arguments)
{
    QProcess runner;
    QEventLoop loop;
    QObject::connect(&runner, &QProcess::finished, &loop, &QEventLoop::quit);
    // Bounds the wait at 60 s. With the loop as receiver, a timer that is still pending when the
    // function returns cannot reach a destroyed loop.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    runner.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru-script"), arguments);
    loop.exec();
    // The loop ends either by the tool finishing or by the timer. A tool still running or one that
    // crashed yields the empty Outcome, so its partial output is never compared.
    if (runner.state() != QProcess::NotRunning || runner.exitStatus() != QProcess::NormalExit) {
        runner.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        runner.waitForFinished();
        return {};
    }
    return {runner.exitCode(), runner.readAllStandardOutput(), QString::fromUtf8(runner.readAllStandardError())};
}

} // namespace

// Drives the kiroru-script executable as script authors do, over pages saved in files.
class TestScriptRunner : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the other slots, and when a check in it fails none of the tests
    // run.
    void initTestCase();
    void run_data();
    void run();
    void helpNamesEveryOption();
    void guideOpensWithTheFirstScript();
    void fetch_data();
    void fetch();
    void fetchWithNothingListening();
    void fetchThroughARefusingProxy();
    void webPages_data();
    void webPages();
    void learn_data();
    void learn();
    void learnFromAnAddress();

private:
    // Holds the input files of initTestCase and also the scripts that learn, learnFromAnAddress
    // and webPages write. It is deleted along with the test object.
    QTemporaryDir m_dir;
};

void TestScriptRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString d = m_dir.path() + '/';
    QVERIFY(WriteFileBytes(d + "error.tks", sj("$1='題'\r\nballoontitle$1\r\n$2=oops\r\n")));
    // Joins month, '/' and region in $1 for the title, and shows the message found under 'hello'
    // as the text. The key in msg.txt is spelt "Hello", so the lookup has to ignore case.
    QVERIFY(WriteFileBytes(d + "slots.tks", sj("getbirth$1\r\n$1+'/'\r\ngetchihou$2\r\n$1+$2\r\n"
                                               "balloontitle$1\r\ngettiko$3:'hello'\r\nballoontips$3\r\n")));
    // Looks a message up but has no balloontips, so its text stays empty. Two rows of run_data
    // depend on that.
    QVERIFY(WriteFileBytes(d + "defaults.tks", sj("getbirth$1\r\n$1+'/'\r\ngetchihou$2\r\n$1+$2\r\n"
                                                  "balloontitle$1\r\ngettiko$3:'Hello'\r\n")));
    QVERIFY(WriteFileBytes(d + "page.tks", sj("balloontips$0\r\n")));
    QVERIFY(WriteFileBytes(d + "page.txt", "one\r\ntwo\r\n"));
    // Saved by a UTF-8 editor, byte order mark and all; its page is a Shift_JIS one.
    QVERIFY(WriteFileBytes(d + "utf8.tks", "\xEF\xBB\xBF@caption='天気'\r\n$1='雪'\r\nexiststr$0:'晴れ'\r\n"
                                           "?'false':show\r\n$1='晴れ'\r\n#show\r\nballoontips$1\r\n"));
    // Over sjis.html the first marker is missing and changes nothing, the second drops everything
    // through '<p>', and the third cuts from '</p>' on, leaving 晴れのち雪.
    QVERIFY(WriteFileBytes(d + "trace.tks", sj("delstr$0:'<title>'\r\ndelstr$0:'<p>'\r\ncutstr$0:'</p>'\r\n"
                                               "balloontips$0\r\n")));
    QVERIFY(WriteFileBytes(d + "sjis.html", sj("<p>晴れのち雪</p>")));
    // The address stands behind "//", so for the tool this script names no page.
    QVERIFY(WriteFileBytes(d + "noaddress.tks", sj("@caption='占い'\r\n//@address=http://example/\r\n")));
    // The "###" line is the key that gettiko looks up; the line below it is the message.
    QVERIFY(WriteFileBytes(d + "msg.txt", sj("###Hello\r\nこんにちは\r\n")));
    // The menu list comes first, so a learnt script that merely took the first list item would
    // show トップ. The second news item holds a character reference, for the example typed with a
    // plain "&".
    QVERIFY(WriteFileBytes(d + "news.html", "<html><head><meta charset=\"utf-8\"></head><body>"
                                            "<ul class=\"menu\"><li>トップ</li></ul>\r\n<ul class=\"news\">\r\n"
                                            "<li><a href=\"/n/1.html\">大雪に注意</a></li>\r\n"
                                            "<li><a href=\"/n/2.html\">駅伝 &amp; マラソン</a></li></ul></body></html>"));
}

void TestScriptRunner::run_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@" stands for the temporary folder, "%" for the examples
    // Across the tables, 0 is success, 1 a script that fails or an example not on the page, 2 bad
    // arguments or an unreadable file, and 3 a page that could not be had.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err"); // must occur in standard error; after "!", must not

    // Standard output is the title, a line break, the text and a final line break. The "\r\n"
    // inside belongs to the text and comes through unchanged.
    const QByteArray fortune = "今月の運勢\n今日はついてる！\r\n大吉：何をしてもうまくいく日。 ﾗｯｷｰｱｲﾃﾑは&傘\n";
    QTest::newRow("the guide's first script over its page")
        << QStringList{"--page", "%first.html", "%first.tks"} << 0
        << QByteArray("このページの題は\nはじめまして、キロルです\n") << "!UTF-8";
    QTest::newRow("example fortune over a saved EUC-JP page")
        << QStringList{"--page", "%fortune.html", "--birth", "3", "%fortune.tks"} << 0 << fortune << "";
    // Same page and script as the row above; only the month differs. Month 1 gets another fortune
    // and lacks the extra line that month 3 has.
    QTest::newRow("example fortune for a plain month")
        << QStringList{"--birth", "1", "--page", "%fortune.html", "%fortune.tks"} << 0
        << QByteArray("今月の運勢\n凶：無理は禁物です。 ﾗｯｷｰｱｲﾃﾑは&傘\n") << "";
    // The run of the EUC-JP row again, with the same expected text put through sj. Without --raw
    // the output is UTF-8.
    QTest::newRow("--raw prints Shift_JIS bytes")
        << QStringList{"--raw", "--page", "%fortune.html", "--birth", "3", "%fortune.tks"} << 0
        << QByteArray::fromStdString(sj(fortune.toStdString())) << "";
    // The page "one\r\ntwo\r\n" reaches $0 as "onetwo". The script sets no title, hence the empty
    // first line.
    QTest::newRow("page without line breaks")
        << QStringList{"--page", "@page.txt", "@page.tks"} << 0 << QByteArray("\nonetwo\n") << "";
    // The month comes out in full-width digits: 11 on the command line is １１ in the slot.
    QTest::newRow("birth, region and message file fill their slots")
        << QStringList{"--birth", "11", "--chihou", "大阪", "--msg", "@msg.txt", "--page", "@page.txt", "@slots.tks"}
        << 0 << QByteArray("１１/大阪\nこんにちは\n") << "";
    QTest::newRow("defaults: month 1, Tokyo, Msg.txt beside the program")
        << QStringList{"--page", "@page.txt", "@defaults.tks"} << 0 << QByteArray("１/東京\n\n") << "";
    // Standard error carries a heading, the line number, the reason and the offending line, in
    // this order, and the comparison takes them as one unbroken text.
    QTest::newRow("script error prints the slots and the line")
        << QStringList{"--page", "@page.txt", "@error.tks"} << 1 << QByteArray("題\n\n")
        << "スクリプト実行エラー\n3行目\n値の引用符がありません (値は '文字' か $0 から $9 で書きます)\n$2=oops\n";
    // The caption is printed as the script has it, "(&F)" included. As a balloon title the tool
    // drops such an ending, as the first row of learn_data shows.
    QTest::newRow("--key caption") << QStringList{"--key", "caption", "%fortune.tks"} << 0
                                   << QByteArray("占い(&F)\n") << "";
    QTest::newRow("--key is case-blind and needs no page") << QStringList{"--key", "ADDRESS", "%fortune.tks"} << 0
                                                           << QByteArray("http://127.0.0.1/fortune.html\n") << "";
    // The script sets 雪 and replaces it with 晴れ only if existstr finds 晴れ on the Shift_JIS page.
    // Text left in UTF-8 would not match, the jump to #show would be taken, and 雪 would be
    // printed.
    QTest::newRow("a UTF-8 script is converted before it runs, quietly")
        << QStringList{"--page", "@sjis.html", "@utf8.tks"} << 0 << QByteArray("\n晴れ\n") << "!UTF-8";
    QTest::newRow("--verbose says a UTF-8 script is converted")
        << QStringList{"--verbose", "--page", "@sjis.html", "@utf8.tks"} << 0 << QByteArray("\n晴れ\n")
        << "saved as UTF-8";
    // Only the header is read here, with no page and no run, yet the script is converted all the
    // same.
    QTest::newRow("--key of a UTF-8 script") << QStringList{"--verbose", "--key", "caption", "@utf8.tks"} << 0
                                            << QByteArray("天気\n") << "saved as UTF-8";
    QTest::newRow("--trace: statements, changed slots, a marker not on the page")
        << QStringList{"--trace", "--page", "@sjis.html", "@trace.tks"} << 0 << QByteArray("\n晴れのち雪\n")
        << "1: delstr$0:'<title>'\n"
           "kiroru-script: warning: line 1: delstr did not find '<title>' on the page; the slot is unchanged\n"
           "2: delstr$0:'<p>'\n"
           "    $0 = '晴れのち雪</p>'\n"
           "3: cutstr$0:'</p>'\n"
           "    $0 = '晴れのち雪'\n"
           "4: balloontips$0\n"
           "    $19 = '晴れのち雪'\n";
    // A warning leaves the exit status at 0 and the text is printed with its tags.
    QTest::newRow("a text that still holds markup is warned of")
        << QStringList{"--page", "@sjis.html", "@page.tks"} << 0 << QByteArray("\n<p>晴れのち雪</p>\n")
        << "kiroru-script: warning: the text still holds markup";
    QTest::newRow("an empty text is warned of")
        << QStringList{"--page", "@page.txt", "@defaults.tks"} << 0 << QByteArray("１/東京\n\n")
        << "kiroru-script: warning: the text is empty";
    QTest::newRow("without --trace the run is silent")
        << QStringList{"--page", "@sjis.html", "@trace.tks"} << 0 << QByteArray("\n晴れのち雪\n") << "!warning";
    QTest::newRow("a script that names no page says so")
        << QStringList{"@noaddress.tks"} << 3 << QByteArray() << "スクリプトには @address (ページのアドレス) がありません";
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
    // Changes only this function's fetched copy, not the table. An argument that really starts
    // with "@" or "%" cannot be passed through these rows, as it would become a path.
    for (QString &argument : arguments) {
        if (argument.startsWith('@'))
            argument = m_dir.filePath(argument.mid(1));
        else if (argument.startsWith('%'))
            argument = QStringLiteral(KIRORU_EXAMPLES_DIR "/") + argument.mid(1);
    }
    const Outcome outcome = runTool(arguments);
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.out, out);
    // With "!" the rest of the text must be absent. On failure the whole standard error is shown,
    // since the expected part alone would not explain much.
    if (err.startsWith('!'))
        QVERIFY2(!outcome.err.contains(err.mid(1)), qPrintable(outcome.err));
    else
        QVERIFY2(outcome.err.contains(err), qPrintable(outcome.err));
}

void TestScriptRunner::guideOpensWithTheFirstScript()
{
    // The script the guide shows first is the one run above, word for word.
    QFile guide(QStringLiteral(KIRORU_EXAMPLES_DIR "/../scripts.md"));
    QFile script(QStringLiteral(KIRORU_EXAMPLES_DIR "/first.tks"));
    QVERIFY(guide.open(QIODevice::ReadOnly) && script.open(QIODevice::ReadOnly));
    const QByteArray text = guide.readAll();
    // Both files are read without line-end translation, so they must agree byte for byte. The
    // script has to end in a line break, or the closing fence would not start a line.
    const qsizetype at = text.indexOf("```\n" + script.readAll() + "```\n");
    // indexOf gives -1 when the script is not in the guide.
    QVERIFY(at > 0);
    // If the heading is renamed, indexOf gives -1 and the comparison fails, so the order cannot
    // pass by accident.
    QVERIFY2(at < text.indexOf("\n## スクリプトファイル"), "the first script comes before the language itself");
}

void TestScriptRunner::learn_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@" stands for the temporary folder
    QTest::addColumn<int>("status");
    // learn() also branches on this: a row that leaves it empty ends after the first run.
    QTest::addColumn<QByteArray>("shown"); // what the learnt script shows; empty when none is written
    QTest::addColumn<QString>("err");      // must occur in standard error

    // Standard output is the script itself, so the preview of its balloon goes to standard error.
    // The "(&N)" of the caption is not part of the title shown.
    QTest::newRow("one example")
        << QStringList{"--learn", "--example", "大雪に注意", "--caption", "ニュース(&N)", "--page", "@news.html"} << 0
        << QByteArray("ニュース\n大雪に注意\n") << "the script's balloon: 大雪に注意";
    // The blanks around the first example are ignored, and "&" matches "&amp;" in the page. Of the
    // two items the script shows the first. Without --caption the title is a default one.
    QTest::newRow("two items of the list, typed with the page's blanks and references decoded")
        << QStringList{"--learn", "--example", " 大雪に注意 ", "--example", "駅伝 & マラソン", "--page", "@news.html"}
        << 0 << QByteArray("新しいスクリプト\n大雪に注意\n") << "";
    // Status 1, not 2: the arguments are fine, but nothing can be learnt from them.
    QTest::newRow("a text not on the page") << QStringList{"--learn", "--example", "台風", "--page", "@news.html"} << 1
                                            << QByteArray() << "the example is not on the page";
    QTest::newRow("no example") << QStringList{"--learn", "--page", "@news.html"} << 2 << QByteArray()
                                << "--learn needs one or two --example";
    QTest::newRow("three examples")
        << QStringList{"--learn", "--example", "a", "--example", "b", "--example", "c", "--page", "@news.html"} << 2
        << QByteArray() << "--learn needs one or two --example";
    QTest::newRow("a page file and an address")
        << QStringList{"--learn", "--example", "a", "--page", "@news.html", "http://127.0.0.1/"} << 2 << QByteArray()
        << "--page FILE or one URL";
    QTest::newRow("an example without --learn") << QStringList{"--example", "a", "@page.tks"} << 2 << QByteArray()
                                                << "go with --learn";
    QTest::newRow("an unreadable page") << QStringList{"--learn", "--example", "a", "--page", "@none.html"} << 2
                                        << QByteArray() << "none.html";
}

void TestScriptRunner::learn()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, shown);
    QFETCH(QString, err);
    for (QString &argument : arguments)
        if (argument.startsWith('@'))
            argument = m_dir.filePath(argument.mid(1));
    const Outcome outcome = runTool(arguments);
    QCOMPARE(outcome.status, status);
    QVERIFY2(outcome.err.contains(err), qPrintable(outcome.err));
    // A failed run must leave standard output empty, so that redirecting it to a file never yields
    // half a script.
    if (shown.isEmpty()) {
        QCOMPARE(outcome.out, QByteArray());
        return;
    }
    // What it wrote is a script file as the mascot keeps them; run over the page, it shows the text.
    QVERIFY(outcome.out.contains(QByteArray::fromStdString(sj("@caption="))));
    QVERIFY(outcome.out.endsWith("\r\n"));
    // Rewritten by each row that succeeds, and run at once, so rows do not depend on each other.
    const QString script = m_dir.filePath("learnt.tks");
    QVERIFY(WriteFileBytes(script, outcome.out.toStdString()));
    // The page is always news.html, so a new row that succeeds must learn from that page too.
    const Outcome run = runTool({"--page", m_dir.filePath("news.html"), script});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, shown);
    QVERIFY2(!run.err.contains("UTF-8"), qPrintable(run.err));
}

void TestScriptRunner::learnFromAnAddress()
{
    // The page is fetched as a script's would be, and the address goes into the script.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QByteArray page = QByteArray::fromStdString(ReadFileBytes(m_dir.filePath("news.html")));
    // The lambda refers to locals of this function. That holds because connections are handled
    // only inside runTool's event loop, while the function is still active.
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [peer, page] {
            peer->readAll();
            // Content-Length tells the tool where the page ends, so the connection can stay open.
            peer->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        QByteArray::number(page.size()) + "\r\n\r\n" + page);
        });
    });
    // The port is part of the address because the system picks it; the learnt script must keep it
    // to find the server again.
    const QString address = QStringLiteral("http://127.0.0.1:%1/news.html").arg(server.serverPort());
    const Outcome outcome = runTool({"--learn", "--example", "大雪に注意", address});
    QCOMPARE(outcome.status, 0);
    QVERIFY2(outcome.out.contains("@address='" + address.toUtf8() + "'\r\n"), outcome.out.constData());
    const QString script = m_dir.filePath("fetched.tks");
    QVERIFY(WriteFileBytes(script, outcome.out.toStdString()));
    // Neither --page nor --port is given: the tool fetches from the address in the script, so the
    // server must still be listening for this second run.
    const Outcome run = runTool({script});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QByteArray("新しいスクリプト\n大雪に注意\n"));
}

void TestScriptRunner::helpNamesEveryOption()
{
    const Outcome outcome = runTool({"--help"});
    QCOMPARE(outcome.status, 0);
    // Plain substring search in the help text; a missing option is named in the failure message.
    for (const char *option : {"--page", "--port", "--timeout", "--birth", "--chihou", "--msg", "--key", "--raw",
                               "--trace", "--verbose", "--version", "--learn", "--example", "--caption", "SCRIPT.tks"})
        QVERIFY2(outcome.out.contains(option), option);

    const Outcome version = runTool({"--version"});
    QCOMPARE(version.status, 0);
    // The version is joined into the literal at compile time, and the whole output must match,
    // with nothing before or after it.
    QCOMPARE(version.out, QByteArray("kiroru-script " KIRORU_VERSION "\n"));
}

void TestScriptRunner::fetch_data()
{
    QTest::addColumn<QByteArray>("reply"); // what the server writes once the request is in
    QTest::addColumn<bool>("closes");      // whether it closes the connection after that
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err");

    const QByteArray page = QByteArray::fromStdString(euc("<b>３月</b><td>大吉</td></tr>"));
    // The length counts bytes of the encoded page, not characters. No charset is declared, so the
    // tool has to decode the page without help from the header.
    const QByteArray complete = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size()) +
                                "\r\n\r\n" + page;
    // The server leaves the connection open, so the tool has to finish once Content-Length bytes
    // are in.
    QTest::newRow("page arrives") << complete << false << QStringList{"--birth", "3"} << 0
                                  << QByteArray("今月の運勢\n今日はついてる！\r\n大吉\n") << "";
    // Lacks the last 3 bytes that Content-Length promises, so the page must be reported as cut
    // off, not shown in part.
    QTest::newRow("connection closed early")
        << complete.left(complete.size() - 3) << true << QStringList{} << 3 << QByteArray() << "closed";
    // An empty reply with the connection left open: only the tool's own 1 s timeout can end this
    // run, well before the 60 s of runTool.
    QTest::newRow("server keeps silent") << QByteArray() << false << QStringList{"--timeout", "1"} << 3
                                         << QByteArray() << "within 1 s";
    // Ports end at 65535, so this is refused as an argument, before any connection.
    QTest::newRow("port out of range") << QByteArray() << false << QStringList{"--port", "70000"} << 2
                                       << QByteArray() << "70000";
    QTest::newRow("timeout not a number") << QByteArray() << false << QStringList{"--timeout", "soon"} << 2
                                          << QByteArray() << "soon";
}

void TestScriptRunner::fetch()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, closes);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            request += peer->readAll();
            // TCP may deliver the request in pieces; the blank line marks the end of its head, and
            // a GET has no body.
            if (!request.contains("\r\n\r\n"))
                return;
            peer->write(reply);
            // disconnectFromHost sends what is still buffered before it closes, so the shortened
            // reply does arrive.
            if (closes)
                peer->disconnectFromHost();
        });
    });
    QStringList arguments = options;
    // A row that tests --port itself keeps its own value. The others are sent to this server,
    // since the script's address names no port.
    if (!arguments.contains("--port"))
        arguments << "--port" << QString::number(server.serverPort());
    arguments << QStringLiteral(KIRORU_EXAMPLES_DIR "/fortune.tks");

    const Outcome outcome = runTool(arguments);
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.out, out);
    QVERIFY2(outcome.err.contains(err), qPrintable(outcome.err));
    // Runs with status 2 stop at their arguments and send nothing, so there is no request to look
    // at.
    if (status != 2)
        QVERIFY2(request.startsWith("GET /fortune.html HTTP/1.1\r\n"), request.constData());
}

void TestScriptRunner::fetchWithNothingListening()
{
    const RefusingPort refusing;
    const QString port = QString::number(refusing.Port());
    const Outcome outcome = runTool({"--port", port, QStringLiteral(KIRORU_EXAMPLES_DIR "/fortune.tks")});
    QCOMPARE(outcome.status, 3);
    // The reason in words, Japanese first; a socket number says nothing to a person.
    QVERIFY2(outcome.err.startsWith("kiroru-script: ホスト 127.0.0.1 に接続できません (接続を拒否されました)\n"
                                    "http://127.0.0.1/fortune.html\n"),
             qPrintable(outcome.err));
    // The reason in English has to be there as well, anywhere after the Japanese opening.
    QVERIFY2(outcome.err.contains("no response: Connection refused"), qPrintable(outcome.err));
    QVERIFY2(!outcome.err.contains("10061"), qPrintable(outcome.err));
}

void TestScriptRunner::fetchThroughARefusingProxy()
{
    TestProxy proxy;
    proxy.Refuse("407 Proxy Authentication Required");
    // The tool inherits this process's environment, so setting the variable here is enough. The
    // name and password are there to check that they stay out of the messages.
    qputenv("http_proxy", proxy.Address("alice:s3cret@"));
    const Outcome outcome = runTool({QStringLiteral(KIRORU_EXAMPLES_DIR "/fortune.tks")});
    // Comes before the checks, because a failing one returns at once and would leave the proxy set
    // for the tests after it.
    ClearProxyEnvironment();
    QCOMPARE(outcome.status, 3);
    QVERIFY2(outcome.err.contains(QStringLiteral("プロキシ 127.0.0.1:%1 が接続を拒否しました (407 Proxy Authentication "
                                                 "Required)\nhttp://127.0.0.1/fortune.html")
                                      .arg(proxy.Port())),
             qPrintable(outcome.err));
    QVERIFY2(!outcome.err.contains("alice") && !outcome.err.contains("s3cret"), qPrintable(outcome.err));
    // One recorded request: after the 407 the tool does not try again.
    QCOMPARE(proxy.heads.size(), 1);
}

void TestScriptRunner::webPages_data()
{
    QTest::addColumn<QByteArray>("reply"); // to GET /p; GET /q gets "HTTP/1.1 200 OK" with "moved here"
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err");
    // Each field passed in must end in "\r\n", as Content-Length follows directly. For the UTF-8
    // body below it is 18: 3 bytes for each of the two characters, 5 for the reference and 7 for
    // the tags.
    const auto ok = [](const QByteArray &fields, const QByteArray &body) {
        return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const QByteArray utf8 = "<b>雪&amp;雨</b>";
    QTest::newRow("UTF-8 page by its header, references decoded")
        << ok("Content-Type: text/html; charset=utf-8\r\n", utf8) << QStringList{} << 0 << QByteArray("\n雪&雨\n") << "";
    // With no conversion on the way in and --raw on the way out, the UTF-8 bytes pass through
    // unchanged. The reference is decoded even so.
    QTest::newRow("--charset none leaves the page as it is")
        << ok("Content-Type: text/html; charset=utf-8\r\n", utf8) << QStringList{"--raw", "--charset", "none"} << 0
        << QByteArray("\n雪&雨\n") << "";
    // Read as the declared Shift_JIS the text would be garbled, so the right output shows that the
    // option outranks the header.
    QTest::newRow("--charset utf-8 over a wrong declaration")
        << ok("Content-Type: text/html; charset=Shift_JIS\r\n", utf8) << QStringList{"--charset", "UTF-8"} << 0
        << QByteArray("\n雪&雨\n") << "";
    // The target is a bare path, so it must be resolved against the first address and reach the
    // same server.
    QTest::newRow("redirect followed") << QByteArray("HTTP/1.1 302 Found\r\nLocation: /q\r\nContent-Length: 0\r\n\r\n")
                                       << QStringList{} << 0 << QByteArray("\nmoved here\n") << "";
    // The body that came with the error must not be run through the script: standard output stays
    // empty.
    QTest::newRow("status 404 is a failed fetch")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!") << QStringList{} << 3 << QByteArray()
        << "ページを取得できませんでした (404 Not Found)\nhttp://127.0.0.1/p";
    // Only 2 bytes follow the announced 2000000000, so the refusal has to come from the header,
    // not from counting what arrives.
    QTest::newRow("page too large") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nxx")
                                    << QStringList{} << 3 << QByteArray() << "ページが大きすぎます\nhttp://127.0.0.1/p";
}

void TestScriptRunner::webPages()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);
    QVERIFY(WriteFileBytes(m_dir.filePath("web.tks"), "@address=http://127.0.0.1/p\r\ndeltags$0\r\nballoontips$0\r\n"));
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        // One buffer per connection. With a shared one, the request after a redirect would still
        // begin with "GET /p" and get the redirect again. The pointer lets the handler's calls add
        // to the same bytes.
        auto request = std::make_shared<QByteArray>();
        connect(peer, &QTcpSocket::readyRead, peer, [&, peer, request] {
            *request += peer->readAll();
            if (!request->contains("\r\n\r\n"))
                return;
            // The blank after /q makes the match exact for that path. "moved here" is 10 bytes, as
            // its Content-Length says.
            peer->write(request->startsWith("GET /q ") ? "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nmoved here" : reply);
            // Closing after each reply makes the tool open a new connection for the redirect,
            // which gets its own empty buffer.
            peer->disconnectFromHost();
        });
    });
    const Outcome outcome = runTool(options + QStringList{"--port", QString::number(server.serverPort()), m_dir.filePath("web.tks")});
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.out, out);
    if (err.startsWith('!'))
        QVERIFY2(!outcome.err.contains(err.mid(1)), qPrintable(outcome.err));
    else
        QVERIFY2(outcome.err.contains(err), qPrintable(outcome.err));
}

// Gives the tests a QCoreApplication, which the event loop, processes and sockets need, without
// requiring a display. The moc file is included below because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(TestScriptRunner)
#include "tst_scriptrunner.moc"
