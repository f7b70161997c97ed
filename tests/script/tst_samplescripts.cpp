// SPDX-License-Identifier: MIT
// The sample scripts shipped with the program cut what their comments promise out of pages
// of their sources' published shapes, run as script authors run them: kiroru-script --page.

#include "app/untTiko.h"
#include "platform/Text.h"
#include "script/kiroruscript.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QTest>

// Checks the scripts in the stage directory from two sides. samples() starts the staged runner as
// a separate process for each row and compares everything it prints, while headers() loads the
// script files within the test and reads their entries directly. The paths come from macros that
// must be defined as string literals when this is compiled, since they are joined to other
// literals.
class TestSampleScripts : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void headers_data();
    void headers();
};

void TestSampleScripts::samples_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("headline: the first item of the news feed, not the channel's title")
        << "headline.tks" << "nhk-news-cat0.xml" << QStringList{} << "NHKニュース"
        << "冬の高気圧 日本海側で大雪のおそれ 交通の乱れに注意を";

    // The forecast rows differ only in region and text. The title is built from the region, so
    // each row also checks that the script shows the name it was given.
    const auto forecast = [](const char *row, const char *region, const QString &text) {
        QTest::newRow(row) << "tenki.tks" << "jma-forecast-010000.json" << QStringList{"--chihou", region}
                           << QString::fromUtf8(region) + "の天気 (気象庁)" << text;
    };
    forecast("forecast: 東京 by its area code", "東京", "くもり時々晴れ");
    forecast("forecast: rain brings the umbrella line", "大阪", "傘を持っていってね！\n雨のちくもり");
    forecast("forecast: an area code that is also the office's", "高松", "晴れ");
    forecast("forecast: a code without words of its own says its hundreds", "札幌", "雪");
    forecast("forecast: the first code is today's", "那覇", "晴れ");
    forecast("forecast: 神戸 is not 大阪", "神戸", "傘を持っていってね！\nくもりのち雨");
    // This row and the next expect different messages: a region that is known but absent from the
    // page is told apart from one the script has no code for.
    forecast("forecast: a region the page leaves out", "福岡", "きょうの予報が見つからなかったよ…");
    forecast("forecast: a region outside the settings' list", "京都", "この地区の予報はわからないよ…");

    QTest::newRow("today: the first event after the heading, references decoded")
        << "kotoba.tks" << "wikipedia-ja-mainpage.html" << QStringList{} << "きょうは何の日 (ウィキペディア)"
        << "1154年 - ヘンリー2世がイングランド王に即位&戴冠。";

    // The month is passed as the user would type it, in plain digits; the titles expect it in
    // full-width ones, 12 as １２.
    const auto fortune = [](const char *row, const char *month, const QString &title, const QString &text) {
        QTest::newRow(row) << "fortune.tks" << "fortune-by-month.html" << QStringList{"--birth", month} << title << text;
    };
    fortune("fortune: an ordinary month", "2", "２月生まれのあなたへ", "小吉 のんびりいきましょう");
    fortune("fortune: excellent luck", "3", "３月生まれのあなたへ", "すごい、大吉だよ！\n大吉 なにをしてもうまくいく日");
    fortune("fortune: two full-width digits", "12", "１２月生まれのあなたへ", "中吉 よい知らせがありそう");
    fortune("fortune: a month the page lacks", "5", "５月生まれのあなたへ", "この月の占いが見つからなかったよ…");
}

void TestSampleScripts::samples()
{
    QFETCH(QString, script);
    QFETCH(QString, page);
    QFETCH(QStringList, options);
    QFETCH(QString, title);
    QFETCH(QString, text);

    QProcess runner;
    // The arguments go to the program as a list without a shell, so Japanese region names and
    // paths with blanks need no quoting. The script comes last, after all options.
    runner.start(QStringLiteral(KIRORU_STAGE_DIR "/kiroru-script"),
                 options + QStringList{"--page", QStringLiteral(KIRORU_SAMPLE_PAGES "/") + page,
                                       QStringLiteral(KIRORU_STAGE_DIR "/Scripts/") + script});
    // Also fails when the program could not be started. The limit of 30 seconds keeps a hanging
    // script from blocking the test run.
    QVERIFY(runner.waitForFinished(30000));
    // Read before the check below so that a failure prints the runner's own message.
    const QString err = QString::fromUtf8(runner.readAllStandardError());
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QVERIFY2(runner.exitStatus() == QProcess::NormalExit && runner.exitCode() == 0, qPrintable(err));
    // The balloon's text keeps its line break; the runner prints each CR LF as a line of its own.
    QCOMPARE(QString::fromUtf8(runner.readAllStandardOutput()).replace("\r\n", "\n"), title + "\n" + text + "\n");
}

// An empty address passes both when the entry is missing and when it has no value, since
// ReadScriptKey() returns an empty text for either.
void TestSampleScripts::headers_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("address"); // empty: the sample names no page yet
    QTest::newRow("headline") << "headline.tks" << "ニュース(&N)" << "https://www3.nhk.or.jp/rss/news/cat0.xml";
    QTest::newRow("forecast") << "tenki.tks" << "天気予報(&T)"
                              << "https://www.jma.go.jp/bosai/forecast/data/forecast/010000.json";
    QTest::newRow("today") << "kotoba.tks" << "きょうは何の日(&K)"
                           << "https://ja.wikipedia.org/wiki/"
                              "%E3%83%A1%E3%82%A4%E3%83%B3%E3%83%9A%E3%83%BC%E3%82%B8";
    QTest::newRow("fortune, no public source") << "fortune.tks" << "占い(&F)" << "";
}

void TestSampleScripts::headers()
{
    // Real pages, none of them a made-up host; where there is none, no address at all.
    QFETCH(QString, script);
    QFETCH(QString, caption);
    QFETCH(QString, address);
    const auto lines = LoadLines(KIRORU_STAGE_DIR "/Scripts/" + script.toStdString());
    // Stops here when the file could not be loaded; the lines below dereference the result.
    QVERIFY(lines);
    // The key is plain ASCII, which is the same in Shift_JIS, so only the value has to be
    // converted.
    QCOMPARE(ToQString(ReadScriptKey(*lines, "caption")), caption);
    QCOMPARE(ToQString(ReadScriptKey(*lines, "address")), address);
}

QTEST_GUILESS_MAIN(TestSampleScripts)
#include "tst_samplescripts.moc"
