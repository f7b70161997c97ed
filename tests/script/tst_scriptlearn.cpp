// SPDX-License-Identifier: MIT
#include "app/Random.h"
#include "app/untTiko.h"
#include "script/ScriptLearn.h"
#include "script/ScriptRun.h"
#include "web/PageText.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// Checks the rules LearnScript makes from a page and an example by running them, not by comparing
// them with a fixed script. A template is filled by page for today and for another day, and
// shownBy runs the learnt lines over either, so a rule must find its place and not just its text.
// Further tests cover refusals, very large pages, the header lines, blanks and file names.
// Examples and balloon texts are CP932 while the templates are UTF-8, so sj converts what is
// expected and bytes lets QCOMPARE compare it raw.
QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

/// What the script shows over the page, as the mascot runs it: page brought to CP932, run,
/// references decoded.
std::string shownBy(const std::vector<std::string> &lines, std::string page, const std::string &contentType = {})
{
    // Must come before the run, since the script's markers are CP932. It changes this function's
    // own copy, so the caller's page can be used again.
    BringToScriptEncoding(page, contentType);
    // Fresh for every call, so nothing carries over from one run to the next.
    MessageFile messages;
    Random random;
    KatakanaShift shift;
    const ScriptBalloon balloon = RunPageScript(lines, std::move(page), 1, {}, messages, random, shift);
    return balloon.error ? "error on line " + std::to_string(balloon.error->line) : DecodeReferences(balloon.text);
}

// Puts a newline after every line, the last one too, so the whole script can be searched or
// printed as one string.
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The channel's own title comes before the items, so a rule that stops at the first title tag
// shows the wrong text. The first item is plain and the second is wrapped in CDATA.
const char *const feed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>\n<title>NHKニュース</title>\n"
    "<link>https://news.web.nhk/</link>\n<description>主要ニュース</description>\n"
    "<item>\n  <title>%1</title>\n  <link>https://news.web.nhk/newsweb/na/na-k10014%3</link>\n"
    "  <pubDate>Sat, 19 Dec 2026 12:01:00 +0900</pubDate>\n</item>\n"
    "<item>\n  <title><![CDATA[%2]]></title>\n  <link>https://news.web.nhk/newsweb/na/na-k10015%3</link>\n</item>\n"
    "</channel></rss>\n";

// Both items are wrapped in CDATA here, so the wrapper stands between the title tag and the text
// and must not show in the balloon.
const char *const feedCdata =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>\n<title>NHKニュース</title>\n"
    "<item>\n  <title><![CDATA[%1]]></title>\n  <link>https://news.web.nhk/na-k10014%3</link>\n</item>\n"
    "<item>\n  <title><![CDATA[%2]]></title>\n  <link>https://news.web.nhk/na-k10015%3</link>\n</item>\n"
    "</channel></rss>\n";

// The menu's items open with the same tags as the news items, so those tags alone lead to the
// menu. The class of the list or the heading tells them apart, and the links and dates hold digits
// that no marker may keep.
const char *const newsList =
    "<html><head><meta charset=\"utf-8\"><title>ニュース一覧</title></head><body>\n"
    "<ul class=\"nav\"><li><a href=\"/\">トップ</a></li><li><a href=\"/sports/\">スポーツ</a></li></ul>\n"
    "<h2 class=\"heading\">新着</h2>\n<ul class=\"news\">\n"
    "<li><a href=\"/n/2026/12/19/%3.html\">%1</a> <span class=\"date\">12月19日</span></li>\n"
    "<li><a href=\"/n/2026/12/19/%31.html\">%2</a> <span class=\"date\">12月19日</span></li>\n"
    "<li><a href=\"/n/2026/12/18/%32.html\">古い話</a> <span class=\"date\">12月18日</span></li>\n"
    "</ul></body></html>\n";

// All the cells have the same tags, so only the label in front tells which is wanted. The weather
// cell before it changes with the day and cannot serve as an anchor.
const char *const tableCell =
    "<html><head><meta charset=\"utf-8\"></head><body><table class=\"obs\">\n"
    "<tr><th>地点</th><td>東京</td></tr>\n<tr><th>天気</th><td>%2</td></tr>\n"
    "<tr><th>気温</th><td>%1</td></tr>\n<tr><th>湿度</th><td>%3%</td></tr>\n</table></body></html>\n";

// No tags at all: the key and the JSON punctuation have to frame the text. The wanted value is the
// first of its array, with the neighbour right behind it.
const char *const json =
    "[{\"publishingOffice\":\"気象庁\",\"reportDatetime\":\"2026-12-19T11:00:00+09:00\","
    "\"areas\":[{\"area\":{\"name\":\"東京地方\",\"code\":\"130010\"},\"weathers\":[\"%1\",\"%2\"],"
    "\"pops\":[\"%3\",\"10\"]}]}]";

/// A page of a template: %1 the text wanted, %2 a neighbour, %3 a number; another day
/// gives them other values.
std::string page(const char *shape, const QString &wanted, const QString &neighbour, const QString &number)
{
    // The three texts go in by one call, which fills the places in a single pass. With chained
    // calls, a %2 inside the wanted text would be taken for a place and filled too.
    return QString::fromUtf8(shape).arg(wanted, neighbour, number).toStdString();
}

} // namespace

// Scripts learnt from an example, each run over its page and over the page of another day.
class TestScriptLearn : public QObject
{
    Q_OBJECT

private slots:
    void learns_data();
    void learns();
    void twoExamplesFindBoth();
    void refuses_data();
    void refuses();
    void largePagesInBoundedTime_data();
    void largePagesInBoundedTime();
    void eucJpPage();
    void scriptHeader_data();
    void scriptHeader();
    void normalizeBlanks_data();
    void normalizeBlanks();
    void scriptFileName_data();
    void scriptFileName();
};

// In each row, wanted and neighbour fill today's page, and tomorrow takes the place of wanted on
// the next day's.
void TestScriptLearn::learns_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("neighbour");
    QTest::addColumn<QString>("second"); // a second example; empty for one
    QTest::addColumn<QString>("tomorrow");

    QTest::newRow("a feed's first headline, after the channel's own title")
        << feed << "冬の高気圧 日本海側で大雪のおそれ" << "駅伝 & マラソン" << "" << "年末の大会の日程決まる";
    QTest::newRow("a feed's headline in CDATA")
        << feedCdata << "駅伝 & マラソン" << "冬の高気圧" << "" << "新しい見出し";
    QTest::newRow("a news list after a menu list: its class anchors it")
        << newsList << "新しい駅が開業" << "雪の予報" << "" << "明日の見出し";
    QTest::newRow("a table cell after its label")
        << tableCell << "12.5℃" << "晴れ" << "" << "3.0℃";
    // The wanted text ends with the same word as the neighbour, so finding that word alone is not
    // enough.
    QTest::newRow("a JSON value after its key")
        << json << "晴れ 夜 くもり" << "くもり" << "" << "雨 所により 雪";
    // The page holds the reference, and the test decodes it before use, so the example given is
    // A&B 会議の結論.
    QTest::newRow("a reference in the text: the balloon decodes it")
        << newsList << "A&amp;B 会議の結論" << "次" << "" << "C&amp;D";
    // The second example is the same text as the neighbour, so both stand on the page, one item
    // after the other.
    QTest::newRow("two items of a list: the first shown")
        << newsList << "一つめの見出し" << "二つめの見出し" << "二つめの見出し" << "次の日の見出し";
    // The run of four blanks is compared through NormalizeBlanks on both sides, so it counts as
    // one.
    QTest::newRow("blanks inside, typed as one")
        << newsList << "見出し    空白の多い" << "次" << "" << "明日  も";
}

// Learns once from today's page, then checks the result in three ways: what it says it shows, what
// its lines show when run, and what they show on the next day's page.
void TestScriptLearn::learns()
{
    QFETCH(QString, shape);
    QFETCH(QString, wanted);
    QFETCH(QString, neighbour);
    QFETCH(QString, second);
    QFETCH(QString, tomorrow);
    // The number is 42 today and 77 on the next day, so a marker that kept part of a numbered link
    // would find nothing then.
    const std::string today = page(shape.toUtf8().constData(), wanted, neighbour, "42");

    LearnRequest request;
    request.page = today;
    // The example is typed as a person reads it: references decoded, blanks as they come.
    const std::string typed = DecodeReferences(sj(wanted.toStdString()));
    request.examples.push_back(typed);
    if (!second.isEmpty())
        request.examples.push_back(sj(second.toStdString()));
    request.caption = sj("ニュース(&N)");
    request.address = "https://example.invalid/page";
    const LearnResult result = LearnScript(request);
    // Stops here with the learner's own reason, as the checks below need lines to run.
    QVERIFY2(!result.lines.empty(), result.failureEnglish.c_str());
    const std::string script = joined(result.lines);

    QCOMPARE(bytes(NormalizeBlanks(result.shown)), bytes(NormalizeBlanks(typed)));
    // The text shown is a claim of the learner; this runs the lines to see that they bear it out.
    QCOMPARE(bytes(NormalizeBlanks(shownBy(result.lines, today))), bytes(NormalizeBlanks(typed)));
    // No marker holds the example, a digit or an id.
    for (const std::string &line : result.lines) {
        // Only these two commands carry markers. The header lines hold the caption, the address
        // and $1, so the rule against digits does not apply to them.
        if (!line.starts_with("delstr") && !line.starts_with("cutstr"))
            continue;
        // Starts at the first quote, so digits in front of the literal, such as a variable's
        // number, are not tested. Every delstr or cutstr line must have a quote, as substr throws
        // when find gives npos.
        const std::string marker = line.substr(line.find('\''));
        QVERIFY2(marker.find(sj(wanted.toStdString())) == std::string::npos, line.c_str());
        // Digits of a tag's name (h2) are no numbers.
        QVERIFY2(!QString::fromStdString(marker).remove(QRegularExpression("</?[A-Za-z]+[0-9]")).contains(
                     QRegularExpression("[0-9]")),
                 line.c_str());
        // A plain search, so an attribute whose name merely ends this way, such as data-id=, is
        // turned down too.
        QVERIFY2(FoldAscii(marker).find("id=") == std::string::npos, line.c_str());
    }
    QVERIFY(script.find("@address='https://example.invalid/page'") != std::string::npos);
    QVERIFY(script.find(sj("@caption='ニュース(&N)'")) != std::string::npos);
    // The title variable has the caption without its access key, while the caption line above
    // keeps it for the menu.
    QVERIFY(script.find(sj("$1='ニュース'")) != std::string::npos);

    // The next day the texts and numbers have changed; the rule still finds its place.
    const std::string nextDay = page(shape.toUtf8().constData(), tomorrow, "別の話", "77");
    // What is expected is decoded as well, because shownBy decodes: C&amp;D on the page has to
    // come out as C&D.
    QCOMPARE(bytes(NormalizeBlanks(shownBy(result.lines, nextDay))),
             bytes(NormalizeBlanks(DecodeReferences(sj(tomorrow.toStdString())))));
}

void TestScriptLearn::twoExamplesFindBoth()
{
    // The markers frame both items: one more delstr of the item's start shows the second.
    const std::string today = page(newsList, "一つめ", "二つめ", "5");
    LearnRequest request;
    request.page = today;
    // Given in the reverse of their order on the page, to show that the page decides which comes
    // first.
    request.examples = {sj("二つめ"), sj("一つめ")};
    const LearnResult result = LearnScript(request);
    QVERIFY2(!result.lines.empty(), result.failureEnglish.c_str());
    // Given in either order, the item first on the page is shown.
    QCOMPARE(bytes(result.shown), bytes(sj("一つめ")));
    std::vector<std::string> lines = result.lines;
    // Searched from the end, because the last delstr is the one that cuts up to the start of the
    // item.
    const auto lastDelstr = std::find_if(lines.rbegin(), lines.rend(),
                                         [](const std::string &line) { return line.starts_with("delstr"); });
    QVERIFY(lastDelstr != lines.rend());
    // The base of a reverse iterator points one past its element, so the copy lands right behind
    // the original: delstr, cutstr becomes delstr, delstr, cutstr. The second delstr then moves on
    // to the next item.
    lines.insert(lastDelstr.base(), *lastDelstr);
    QCOMPARE(bytes(shownBy(lines, today)), bytes(sj("二つめ")));
}

void TestScriptLearn::refuses_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("example");
    QTest::addColumn<QString>("failure"); // what the English sentence says; empty when a rule may hold

    QTest::newRow("a text only inside an attribute")
        << QByteArray("<p><img alt=\"富士山の写真\" src=\"a.png\"></p><p>本文</p>") << "富士山の写真" << "not on the page";
    QTest::newRow("a text not on the page") << QByteArray("<p>本文</p>") << "見出し" << "not on the page";
    // Blanks alone count as no example, so the reason must be that it is empty and not that it is
    // missing from the page.
    QTest::newRow("an empty example") << QByteArray("<p>本文</p>") << "  \t " << "empty";
    // The length is given because the zero bytes would otherwise end the literal early: 16 bytes
    // up to and including IHDR, then 13 for the paragraph with its two three-byte characters, make
    // 29.
    QTest::newRow("a page that is no text")
        << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR<p>本文</p>", 29) << "本文" << "not text";
    QTest::newRow("the text only in a script: a rule, or a sentence")
        << QByteArray("<script>var t = \"速報\"; if (a<b) x();</script><p>本文</p>") << "速報" << "";
    // Both items have the same tags and the wanted one is second, so a rule must get past the
    // first.
    QTest::newRow("one character: a rule, or a sentence")
        << QByteArray("<ul><li>あ</li><li>い</li></ul>") << "い" << "";
    // The tags around the text differ from others only by ids with digits, which markers may not
    // hold.
    QTest::newRow("only ids and numbers around: no clean marker")
        << QByteArray("<div id=\"a1\"><p id=\"a2\">wanted</p></div><p>x</p>") << "wanted" << "no rule";
}

void TestScriptLearn::refuses()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, example);
    QFETCH(QString, failure);
    LearnRequest request;
    request.page = page.toStdString();
    request.examples = {sj(example.toStdString())};
    const LearnResult result = LearnScript(request);
    // Here a refusal is as good as a rule, but a rule that shows something else is not, and a
    // refusal must give its reason.
    if (failure.isEmpty()) {
        // Either is right, as long as a rule shows the example.
        if (!result.lines.empty())
            QCOMPARE(bytes(shownBy(result.lines, request.page)), bytes(sj(example.toStdString())));
        else
            QVERIFY(!result.failure.empty());
        return;
    }
    // A refusal leaves no lines at all and fills both sentences. The English one is checked for
    // its words, the other only for being there.
    QVERIFY2(result.lines.empty(), joined(result.lines).c_str());
    QVERIFY2(QString::fromStdString(result.failureEnglish).contains(failure), result.failureEnglish.c_str());
    QVERIFY(!result.failure.empty());
}

void TestScriptLearn::largePagesInBoundedTime_data()
{
    QTest::addColumn<QString>("shape");
    QTest::newRow("32 MiB of list items before the one wanted") << "items";
    QTest::newRow("the example 10,000 times on the page") << "repeated";
    QTest::newRow("32 MiB of one lead byte") << "lead";
}

// No clock is read here. A search whose work grows with the square of the page would show by
// running into Qt Test's own limit for a test function.
void TestScriptLearn::largePagesInBoundedTime()
{
    QFETCH(QString, shape);
    std::string big;
    std::string example;
    if (shape == "items") {
        // Every item starts alike, so the start marker needs an anchor or a count, or none holds.
        const std::string item = sj("<li class=\"x\">同じ項目</li>");
        // Stops 200 bytes short of 32 MiB. The loop can overshoot by less than one item of 27
        // bytes and the last piece takes 34, so the page stays below 33,554,432 bytes.
        while (big.size() < (32u << 20) - 200)
            big += item;
        big += sj("<li class=\"x\">ほしい文字</li></ul>");
        example = sj("ほしい文字");
    } else if (shape == "repeated") {
        for (int i = 0; i < 10000; ++i)
            big += sj("<p class=\"a\">同じ</p>");
        example = sj("同じ");
    } else {
        // The example is two of the same byte, so a search by bytes matches at 33,554,431 places,
        // and half of them begin in the middle of a two-byte character.
        big.assign(32u << 20, '\x82');
        example = "\x82\x82";
    }
    LearnRequest request;
    // Copied, not moved, because the rule is run over the same page below.
    request.page = big;
    request.examples = {example};
    const LearnResult result = LearnScript(request);
    // A rule shows the example, or a sentence says why not: never anything else.
    if (!result.lines.empty())
        QCOMPARE(bytes(NormalizeBlanks(shownBy(result.lines, big))), bytes(example));
    else
        QVERIFY(!result.failure.empty());
}

void TestScriptLearn::eucJpPage()
{
    // The page is EUC-JP and says so in its meta tag, while the example is CP932, so the two can
    // match only after a conversion.
    const std::string page = euc("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=EUC-JP\">"
                                 "</head><body><div class=\"fortune\"><b>大吉</b>良い一日</div></body></html>");
    LearnRequest request;
    request.page = page;
    request.examples = {sj("良い一日")};
    const LearnResult result = LearnScript(request);
    QVERIFY2(!result.lines.empty(), result.failureEnglish.c_str());
    // Compares whole lines, so the conversion must stand as a line of its own.
    QVERIFY(std::find(result.lines.begin(), result.lines.end(), "euctosjis$0") != result.lines.end());
    QCOMPARE(bytes(shownBy(result.lines, page)), bytes(sj("良い一日")));
}

void TestScriptLearn::scriptHeader_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("lines"); // lines the script must hold

    QTest::newRow("caption and address")
        << "天気(&W)" << "http://example.invalid/a" << QStringList{"@caption='天気(&W)'", "@address='http://example.invalid/a'", "$1='天気'"};
    // The address line is there but commented out, so it must not be read as an address.
    QTest::newRow("no address: a line to fill in")
        << "天気" << "" << QStringList{"// @address='http://'"};
    // Literals end at a single quote, so one in the caption becomes a typographic quote and one in
    // the address becomes %27.
    QTest::newRow("quotes cannot end a literal early")
        << "it's" << "http://example.invalid/a'b" << QStringList{"@caption='it’s'", "@address='http://example.invalid/a%27b'"};
    QTest::newRow("no caption: a name to change") << "" << "" << QStringList{"@caption='新しいスクリプト'"};
    // The brackets are full-width here, and the access key must still drop out of the title.
    QTest::newRow("a full-width access key") << "ニュース（&N）" << "" << QStringList{"$1='ニュース'"};
}

void TestScriptLearn::scriptHeader()
{
    QFETCH(QString, caption);
    QFETCH(QString, address);
    QFETCH(QStringList, lines);
    LearnRequest request;
    // The first paragraph makes the class the only thing that tells the wanted one apart.
    request.page = "<p class=\"a\">x</p><p class=\"b\">wanted</p>";
    request.examples = {"wanted"};
    request.caption = sj(caption.toStdString());
    request.address = address.toStdString();
    const LearnResult result = LearnScript(request);
    QVERIFY2(!result.lines.empty(), result.failureEnglish.c_str());
    for (const QString &line : lines)
        QVERIFY2(std::find(result.lines.begin(), result.lines.end(), sj(line.toStdString())) != result.lines.end(),
                 qPrintable(line));
    // Asks the reader of script keys, not the text: an address is found exactly when one was
    // given.
    QCOMPARE(QString::fromStdString(ReadScriptKey(result.lines, "address")).isEmpty(), address.isEmpty());
}

void TestScriptLearn::normalizeBlanks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("normalized");
    QTest::newRow("ends trimmed, runs one") << QByteArray(" \ta  \r\n b\t") << QByteArray("a b");
    QTest::newRow("only blanks") << QByteArray(" \t ") << QByteArray("");
    // The second byte of this CP932 character is 0x40, which is no blank, and the pair must stay
    // whole. The literal is split because the a would otherwise be read as a further hex digit of
    // the escape.
    QTest::newRow("a full-width blank stays") << QByteArray("\x81\x40" "a") << QByteArray("\x81\x40" "a");
}

void TestScriptLearn::normalizeBlanks()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, normalized);
    QCOMPARE(bytes(NormalizeBlanks(text.toStdString())), normalized);
}

void TestScriptLearn::scriptFileName_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("name");
    QTest::newRow("access key out") << "ニュース(&N)" << "ニュース.tks";
    // The dots and slashes in front go and the slash inside turns into a blank, so the name cannot
    // lead out of the folder.
    QTest::newRow("no folder part") << "../../etc/passwd" << "etc passwd.tks";
    QTest::newRow("no hidden file") << ".bashrc" << "bashrc.tks";
    QTest::newRow("only dots") << ".." << "新しいスクリプト.tks";
    // Neighbouring characters such as the question mark and the quote leave one blank between
    // them, not two.
    QTest::newRow("characters a shell or a file manager trips over")
        << "a:b*c?\"d\"<e>|f\\g\tz" << "a b c d e f g z.tks";
    QTest::newRow("nothing left") << "(&N)" << "新しいスクリプト.tks";
    // The 26 characters kept are three bytes each in UTF-8, so the name is 78 bytes and 82 with
    // its ending, and no character is split.
    QTest::newRow("long, cut at a character") << QString(40, QChar(0x3042)) << QString(26, QChar(0x3042)) + ".tks";
}

// The caption goes in as UTF-8 and the name comes out as UTF-8, unlike the caption of a
// LearnRequest, which these tests give in CP932.
void TestScriptLearn::scriptFileName()
{
    QFETCH(QString, caption);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(ScriptFileName(caption.toStdString())), name);
}

QTEST_GUILESS_MAIN(TestScriptLearn)
#include "tst_scriptlearn.moc"
