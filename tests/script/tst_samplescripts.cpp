// SPDX-License-Identifier: MIT
// The sample scripts shipped beside the program cut what their comments promise out of
// pages of the shape they describe.

#include "app/Random.h"
#include "app/untTiko.h"
#include "platform/Text.h"
#include "script/ScriptRun.h"
#include "web/PageText.h"
#include "tests/support/TestSupport.h"

#include <QTest>

class TestSampleScripts : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void utf8Sample_data();
    void utf8Sample();
};

void TestSampleScripts::samples_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<int>("birth");
    QTest::addColumn<QString>("chihou");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QByteArray news = QByteArray::fromStdString(
        sj("<html>\r\n<h2 class=\"headline\">ペンギンが<b>駅</b>に現れる</h2>\r\n<p>本文</p></html>\r\n"));
    const QByteArray months = QByteArray::fromStdString(euc(
        "<table>\r\n<tr><td><b>２月</b></td><td>小吉 のんびり</td></tr>\r\n"
        "<tr><td><b>３月</b></td><td>大吉 うまくいく日</td></tr>\r\n</table>\r\n"));
    const QByteArray forecast = QByteArray::fromStdString(
        sj("<tr><td class=\"area\">札幌</td><td class=\"fc\">雪</td></tr>\r\n"
           "<tr><td class=\"area\">東京</td><td class=\"fc\">曇り時々雨</td></tr>\r\n"));

    QTest::newRow("headline") << "headline.tks" << news << 1 << "東京" << "今日のニュース"
                              << "ペンギンが駅に現れる";
    QTest::newRow("fortune, ordinary month") << "fortune.tks" << months << 2 << "東京" << "２月生まれのあなたへ"
                                             << "小吉 のんびり";
    QTest::newRow("fortune, excellent luck") << "fortune.tks" << months << 3 << "東京" << "３月生まれのあなたへ"
                                             << "すごい、大吉だよ！\r\n大吉 うまくいく日";
    QTest::newRow("forecast with rain") << "tenki.tks" << forecast << 1 << "東京" << "東京の天気"
                                        << "傘を持っていってね！\r\n曇り時々雨";
    QTest::newRow("forecast without rain") << "tenki.tks" << forecast << 1 << "札幌" << "札幌の天気" << "雪";
    QTest::newRow("region not on the page") << "tenki.tks" << forecast << 1 << "那覇" << "那覇の天気"
                                            << "この地区の予報は見つからなかったよ…";
}

void TestSampleScripts::samples()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, page);
    QFETCH(int, birth);
    QFETCH(QString, chihou);
    QFETCH(QString, title);
    QFETCH(QString, text);

    const auto lines = LoadLines(KIRORU_STAGE_DIR "/Scripts/" + script.toStdString());
    QVERIFY(lines);
    QVERIFY(!ReadScriptKey(*lines, "caption").empty());
    QVERIFY(ReadScriptKey(*lines, "address").starts_with("http://"));
    MessageFile messages;
    Random random(1);
    KatakanaShift shift;
    const ScriptBalloon result =
        RunPageScript(*lines, page.toStdString(), birth, sj(chihou.toStdString()), messages, random, shift);
    QVERIFY(!result.errorLine);
    QCOMPARE(ToQString(result.title), title);
    QCOMPARE(ToQString(result.text), text);
}

void TestSampleScripts::utf8Sample_data()
{
    // The mascot's way: the page brought into Shift_JIS, the run, the references decoded.
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("charset in the header") << QByteArray("text/html; charset=UTF-8") << QByteArray("<title>ことば</title>");
    QTest::newRow("charset in a meta") << QByteArray("text/html") << QByteArray("<meta charset=\"utf-8\">");
    QTest::newRow("http-equiv meta")
        << QByteArray() << QByteArray("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">");
    QTest::newRow("undeclared") << QByteArray() << QByteArray("<title>ことば</title>");
}

void TestSampleScripts::utf8Sample()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, head);
    const auto lines = LoadLines(KIRORU_STAGE_DIR "/Scripts/kotoba.tks");
    QVERIFY(lines);
    QCOMPARE(ToQString(ReadScriptKey(*lines, "caption")), QStringLiteral("今日のことば(&K)"));
    std::string page = ("<html><head>" + head + "</head>\r\n<body><h1>今日のことば</h1>\r\n"
                        "<p class=\"kotoba\"> 雨の日も&amp;晴れの日も&nbsp;&hellip;&#x1F600;</p>\r\n</body></html>\r\n")
                           .toStdString();
    BringToScriptEncoding(page, contentType.toStdString());
    MessageFile messages;
    Random random(1);
    KatakanaShift shift;
    const ScriptBalloon result = RunPageScript(*lines, std::move(page), 1, sj("東京"), messages, random, shift);
    QVERIFY(!result.errorLine);
    QCOMPARE(ToQString(DecodeReferences(result.title)), QStringLiteral("今日のことば"));
    // What the script cut still holds the references; the balloon shows the characters.
    QCOMPARE(ToQString(result.text), QStringLiteral("雨の日も&amp;晴れの日も&nbsp;&hellip;&#x1F600;"));
    QCOMPARE(ToQString(DecodeReferences(result.text)), QStringLiteral("雨の日も&晴れの日も …〓"));
}

QTEST_GUILESS_MAIN(TestSampleScripts)
#include "tst_samplescripts.moc"
