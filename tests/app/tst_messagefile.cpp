// SPDX-License-Identifier: MIT
#include "app/Random.h"
#include "app/untTiko.h"
#include "tests/support/TestSupport.h"

#include <QTest>

#include <array>

namespace {

// Checks how a message file is split into lines and sections, how a line is drawn from a section,
// and how text is told from bytes that are not Shift_JIS. Parse drops blank lines and indexes the
// headers that start with ###; FindSection gives a range into the lines that are left, and
// RandomLine draws from that range with the generator passed in. Ranges count from 0 and include
// both ends, so an empty section has a last one below its first. An unknown name gives 0 to 0,
// which is the first line of the file.
QString joined(const std::vector<std::string> &lines)
{
    QStringList out;
    for (const auto &line : lines)
        out << QString::fromStdString(line);
    return out.join('|');
}

} // namespace

class TestMessageFile : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void unreadableFiles_data();
    void unreadableFiles();
    void shiftJisText_data();
    void shiftJisText();
    void findSection_data();
    void findSection();
    void randomLineIsFair();
    void randomLineEdges();
    void loadsDefaultMessageFile();
};

void TestMessageFile::parse_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("lines");
    QTest::addColumn<QString>("sections"); // name:first-last, comma separated

    // The two blank lines go first and the rest is numbered anew: header 0, hi 1, header 2, a 3, b
    // 4. The ranges leave the headers out.
    QTest::newRow("example of seven lines")
        << QByteArray("###Hello\r\nhi\r\n\r\n  \r\n###Tiko\r\na\r\nb")
        << "###Hello|hi|###Tiko|a|b" << "Hello:1-1,Tiko:3-4";
    QTest::newRow("lone CR and lone LF split lines")
        << QByteArray("###A\rx\ny\r\nz") << "###A|x|y|z" << "A:1-3";
    QTest::newRow("blank lines before headers and in a row are dropped")
        << QByteArray("###A\n\t \n\n\x01\n###B\n\n\nb\n\n") << "###A|###B|b" << "A:1-0,B:2-2";
    QTest::newRow("a blank before ### makes an ordinary line")
        << QByteArray("###A\n  ###B\n") << "###A|  ###B" << "A:1-1";
    QTest::newRow("bare ### is a section with an empty name")
        << QByteArray("###\nx\n") << "###|x" << ":1-1";
    QTest::newRow("trailing blanks belong to the name")
        << QByteArray("###Hello \nx\n") << "###Hello |x" << "Hello :1-1";
    QTest::newRow("lines before the first header stay, in no section")
        << QByteArray("pre\n###A\nx\n") << "pre|###A|x" << "A:2-2";
    // The explicit length keeps the bytes behind the NUL in the input; without it the row would
    // not test that they are ignored.
    QTest::newRow("NUL ends the text") << QByteArray("###A\nx\0y\nz\n", 12) << "###A|x" << "A:1-1";
    QTest::newRow("file without headers") << QByteArray("x\ny") << "x|y" << "";
    QTest::newRow("last section runs to the end") << QByteArray("###A\n###B\nb1\nb2") << "###A|###B|b1|b2"
                                                  << "A:1-0,B:2-3";
}

void TestMessageFile::parse()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, lines);
    QFETCH(QString, sections);

    MessageFile messages;
    QVERIFY(messages.Parse(file.toStdString()));
    QCOMPARE(joined(messages.MessageLines()), lines);
    QStringList got;
    for (const auto &entry : messages.SectionIndex())
        got << QStringLiteral("%1:%2-%3").arg(QString::fromStdString(entry.name)).arg(entry.first).arg(entry.last);
    QCOMPARE(got.join(','), sections);
}

void TestMessageFile::unreadableFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only blank lines") << QByteArray("\r\n  \r\n\t\n");
    QTest::newRow("NUL first") << QByteArray("\0###A\nx", 7);
}

void TestMessageFile::unreadableFiles()
{
    QFETCH(QByteArray, file);
    MessageFile messages;
    QVERIFY(!messages.Parse(file.toStdString()));
    QVERIFY(messages.MessageLines().empty());
    QVERIFY(messages.SectionIndex().empty());
    const SectionRange range = messages.FindSection("Hello");
    QCOMPARE(range.first, 0);
    QCOMPARE(range.last, 0);
    Random random(1);
    QCOMPARE(messages.RandomLine("Hello", random), std::string());

    QTemporaryDir dir;
    QVERIFY(!messages.Load((dir.path() + "/missing.txt").toStdString()));
}

void TestMessageFile::shiftJisText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("text");
    const auto b = [](const std::string &bytes) { return QByteArray::fromStdString(bytes); };
    QTest::newRow("Shift_JIS with half-width kana") << b(sj("###Hello\r\nこんにちは、ｷﾛﾙです。表示\r\n")) << true;
    QTest::newRow("empty") << QByteArray() << true;
    // Three stray bytes still pass as text, and the row with four does not. The literals are in
    // pieces because a hex escape takes in all hex digits that follow: \x80def would be read as
    // one escape.
    QTest::newRow("a few stray bytes") << QByteArray("abc\x80" "def\xa0" "g\xfd") << true;
    QTest::newRow("lead byte at the end") << QByteArray("abc\x82") << true;
    QTest::newRow("four stray bytes") << QByteArray("a\x80" "b\xa0" "c\xfd" "d\xff") << false;
    // Four lead bytes, each followed by a byte outside the trail ranges 0x40 to 0x7E and 0x80 to
    // 0xFC.
    QTest::newRow("lead bytes with bad trails") << QByteArray("\x82\x20\x82\x0a\x90\x7f\xe0\xfd") << false;
    // One NUL is enough, unlike the stray bytes above. The length of 13 ends the data right on it:
    // 10 for the header line, 2 for h1 and the NUL.
    QTest::newRow("a NUL byte") << QByteArray("###Hello\r\nh1\0\r\n", 13) << false;
    QByteArray noise(4096, '\0');
    // A fixed start value gives the same 4096 bytes on each run. The top byte is used because the
    // low bits of such a generator repeat after short periods; the unsigned overflow wraps as
    // intended.
    std::uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    QTest::newRow("random bytes") << noise << false;
}

void TestMessageFile::shiftJisText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, text);
    // The size is passed along, so a NUL inside the data reaches the check instead of ending it.
    QCOMPARE(IsShiftJisText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))), text);
}

void TestMessageFile::findSection_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("as written") << "Hello" << 1 << 1;
    QTest::newRow("lower case") << "hello" << 1 << 1;
    QTest::newRow("upper case") << "HELLO" << 1 << 1;
    QTest::newRow("the second of two sections wins") << "Tiko" << 6 << 7;
    QTest::newRow("unknown name") << "Nope" << 0 << 0;
    QTest::newRow("full-width letters are not folded") << QStringLiteral("ｈｅｌｌｏ") << 0 << 0;
    QTest::newRow("full-width name as written") << QStringLiteral("ＨＥＬＬＯ") << 9 << 9;
}

void TestMessageFile::findSection()
{
    QFETCH(QString, name);
    QFETCH(int, first);
    QFETCH(int, last);
    MessageFile messages;
    QVERIFY(messages.Parse(sj("###Hello\nhi\n###Tiko\nt1\nt2\n###tiko\nT1\nT2\n###ＨＥＬＬＯ\nfw\n")));
    const SectionRange range = messages.FindSection(sj(name.toStdString()));
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
}

void TestMessageFile::randomLineIsFair()
{
    MessageFile messages;
    QVERIFY(messages.Parse("pre\n###One\nonly\n###Three\na\nb\nc\n"));
    // The fixed seed makes the counts the same on each run, so the test cannot fail by chance now
    // and then.
    Random random(12345);
    std::array<int, 3> counts{};
    const int draws = 30000;
    for (int i = 0; i < draws; ++i) {
        const std::string line = messages.RandomLine("Three", random);
        QVERIFY2(line == "a" || line == "b" || line == "c", line.c_str());
        // The check above has made sure that the line is a, b or c, so the index stays within 0 to
        // 2.
        ++counts[static_cast<std::size_t>(line[0] - 'a')];
    }
    // 10000 draws are expected for each line, with a standard deviation of about 82. A margin of
    // 600 allows for chance, yet catches a line at either end being left out or favoured.
    for (int count : counts)
        QVERIFY2(count > draws / 3 - 600 && count < draws / 3 + 600, qPrintable(QString::number(count)));
    for (int i = 0; i < 50; ++i)
        QCOMPARE(messages.RandomLine("One", random), std::string("only"));
}

void TestMessageFile::randomLineEdges()
{
    MessageFile messages;
    QVERIFY(messages.Parse("pre\n###Hello \nx\n###Empty\n###Last\ny\n"));
    Random random(7);
    QCOMPARE(messages.RandomLine("Hello", random), std::string("pre")); // trailing blank: no match, line 0
    QCOMPARE(messages.RandomLine("Empty", random), std::string());
    QCOMPARE(messages.RandomLine("last", random), std::string("y"));

    QVERIFY(messages.Parse("###A\nx\n"));
    QCOMPARE(messages.RandomLine("B", random), std::string("###A")); // line 0 is the header itself
}

void TestMessageFile::loadsDefaultMessageFile()
{
    MessageFile messages;
    const QString path = QStringLiteral(KIRORU_STAGE_DIR "/Msg.txt");
    QVERIFY2(messages.Load(path.toStdString()), qPrintable(path));
    Random random(3);
    for (const char *name : {"Hello", "Tiko", "ByeBye"}) {
        const SectionRange range = messages.FindSection(name);
        // Both ends count, so a distance of 2 means at least three lines in each of the sections
        // the program speaks from.
        QVERIFY2(range.last >= range.first + 2, name);
        QVERIFY(!messages.RandomLine(name, random).empty());
    }
}

QTEST_GUILESS_MAIN(TestMessageFile)
#include "tst_messagefile.moc"
