// SPDX-License-Identifier: MIT
#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/FileManager.h"
#include "platform/Text.h"
#include "script/ScriptFiles.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

// One line of text in each section keeps what the mascot says predictable. A start shows the Hello
// line, which tests must allow for when they count balloons.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

/// The captions of the script entries, which come first in the submenu.
QStringList scriptCaptions(TForm1 &form)
{
    QStringList out;
    for (int i = 0; i < static_cast<int>(form.ScriptFileList.size()); ++i)
        out << ToQString(form.miScriptMenu->Items(i).Caption());
    return out;
}

/// The submenu's entry with this caption, or nullptr.
TMenuItem *entry(TForm1 &form, const QString &caption)
{
    // The caption has to match in full, including the access key such as "(&O)". The returned
    // entry still belongs to the form's menu.
    for (int i = 0; i < form.miScriptMenu->Count(); ++i)
        if (ToQString(form.miScriptMenu->Items(i).Caption()) == caption)
            return &form.miScriptMenu->Items(i);
    return nullptr;
}

// The balloon text for a chosen script whose result is plainly broken; brokenResult compares
// against it.
const QString changedPage = QStringLiteral("このスクリプトの読み取り方がページと合わなくなったようです");

} // namespace

// Runs the real form against a temporary program folder and a local page server. Most tests write
// scripts, call start(), and then either click a menu entry or tick the form until an idle draw
// picks a script. Recorders for balloons, boxes and log lines stand in between the form and the
// screen, and the tests read them. A recorder made after start() does not hold the greeting. Since
// pages arrive through the event loop, results are awaited with QTRY macros, while the absence of
// a result needs a fixed wait.
class TestScriptMenu : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void menuListsScriptFiles();
    void ownScriptsBeforeDefaults();
    void noScriptsFolder();
    void oversizedScriptLeftOut();
    void choiceShowsBalloon();
    void twoChoicesBeforeThePageRunOnce();
    void scriptErrorShowsBoxThenBalloon();
    void choiceDuringErrorBoxRunsLater();
    void slotsFilledFromSettings_data();
    void slotsFilledFromSettings();
    void unreadableScriptWhenChosen();
    void updateNotice_data();
    void updateNotice();
    void scriptChosenDuringUpdateCheck();
    void failureOfAChoiceGoesToTheReport();
    void failureNobodyAskedForStaysQuiet();
    void idleFailuresCountOnlyInARow();
    void brokenResult_data();
    void brokenResult();
    void idleScriptErrorOpensNoBox();
    void menuFollowsTheFolder();
    void openScriptFolder();

private:
    void writeScript(const QString &name, const std::string &utf8);
    std::unique_ptr<TForm1> start();
    /// Ticks until an idle draw fetches a script, and waits for that fetch to end; false
    /// when no tick drew one.
    static bool idleDrawOfAScript(TForm1 &form);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PageServer> m_server;
};

void TestScriptMenu::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    // A start after the first: the mascot greets and its idle timer runs at once.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\n"));
    QVERIFY(QDir(m_dir->path()).mkdir("Scripts"));
    // Must come before a form is made: the form finds Msg.txt, setting.ini and Scripts under this
    // folder, and the folder is a new one for each test.
    Application::SetExeDir(m_dir->path().toStdString());
    m_server = std::make_unique<PageServer>();
}

void TestScriptMenu::cleanup()
{
    // The form is local to the test function, so it is gone by the time the server stops. The
    // folder stays until the next init replaces it.
    m_server.reset();
}

void TestScriptMenu::writeScript(const QString &name, const std::string &utf8)
{
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/" + name), sj(utf8)));
}

std::unique_ptr<TForm1> TestScriptMenu::start()
{
    auto form = std::make_unique<TForm1>(7);
    // The addresses in the scripts name no port, so the form has to be told the server's port
    // before the first click. Otherwise the requests would not reach the test server.
    form->httprInfo.SetPort(m_server->Port());
    return form;
}

void TestScriptMenu::menuListsScriptFiles()
{
    writeScript("b.tks", "@caption='天気(&W)'\r\n");
    writeScript("a.TKS", "// no caption here\r\n");
    writeScript("c.txt", "@caption='not a script'\r\n");
    writeScript(".hidden.tks", "@caption='hidden'\r\n");
    QVERIFY(QDir(m_dir->path()).mkpath("Scripts/x.tks"));
    auto form = start();
    // a.TKS is listed despite its upper-case suffix, with an empty caption because it sets none.
    // The text file, the dot file and the folder named x.tks are passed over.
    QCOMPARE(scriptCaptions(*form), QStringList({"", "天気(&W)"}));
    // The Tag is the index into ScriptFileList, which ties a clicked entry to its record.
    QCOMPARE(form->miScriptMenu->Items(0).Tag, 0);
    QCOMPARE(form->miScriptMenu->Items(1).Tag, 1);
    // QIcon has no comparison operator. Copies of one icon share a cache key, so equal keys show
    // that the entry uses this image.
    QCOMPARE(form->miScriptMenu->Items(1).Action()->icon().cacheKey(), form->ImageList1[1].cacheKey());
    QCOMPARE(form->ScriptFileList.size(), 2u);
}

void TestScriptMenu::ownScriptsBeforeDefaults()
{
    QVERIFY(QDir(m_dir->path()).mkpath("own"));
    QVERIFY(QDir(m_dir->path()).mkpath("defaults"));
    // The contents do not matter here, as FindScripts goes by folder and file name.
    for (const char *name : {"own/tenki.tks", "own/mine.tks", "defaults/tenki.tks", "defaults/headline.tks"})
        QVERIFY(WriteFileBytes(m_dir->filePath(name), "//\r\n"));
    std::vector<std::string> expected;
    // tenki.tks exists in both folders and the copy in the earlier folder wins. The result is
    // ordered by file name across the folders, so the default headline.tks comes before the
    // person's own scripts.
    for (const char *name : {"defaults/headline.tks", "own/mine.tks", "own/tenki.tks"})
        expected.push_back(m_dir->filePath(name).toStdString());
    const auto own = m_dir->filePath("own").toStdString();
    const auto defaults = m_dir->filePath("defaults").toStdString();
    // A folder that does not exist is skipped and does not end the search, so the defaults after
    // it are still found.
    QCOMPARE(FindScripts({own, m_dir->filePath("missing").toStdString(), defaults}), expected);
}

void TestScriptMenu::noScriptsFolder()
{
    QVERIFY(QDir(m_dir->filePath("Scripts")).removeRecursively());
    // Made before start(), unlike in most tests, because the greeting is part of what is checked.
    BalloonRecorder balloons;
    auto form = start();
    QVERIFY(form->Started());
    QCOMPARE(form->ScriptFileList.size(), 0u);
    QVERIFY(QFileInfo(m_dir->filePath("Scripts")).isDir()); // made for the person's own scripts
    QCOMPARE(balloons.shown.size(), 1u); // Hello
    // The idle timer runs even with no script to draw.
    QVERIFY(form->Timer1.Active());
}

void TestScriptMenu::oversizedScriptLeftOut()
{
    writeScript("a.tks", "@caption='あ(&A)'\r\n");
    std::string big = sj("@caption='大'\r\n//");
    // One byte past the bound is enough to leave the script out; the padding falls into the
    // comment line opened above.
    big.resize(MaxScriptBytes + 1, 'x');
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/big.tks"), big));
    LogRecorder logs;
    auto form = start();
    QCOMPARE(scriptCaptions(*form), QStringList({"あ(&A)"}));
    const QStringList said = logs.Matching("left out of the menu");
    QCOMPARE(said.size(), 1);
    // The log line has to name the file and the reason, since the menu itself gives no hint that a
    // script is missing.
    QVERIFY2(said[0].startsWith("kiroru.files: ") && said[0].contains(m_dir->filePath("Scripts/big.tks")) &&
                 said[0].contains("larger than 1024 KiB"),
             qPrintable(said[0]));
}

void TestScriptMenu::choiceShowsBalloon()
{
    // $0 holds the page. deltags strips the <b> pair from it, $1 becomes the title, and $0 is what
    // the balloon says.
    writeScript("news.tks", "@caption='ニュース(&N)'\r\n@address=http://127.0.0.1/news\r\n"
                            "deltags$0\r\n$1='今日の話題'\r\nballoontitle$1\r\nballoontips$0\r\n");
    m_server->SetPage("/news", QByteArray::fromStdString(sj("<b>雪が\r\n降った</b>\r\n")));
    auto form = start();
    BalloonRecorder balloons;
    form->miScriptMenu->Items(0).Click();
    // Click only starts the fetch. The script runs once the page has come in through the event
    // loop, so the balloon has to be waited for.
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].title, QStringLiteral("今日の話題"));
    // The page has a line break inside the sentence and another at its end; neither reaches the
    // balloon.
    QCOMPARE(balloons.shown[0].text, QStringLiteral("雪が降った"));
    QCOMPARE(balloons.shown[0].iconKind, 1);
    QCOMPARE(m_server->requests, QList<QByteArray>{"/news"});
    // The run lets go of its script when it is done, so nothing is left for a later page to run.
    QVERIFY(!form->CurrentScript);
    QCOMPARE(form->FetchKind, int(TForm1::FetchScript));
}

void TestScriptMenu::twoChoicesBeforeThePageRunOnce()
{
    writeScript("s.tks", "@address=http://127.0.0.1/p\r\n$1='first'\r\nballoontips$1\r\n");
    m_server->SetPage("/p", "page");
    auto form = start();
    BalloonRecorder balloons;
    // While held, the server takes requests but sends no answer, so both choices are made before
    // the first page can arrive.
    m_server->Hold();
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(m_server->requests.size(), 1);
    // The second choice loads the file afresh: its new statements are the ones that run.
    writeScript("s.tks", "@address=http://127.0.0.1/p\r\n$1='second'\r\nballoontips$1\r\n");
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(m_server->requests.size(), 2);
    m_server->Release();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    // Gives a second balloon time to appear; without the wait, the count below would hold even if
    // the first choice ran late.
    QTest::qWait(200);
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].text, QStringLiteral("second"));
}

void TestScriptMenu::scriptErrorShowsBoxThenBalloon()
{
    writeScript("e.tks", "// comment\r\n@address=http://127.0.0.1/e\r\n$1='題'\r\nballoontitle$1\r\nnosuch$1\r\n"
                         "balloontips$1\r\n");
    m_server->SetPage("/e", "x");
    auto form = start();
    BalloonRecorder balloons;
    LogRecorder logs;
    std::vector<std::size_t> balloonsWhenBoxed;
    MessageBox::Box box;
    MessageBox::SetResponder([&](const MessageBox::Box &shown) {
        box = shown;
        // Notes how many balloons were up when the box opened. One entry of 0 means a single box,
        // shown ahead of the balloon.
        balloonsWhenBoxed.push_back(balloons.shown.size());
        return MessageBox::Result::Ok;
    });
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    // The responder holds references to locals of this test, so it is taken away before they go
    // out of scope.
    MessageBox::SetResponder(nullptr);
    QCOMPARE(balloonsWhenBoxed, std::vector<std::size_t>{0});
    // The error and its line, why, the line itself, then the script file, so a person knows
    // which one to open and what to mend.
    QCOMPARE(ToQString(box.text), "スクリプト実行エラー\r\n5行目\r\n「nosuch」という組み込み関数はありません\r\nnosuch$1\r\n" +
                                      m_dir->filePath("Scripts/e.tks"));
    QCOMPARE(logs.Matching("script error").size(), 1);
    // The log gives the same facts as the box on a single line, and adds the number of lines in
    // the script.
    QVERIFY2(logs.Matching("script error")[0] == "kiroru.web: script error in " + m_dir->filePath("Scripts/e.tks") +
                                                     ", line 5 of 6: 「nosuch」という組み込み関数はありません: nosuch$1",
             qPrintable(logs.lines.join('\n')));
    QCOMPARE(ToQString(box.caption), QStringLiteral("TIKO!ｷﾛﾙ"));
    QCOMPARE(box.icon, MessageBox::Icon::Error);
    QCOMPARE(balloons.shown[0].title, QStringLiteral("題"));
    // The run stopped before any text was set, so the balloon comes with the title alone.
    QCOMPARE(balloons.shown[0].text, QString());
}

void TestScriptMenu::choiceDuringErrorBoxRunsLater()
{
    // The second line is no statement, so the run of a.tks ends in the error box.
    writeScript("a.tks", "@address=http://127.0.0.1/a\r\nbroken\r\n");
    writeScript("b.tks", "@address=http://127.0.0.1/b\r\n$1='b ran'\r\nballoontips$1\r\n");
    m_server->SetPage("/a", "a");
    m_server->SetPage("/b", "b");
    auto form = start();
    BalloonRecorder balloons;
    int boxes = 0;
    MessageBox::SetResponder([&](const MessageBox::Box &) {
        // The box's nested loop: the user picks another script, and its page arrives.
        if (++boxes == 1) {
            // Only the first box picks the other script; a further box would just be answered and
            // counted.
            form->miScriptMenu->Items(1).Click();
            // Runs the event loop inside the responder, so b's page arrives and b runs to its
            // balloon while a's run still waits for its box to close.
            QTest::qWait(300);
        }
        return MessageBox::Result::Ok;
    });
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(balloons.shown.size(), 2u);
    MessageBox::SetResponder(nullptr);
    QCOMPARE(boxes, 1);
    QCOMPARE(balloons.shown[0].text, QStringLiteral("b ran")); // b's page came during a's box
    QCOMPARE(balloons.shown[1].text, QString());              // then a's own balloon
    // Both runs are over, the nested one and the one around it, and neither has left its script
    // behind.
    QVERIFY(!form->CurrentScript);
}

void TestScriptMenu::slotsFilledFromSettings_data()
{
    QTest::addColumn<int>("birth");
    QTest::addColumn<QString>("shown");
    QTest::newRow("9") << 9 << QStringLiteral("９");
    QTest::newRow("10") << 10 << QStringLiteral("１０");
    QTest::newRow("0") << 0 << QStringLiteral("０");
    // 13 is shown as the full-width zero, the same as a birth value of 0, and not as two digits.
    QTest::newRow("13") << 13 << QStringLiteral("０");
}

void TestScriptMenu::slotsFilledFromSettings()
{
    QFETCH(int, birth);
    QFETCH(QString, shown);
    // With birth 9, $1 grows from "９" to "９/", then "９/那覇", then "９/那覇/". The last step appends
    // $0, the page, which here must add nothing.
    writeScript("s.tks", "@address=http://127.0.0.1/crlf\r\ngetbirth$1\r\ngetchihou$2\r\n$1+'/'\r\n$1+$2\r\n"
                         "$1+'/'\r\n$1+$0\r\nballoontips$1\r\n");
    // The page consists of line breaks in several forms. They are dropped before the script sees
    // $0, so the text ends at the last slash.
    m_server->SetPage("/crlf", "\r\n\r\n\n\r");
    auto form = start();
    // Set after the form has started: the script has to take the values as they are when it runs.
    form->Birth = birth;
    form->Chihou = sj("那覇");
    BalloonRecorder balloons;
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].text, shown + QStringLiteral("/那覇/"));
}

void TestScriptMenu::unreadableScriptWhenChosen()
{
    writeScript("gone.tks", "@address=http://127.0.0.1/g\r\n");
    auto form = start();
    // The event loop does not run between this removal and the click, so the menu still offers the
    // entry for the missing file.
    QVERIFY(QFile::remove(m_dir->filePath("Scripts/gone.tks")));
    BoxRecorder boxes;
    form->miScriptMenu->Items(0).Click();
    // No waiting is needed: the script is loaded within the click, and the failure is reported
    // before a page is asked for.
    QCOMPARE(boxes.boxes.size(), 1u);
    QVERIFY(ToQString(boxes.boxes[0].text).contains("gone.tks"));
    // Gives a request time to reach the server, so that the empty list below means something.
    QTest::qWait(100);
    QVERIFY(m_server->requests.isEmpty());
    QCOMPARE(form->FetchKind, int(TForm1::FetchScript));
}

void TestScriptMenu::updateNotice_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("version"); // empty: no balloon
    QTest::newRow("same version") << QByteArray("ver=0.5\r\n") << QString();
    QTest::newRow("newer") << QByteArray("ver=0.6\r\n") << "0.6";
    // An older number is announced too: the versions are compared for being different, not for
    // which is higher.
    QTest::newRow("older") << QByteArray("ver=0.4\r\n") << "0.4";
    QTest::newRow("name in upper case") << QByteArray("VER=0.6") << "0.6";
    // The name must stand directly before the '='. With a blank between them the line is not taken
    // as a version, and no notice appears.
    QTest::newRow("blanks around the name") << QByteArray("ver = 0.6\r\n") << QString();
    // The blank stays part of the version, so the text differs from the running one and is shown
    // as it is.
    QTest::newRow("trailing blank kept") << QByteArray("ver=0.6 \n") << "0.6 ";
    QTest::newRow("empty value") << QByteArray("ver=\r\n") << QString();
    // A lone carriage return ends a line here. The line of another name is passed over and the
    // first ver= counts, so 0.5 further down does not silence the notice.
    QTest::newRow("first of two lines") << QByteArray("name=x\rver=0.7\rver=0.5\r") << "0.7";
    // As a number this would equal the running 0.5; as text it differs, so the notice appears.
    QTest::newRow("0.50 differs") << QByteArray("ver=0.50") << "0.50";
}

void TestScriptMenu::updateNotice()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, version);
    m_server->SetPage("/kiroru/ver.txt", file);
    auto form = start();
    form->BalloonEnable = false; // the notice does not depend on the balloon setting
    BalloonRecorder balloons;
    form->UpdateAddress = "http://127.0.0.1/kiroru/ver.txt";
    form->StartUpdateCheck();
    QTRY_COMPARE(m_server->requests.size(), 1);
    // For the rows without a balloon this wait is the proof: the answer has had time to arrive
    // before the list is found empty.
    QTest::qWait(150);
    if (version.isEmpty()) {
        QVERIFY(balloons.shown.empty());
        return;
    }
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].title, QStringLiteral("Information!"));
    QCOMPARE(balloons.shown[0].iconKind, 2);
    QCOMPARE(balloons.shown[0].text, "隊長！TIKO!ｷﾛﾙがver." + version + "にバージョンアップしてる模様です。");
}

void TestScriptMenu::scriptChosenDuringUpdateCheck()
{
    writeScript("s.tks", "@address=http://127.0.0.1/s\r\n$1='script'\r\nballoontips$1\r\n");
    m_server->SetPage("/s", "x");
    // Version 0.9 would bring up a notice by itself, so its absence below shows that the script's
    // fetch took the place of the update check.
    m_server->SetPage("/ver.txt", "ver=0.9\r\n");
    auto form = start();
    BalloonRecorder balloons;
    m_server->Hold();
    form->UpdateAddress = "http://127.0.0.1/ver.txt";
    form->StartUpdateCheck();
    QTRY_COMPARE(m_server->requests.size(), 1);
    form->miScriptMenu->Items(0).Click();
    // The script's request goes out at once; it does not wait for the held answer to the update
    // check.
    QTRY_COMPARE(m_server->requests.size(), 2);
    m_server->Release();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QTest::qWait(200);
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].text, QStringLiteral("script"));
}

void TestScriptMenu::failureOfAChoiceGoesToTheReport()
{
    // No page is set for /gone, so the server answers 404.
    writeScript("s.tks", "@address=http://127.0.0.1/gone\r\nballoontips$0\r\n");
    auto form = start();
    BalloonRecorder balloons;
    BoxRecorder boxes;
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(boxes.boxes.size(), 1u);
    QCOMPARE(ToQString(boxes.boxes[0].text), QStringLiteral("ページを取得できませんでした (404 Not Found)\r\nhttp://127.0.0.1/gone"));
    QTest::qWait(100);
    QVERIFY(balloons.shown.empty()); // the script did not run over the error page
}

bool TestScriptMenu::idleDrawOfAScript(TForm1 &form)
{
    // Idle moments until one draws the script; then its fetch runs to its end.
    for (int tick = 0; tick < 400 && !form.PageFetch.Active(); ++tick)
        form.TimerTick();
    if (!form.PageFetch.Active())
        return false;
    // Waits at most ten seconds, and a fetch that is still running then also gives false. Tests
    // that expect true are therefore sure that the fetch has ended.
    return QTest::qWaitFor([&form] { return !form.PageFetch.Active(); }, 10000);
}

void TestScriptMenu::failureNobodyAskedForStaysQuiet()
{
    writeScript("s.tks", "@address=http://127.0.0.1/gone\r\nballoontips$0\r\n");
    auto form = start();
    BoxRecorder boxes;
    BalloonRecorder balloons;
    LogRecorder logs;
    // Between the script draws the idle ticks also show the mascot's own lines, titled "TIKO！".
    // What is left after dropping those would come from a script or a failure.
    const auto notTiko = [&] {
        QStringList texts;
        for (const auto &balloon : balloons.shown)
            if (balloon.title != QStringLiteral("TIKO！"))
                texts << balloon.title + "|" + balloon.text;
        return texts;
    };
    const auto failed = [&] { return logs.Matching("idle fetch for the script").size(); };
    // Each idle draw of the script fails quietly, with one line in the log.
    for (int draw = 1; draw <= 3; ++draw) {
        QVERIFY(idleDrawOfAScript(*form));
        QCOMPARE(failed(), draw);
        // The third failure in a row leaves the script out, and that is logged once beside the
        // usual failure line.
        QCOMPARE(logs.Matching("left out of idle draws").size(), draw == 3 ? 1 : 0);
    }
    QCOMPARE(logs.Matching("idle fetch for the script")[0],
             "kiroru.web: idle fetch for the script " + m_dir->filePath("Scripts/s.tks") +
                 " failed: ページを取得できませんでした (404 Not Found) http://127.0.0.1/gone (HTTP status 404)");
    QVERIFY(logs.Matching("left out of idle draws")[0].contains(m_dir->filePath("Scripts/s.tks")));
    QVERIFY(notTiko().isEmpty());
    QVERIFY(boxes.boxes.empty());

    // Left out: idle draws no longer fetch it, and say a line instead.
    QVERIFY(!idleDrawOfAScript(*form));
    QCOMPARE(logs.Matching("left out of idle draws").size(), 1);
    QVERIFY(notTiko().isEmpty());

    // The person may still choose it, and hears why it fails.
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(boxes.boxes.size(), 1u);
    // A failed choice is logged in words of its own, so the lines counted for idle fetches do not
    // grow with it.
    QCOMPARE(logs.Matching("page of the script").size(), 1);

    // The update check fails quietly too.
    form->UpdateAddress = "http://127.0.0.1/no-update";
    form->StartUpdateCheck();
    QTRY_COMPARE(logs.Matching("update check failed").size(), 1);
    QVERIFY(logs.Matching("update check failed")[0].contains("http://127.0.0.1/no-update"));
    QTest::qWait(100);
    QVERIFY(notTiko().isEmpty());
    // Still the single box from the choice: the failed update check has added none.
    QCOMPARE(boxes.boxes.size(), 1u);
}

void TestScriptMenu::idleFailuresCountOnlyInARow()
{
    // A page that comes in between starts the count again: a script that fails now and then
    // stays among the idle draws.
    const QByteArray missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const QByteArray came = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ncame";
    writeScript("s.tks", "@address=http://127.0.0.1/flaky\r\ndelstr$0:'c'\r\nballoontips$0\r\n");
    auto form = start();
    BalloonRecorder balloons;
    LogRecorder logs;
    // Each round is two failures and then a page. Three rounds make six failures, twice the limit,
    // yet the count goes 1, 2, 0 each time.
    for (int round = 0; round < 3; ++round) {
        m_server->SetResponse("/flaky", missing);
        QVERIFY(idleDrawOfAScript(*form));
        QVERIFY(idleDrawOfAScript(*form));
        m_server->SetResponse("/flaky", came);
        QVERIFY(idleDrawOfAScript(*form));
        // delstr takes the "c" out of "came". Seeing "ame" shows that the script itself ran on the
        // page, and not merely that the fetch went through.
        QTRY_VERIFY(!balloons.shown.empty() && balloons.shown.back().text == QStringLiteral("ame"));
    }
    QCOMPARE(logs.Matching("idle fetch for the script").size(), 6);
    QVERIFY(logs.Matching("left out of idle draws").isEmpty());
}

void TestScriptMenu::brokenResult_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("log"); // what the one log line says of the text

    // The page's shape changed: the markers are gone, and the statements cut nothing out.
    QTest::newRow("markup left") << QByteArray("<html><head><title>x</title></head><body>moved</body></html>")
                                 << "left markup in its text";
    // delstr removes "<item><title>", which leaves "</title></item>". cutstr then cuts from
    // "</title>" on, and nothing remains.
    QTest::newRow("nothing left") << QByteArray("<item><title></title></item>") << "left an empty text";
    // The same cuts leave blanks and a tab, which count as an empty text.
    QTest::newRow("only blanks left") << QByteArray("<item><title> \t </title></item>") << "left an empty text";
}

void TestScriptMenu::brokenResult()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, log);
    writeScript("news.tks", "@caption='ニュース(&N)'\r\n@address=http://127.0.0.1/news\r\n$1='見出し'\r\n"
                            "balloontitle$1\r\ndelstr$0:'<item><title>'\r\ncutstr$0:'</title>'\r\nballoontips$0\r\n");
    m_server->SetPage("/news", page);
    auto form = start();
    BalloonRecorder balloons;
    BoxRecorder boxes;
    LogRecorder logs;
    const QString script = m_dir->filePath("Scripts/news.tks");

    // At idle nothing is shown; each run is one line in the log and one failure in a row.
    for (int draw = 1; draw <= 3; ++draw) {
        QVERIFY(idleDrawOfAScript(*form));
        // The expected list holds the same line as many times as there were draws, so this checks
        // both the number of lines and the wording of each.
        QCOMPARE(logs.Matching("its page may have changed"),
                 QStringList(draw, "kiroru.web: the script " + script + " " + log + " (its page may have changed)"));
    }
    // The pages came in without an error, yet three broken results in a row leave the script out
    // just as failed fetches do.
    QCOMPARE(logs.Matching("left out of idle draws").size(), 1);
    QVERIFY(!idleDrawOfAScript(*form));
    for (const Balloon &balloon : balloons.shown)
        QCOMPARE(balloon.title, QStringLiteral("TIKO！"));

    // Chosen, it says so in words, under the script's own title.
    balloons.shown.clear();
    form->miScriptMenu->Items(0).Click();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].title, QStringLiteral("見出し"));
    QCOMPARE(balloons.shown[0].text, changedPage);
    QCOMPARE(balloons.shown[0].iconKind, 2);
    // A broken result is told in a balloon; the error box is kept for scripts that cannot run and
    // pages that cannot be fetched.
    QVERIFY(boxes.boxes.empty());
}

void TestScriptMenu::idleScriptErrorOpensNoBox()
{
    writeScript("e.tks", "@address=http://127.0.0.1/e\r\n$1='題'\r\nballoontitle$1\r\ndelstr$0:<b>\r\n");
    m_server->SetPage("/e", "<b>x</b>");
    auto form = start();
    BalloonRecorder balloons;
    BoxRecorder boxes;
    LogRecorder logs;
    for (int draw = 1; draw <= 3; ++draw) {
        QVERIFY(idleDrawOfAScript(*form));
        QCOMPARE(logs.Matching("script error").size(), draw);
    }
    QCOMPARE(logs.Matching("script error")[0], "kiroru.web: script error in " + m_dir->filePath("Scripts/e.tks") +
                                                   ", line 4 of 4: 値の引用符がありません (値は '文字' か $0 から $9 "
                                                   "で書きます): delstr$0:<b>");
    // A script error counts as a failure like a missing page does, so three of them take the
    // script out of the idle draws.
    QCOMPARE(logs.Matching("left out of idle draws").size(), 1);
    QVERIFY(boxes.boxes.empty());
    QVERIFY(!idleDrawOfAScript(*form));
    for (const Balloon &balloon : balloons.shown)
        QCOMPARE(balloon.title, QStringLiteral("TIKO！"));
    // Chosen by the person, the box says why.
    form->miScriptMenu->Items(0).Click();
    // Being left out of idle draws does not remove the menu entry; the same error that stayed in
    // the log now opens a box.
    QTRY_COMPARE(boxes.boxes.size(), 1u);
    QVERIFY(ToQString(boxes.boxes[0].text).contains("値の引用符がありません"));
}

void TestScriptMenu::menuFollowsTheFolder()
{
    writeScript("a.tks", "@caption='あ(&A)'\r\n");
    auto form = start();
    QCOMPARE(scriptCaptions(*form), QStringList({"あ(&A)"}));

    // Added, edited in place, replaced by a rename, removed: each shows without a restart.
    writeScript("b.tks", "@caption='い(&I)'\r\n");
    // The change reaches the form through the event loop, so the captions are polled until they
    // match.
    QTRY_COMPARE(scriptCaptions(*form), QStringList({"あ(&A)", "い(&I)"}));
    writeScript("a.tks", "@caption='う(&U)'\r\n@address=http://127.0.0.1/a\r\n");
    QTRY_COMPARE(scriptCaptions(*form), QStringList({"う(&U)", "い(&I)"}));
    // The edit also added an address. The record must follow the file in this too, or idle draws
    // would go on passing the script over.
    QVERIFY(form->ScriptFileList[0].namesPage);
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/.b.tks.new"), sj("@caption='え(&E)'\r\n")));
    // The rename puts a finished file in place of b.tks in one step, the way many editors save.
    QVERIFY(std::rename(m_dir->filePath("Scripts/.b.tks.new").toLocal8Bit(), m_dir->filePath("Scripts/b.tks").toLocal8Bit()) == 0);
    QTRY_COMPARE(scriptCaptions(*form), QStringList({"う(&U)", "え(&E)"}));
    QVERIFY(QFile::remove(m_dir->filePath("Scripts/a.tks")));
    QTRY_COMPARE(scriptCaptions(*form), QStringList({"え(&E)"}));
    // With a.tks gone, b.tks moves up to index 0, and its Tag has to move along or a click would
    // look up the wrong record.
    QCOMPARE(form->miScriptMenu->Items(0).Tag, 0);
}

void TestScriptMenu::openScriptFolder()
{
    auto form = start();
    std::vector<std::string> opened;
    // Takes the place of the desktop's file manager, so no window opens and the requested folder
    // can be checked.
    FileManager::SetOpener([&opened](const std::string &folder) {
        opened.push_back(folder);
        return true;
    });
    TMenuItem *open = entry(*form, QStringLiteral("スクリプトのフォルダを開く(&O)"));
    QVERIFY(open);
    // Taken away meanwhile, the folder is made again before it is shown.
    QVERIFY(QDir(m_dir->filePath("Scripts")).removeRecursively());
    open->Click();
    QCOMPARE(opened, std::vector<std::string>{m_dir->filePath("Scripts").toStdString()});
    // The click put the folder back; the opener above only notes the path and creates nothing.
    QVERIFY(QFileInfo(m_dir->filePath("Scripts")).isDir());

    // No file manager: the person hears so.
    FileManager::SetOpener([](const std::string &) { return false; });
    BoxRecorder boxes;
    // The same entry is clicked again, now with an opener that reports failure, and the box has to
    // be there when the click returns.
    open->Click();
    // Reset before the checks, because a failing QCOMPARE returns at once and would leave the
    // opener in place for later tests.
    FileManager::SetOpener(nullptr);
    QCOMPARE(boxes.boxes.size(), 1u);
    QVERIFY(ToQString(boxes.boxes[0].text).contains("ファイルマネージャが見つかりません"));
}

QTEST_MAIN(TestScriptMenu)
#include "tst_scriptmenu.moc"
