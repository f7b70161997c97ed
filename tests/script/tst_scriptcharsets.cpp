// SPDX-License-Identifier: MIT
// Pages in ISO-2022-JP and UTF-16 through kiroru-script, saved and over http, and the names
// --charset takes.
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs the kiroru-script executable as a child process on one small script and checks its exit
// status, standard output and standard error. The same page text, encoded anew for each row,
// reaches the tool from a saved file or from a PageServer inside the test process, and must come
// out as the same UTF-8 balloon. The script is written once, in initTestCase, and later runs
// depend on it. A last group passes names to --charset and expects either status 0 or a refusal
// with status 2.
const std::string kPage = "<p>雪のち¥晴れ</p>";
// The balloon as the script leaves it, in UTF-8: the yen sign of every charset as "￥".
const QByteArray kShown = "\n雪のち￥晴れ\n";

QByteArray in(const char *charset, const std::string &text)
{
    return QByteArray::fromStdString(InCharset(charset, text));
}

struct Run
{
    // Stays -1 when run() gives up on the tool, so a comparison with 0 or 2 fails then.
    int status = -1;
    QByteArray out;
    QString err;
};

} // namespace

class TestScriptCharsets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void savedPages_data();
    void savedPages();
    void servedPages_data();
    void servedPages();
    void charsetNames_data();
    void charsetNames();

private:
    /// Runs the tool; the event loop goes on meanwhile, so that a server of the test answers.
    Run run(const QStringList &arguments);

    QTemporaryDir m_dir;
};

Run TestScriptCharsets::run(const QStringList &arguments)
{
    QProcess tool;
    QSignalSpy finished(&tool, &QProcess::finished);
    tool.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru-script"), arguments);
    // A program that cannot be started emits no finished signal, so that case also ends here,
    // after the full 60 s.
    if (!finished.wait(60000) || tool.exitStatus() != QProcess::NormalExit) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return {tool.exitCode(), tool.readAllStandardOutput(), QString::fromUtf8(tool.readAllStandardError())};
}

void TestScriptCharsets::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // deltags$0 strips the tags from the page and balloontips$0 shows the rest. No line sets a
    // title, so the title line printed first is empty: that is the leading line break of kShown.
    QVERIFY(WriteFileBytes(m_dir.filePath("cut.tks"), "@address=http://127.0.0.1/p\r\ndeltags$0\r\nballoontips$0\r\n"));
}

void TestScriptCharsets::savedPages_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QStringList>("options");
    // The meta tag is plain ASCII, which ISO-2022-JP leaves unchanged until its first escape
    // sequence, so it can stand in front of the encoded bytes.
    QTest::newRow("ISO-2022-JP by its meta")
        << "<meta charset=\"ISO-2022-JP\">" + in("ISO-2022-JP", kPage) << QStringList{};
    QTest::newRow("ISO-2022-JP by --charset") << in("ISO-2022-JP", kPage) << QStringList{"--charset", "iso-2022-jp"};
    // The mark holds no zero byte and can be joined as a C string. The encoded text does hold some
    // ('<' is 3C 00 here) and needs the length that QByteArray keeps.
    QTest::newRow("UTF-16LE by its byte order mark") << "\xFF\xFE" + in("UTF-16LE", kPage) << QStringList{};
    QTest::newRow("UTF-16BE by its byte order mark") << "\xFE\xFF" + in("UTF-16BE", kPage) << QStringList{};
    // Neither a mark nor a declaration is in these bytes; the option alone tells the byte order.
    QTest::newRow("UTF-16BE by --charset") << in("UTF-16BE", kPage) << QStringList{"--charset", "UTF-16BE"};
}

void TestScriptCharsets::savedPages()
{
    QFETCH(QByteArray, page);
    QFETCH(QStringList, options);
    QVERIFY(WriteFileBytes(m_dir.filePath("page.html"), page.toStdString()));
    const Run outcome = run(options + QStringList{"--page", m_dir.filePath("page.html"), m_dir.filePath("cut.tks")});
    // Compared before the status, so that a failing run shows the tool's own message in the test
    // log.
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, kShown);
}

void TestScriptCharsets::servedPages_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("ISO-2022-JP by its header") << QByteArray("text/html; charset=ISO-2022-JP") << in("ISO-2022-JP", kPage);
    QTest::newRow("ISO-2022-JP by its meta")
        << QByteArray("text/html") << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-2022-jp\">" +
                                          in("ISO-2022-JP", kPage);
    // With plain utf-16 and no mark the bytes are expected to be read as little-endian.
    QTest::newRow("UTF-16 declared without a mark") << QByteArray("text/html; charset=utf-16") << in("UTF-16LE", kPage);
    QTest::newRow("UTF-16BE declared without a mark") << QByteArray("text/html; charset=utf-16be") << in("UTF-16BE", kPage);
    // The header names a charset that contradicts the bytes; the mark has to win.
    QTest::newRow("byte order mark over the header")
        << QByteArray("text/html; charset=Shift_JIS") << "\xFE\xFF" + in("UTF-16BE", kPage);
}

void TestScriptCharsets::servedPages()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    PageServer server;
    server.SetPage("/p", body, contentType);
    // The script's address carries no port, so --port is what brings the tool to this server.
    const Run outcome = run({"--port", QString::number(server.Port()), m_dir.filePath("cut.tks")});
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, kShown);
}

void TestScriptCharsets::charsetNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    for (const char *known : {"utf-8", "none", "shift_jis", "euc-jp", "iso-2022-jp", "utf-16", "utf-16le", "utf-16be",
                              "Shift_JIS", "windows-31j", "csISO2022JP"})
        QTest::newRow(known) << known << 0;
    // The empty name is a case of its own: its row is tagged "empty", while the column still holds
    // "".
    for (const char *unknown : {"latin1", "utf-32", "jis", ""})
        QTest::newRow(unknown[0] ? unknown : "empty") << unknown << 2;
}

void TestScriptCharsets::charsetNames()
{
    QFETCH(QString, name);
    QFETCH(int, status);
    QVERIFY(WriteFileBytes(m_dir.filePath("plain.html"), "<p>plain</p>"));
    const Run outcome = run({"--charset", name, "--page", m_dir.filePath("plain.html"), m_dir.filePath("cut.tks")});
    QCOMPARE(outcome.status, status);
    if (status == 0) {
        // A page read in the wrong charset is garbled, not refused.
        QCOMPARE(outcome.err, QString());
        return;
    }
    QCOMPARE(outcome.out, QByteArray());
    // The refusal names what was asked for and every name the option takes.
    QVERIFY2(outcome.err.contains("--charset") && outcome.err.contains("not " + name), qPrintable(outcome.err));
    // Aliases that are accepted, such as windows-31j, are not required in the message.
    for (const char *known : {"utf-8", "shift_jis", "euc-jp", "iso-2022-jp", "utf-16", "utf-16le", "utf-16be", "none"})
        QVERIFY2(outcome.err.contains(known), qPrintable(outcome.err));
}

// A core application is enough: it gives the event loop that the process and the server need,
// without a display.
QTEST_GUILESS_MAIN(TestScriptCharsets)
#include "tst_scriptcharsets.moc"
