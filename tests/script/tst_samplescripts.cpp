// SPDX-License-Identifier: MIT
// The sample scripts shipped with the program cut what their comments promise out of pages
// of their sources' published shapes, run as script authors run them: kiroru-script --page.

#include "app/untTiko.h"
#include "platform/Text.h"
#include "script/kiroruscript.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTest>

class TestSampleScripts : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void headers_data();
    void headers();
    void everySampleNamesAPage();
};

void TestSampleScripts::samples_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("headline: the first item of the feed, not the channel's title")
        << "headline.tks" << "nhk-one-cat0.xml" << QStringList{} << "NHKニュース"
        << "冬の高気圧 日本海側で大雪のおそれ 交通の乱れに注意を";
    QTest::newRow("headline: a title wrapped in CDATA")
        << "headline.tks" << "nhk-one-cat0-cdata.xml" << QStringList{} << "NHKニュース"
        << "駅伝 & マラソン 年始の大会 日程決まる";
    // A page with no item at all says nothing: the mascot then tells that the page changed.
    QTest::newRow("headline: a page without items leaves no text")
        << "headline.tks" << "wikipedia-ja-mainpage-2024-07-15.html" << QStringList{} << "NHKニュース" << "";

    // Every region of the settings' list, over both real copies of the agency's file: its
    // own words for the nearest period, with the umbrella line where they say rain or snow.
    const QString umbrella = QStringLiteral("傘を持っていってね！\n");
    const QString kobe = QStringLiteral("兵庫県の予報は、気象庁の全国のデータには入っていないんだ…\n"
                                        "近くの「大阪」なら、設定の地区で選べるよ。");
    struct Region
    {
        const char *name;
        QString june;     // 2021-06-20 17:00
        QString november; // 2021-11-12 17:00
    };
    const Region regions[] = {
        {"札幌", "くもり　所により　夜遅く　霧", umbrella + "晴れ　夜　くもり　石狩北部　では　雨　で　雷を伴う"},
        {"仙台", "晴れ　夜のはじめ頃　くもり", "晴れ"},
        {"東京", umbrella + "くもり　所により　夜　雨", "晴れ　夜のはじめ頃　くもり"},
        {"新潟", umbrella + "くもり　所により　雨", umbrella + "くもり　夜　雨　所により　雷　を伴う"},
        {"名古屋", "晴れ　夜のはじめ頃　くもり", "晴れ　夜のはじめ頃　くもり"},
        {"大阪", "晴れ　夜のはじめ頃　くもり", umbrella + "雨　夜　くもり　所により　雷　を伴う"},
        {"神戸", kobe, kobe},
        {"松江", "晴れ", umbrella + "雨　所により　雷　を伴う"},
        {"広島", "くもり　夜　晴れ", umbrella + "くもり　所により　夜遅く　雨　で　雷を伴う"},
        {"高松", "くもり　夜　晴れ", umbrella + "くもり　夜のはじめ頃　晴れ　所により　雨　で　雷を伴う"},
        {"福岡", "晴れ", umbrella + "くもり　夜　雨　所により　雷　を伴う"},
        {"那覇", umbrella + "くもり　所により　雨　で　雷を伴う", "くもり"},
    };
    for (const Region &region : regions) {
        for (const auto &[day, text] : {std::pair{"2021-06-20", region.june}, std::pair{"2021-11-12", region.november}}) {
            const QString name = QString::fromUtf8(region.name);
            QTest::newRow(qPrintable(QStringLiteral("forecast: %1 on %2").arg(name, day)))
                << "tenki.tks" << QStringLiteral("jma-forecast-010000-%1.json").arg(day) << QStringList{"--chihou", name}
                << name + "の天気 (気象庁)" << text;
        }
    }
    QTest::newRow("forecast: a region outside the settings' list")
        << "tenki.tks" << "jma-forecast-010000-2021-11-12.json" << QStringList{"--chihou", "京都"}
        << "京都の天気 (気象庁)" << "この地区の予報はわからないよ…";
    QTest::newRow("forecast: a page that is not the agency's leaves no text")
        << "tenki.tks" << "nhk-one-cat0.xml" << QStringList{"--chihou", "東京"} << "" << "";

    QTest::newRow("today: an observance day says the observance and the first event")
        << "kotoba.tks" << "wikipedia-ja-mainpage-2024-07-15.html" << QStringList{}
        << "きょうは何の日 (ウィキペディア)" << "きょうは海の日（日本）\nエルサレム攻囲戦（1099年）";
    QTest::newRow("today: a day without observance, references decoded")
        << "kotoba.tks" << "wikipedia-ja-mainpage-no-observance.html" << QStringList{}
        << "きょうは何の日 (ウィキペディア)" << "エルサレム攻囲戦 & 入城（1099年）";
    QTest::newRow("today: a page without the box leaves no text")
        << "kotoba.tks" << "nhk-one-cat0.xml" << QStringList{} << "きょうは何の日 (ウィキペディア)" << "";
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

void TestSampleScripts::headers_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("address");
    QTest::newRow("headline") << "headline.tks" << "ニュース(&N)" << "https://news.web.nhk/n-data/conf/na/rss/cat0.xml";
    QTest::newRow("forecast") << "tenki.tks" << "天気予報(&T)"
                              << "https://www.jma.go.jp/bosai/forecast/data/forecast/010000.json";
    QTest::newRow("today") << "kotoba.tks" << "きょうは何の日(&K)"
                           << "https://ja.wikipedia.org/wiki/"
                              "%E3%83%A1%E3%82%A4%E3%83%B3%E3%83%9A%E3%83%BC%E3%82%B8";
}

void TestSampleScripts::headers()
{
    // Real pages, none of them a made-up host: a sample that cannot work is not shipped.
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

void TestSampleScripts::everySampleNamesAPage()
{
    // A sample that cannot work (no page it may read) is an example in the guide, not in the menu.
    const QStringList samples = QDir(KIRORU_STAGE_DIR "/Scripts").entryList({"*.tks"}, QDir::Files);
    QCOMPARE(samples, QStringList({"headline.tks", "kotoba.tks", "tenki.tks"}));
    for (const QString &sample : samples) {
        const auto lines = LoadLines(KIRORU_STAGE_DIR "/Scripts/" + sample.toStdString());
        QVERIFY(lines);
        QVERIFY2(ReadScriptKey(*lines, "address").starts_with("https://"), qPrintable(sample));
    }
}

QTEST_GUILESS_MAIN(TestSampleScripts)
#include "tst_samplescripts.moc"
