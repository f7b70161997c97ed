// SPDX-License-Identifier: MIT
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Identity.h"
#include "platform/Text.h"
#include "talk/untTalk.h"
#include "tests/support/TestSupport.h"

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Runs a real TForm1 on a profile folder made anew for each test and checks the greeting, menus,
// idle lines, timer, balloons, exit and the handling of bad files. The folder's files are read
// while the form is constructed, so a test that needs others writes them first. The recorders
// collect from their own construction on: one made before the form catches the greeting, one made
// after it leaves the greeting out of the count. The Tiko section has two lines, so a test accepts
// either where one is drawn.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\nt2\r\n###ByeBye\r\nb1\r\n";
// A user who has started the program before: no first-start dialog.
const char *const settingsFile = "[tiko]\r\nBirth=5\r\n";

// Joins title and text so that one comparison covers both: a balloon titled "TIKO！" that says "h1"
// gives "TIKO！/h1".
QString text(const Balloon &balloon)
{
    return balloon.title + '/' + balloon.text;
}

// Puts Shift_JIS bytes into a test column as they are; going through a QString would decode them
// and lose the byte lengths the tests count.
QByteArray bytes(const std::string &sjis)
{
    return QByteArray::fromStdString(sjis);
}

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void startGreetsAndArmsTimer();
    void menusInOrder();
    void mouseButtons_data();
    void mouseButtons();
    void idleTicks();
    void editedAndBadFilesAreLogged();
    void armTimerBounds_data();
    void armTimerBounds();
    void balloonReplacesTalkBalloon();
    void versionBalloon();
    void exitSaysGoodbyeOnceAndEnds();
    void missingMessageFileEndsProgram_data();
    void missingMessageFileEndsProgram();
    void windowsMadeWhenFirstNeeded();
    void balloonsBounded_data();
    void balloonsBounded();
    void hugeLinesMakeBoundedBalloons();
    void messageFileNotShiftJis_data();
    void messageFileNotShiftJis();

private:
    // Replaced by init, which deletes the folder of the test before; the forms are locals of their
    // tests, so none still uses it by then.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QTest calls this before each test and each data row, so a row that removes or spoils a file
// leaves nothing behind for the next. A failed check here keeps the test from running.
void TestMainForm::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), settingsFile));
    // Has to come before a TForm1 is constructed, since the form looks for its files from this
    // folder on.
    Application::SetExeDir(m_dir->path().toStdString());
}

void TestMainForm::startGreetsAndArmsTimer()
{
    // Made before the form because the greeting is shown by the constructor.
    BalloonRecorder balloons;
    BoxRecorder boxes;
    TForm1 form(42);
    QVERIFY(form.Started());
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(text(balloons.shown[0]), QStringLiteral("TIKO！/h1"));
    QCOMPARE(balloons.shown[0].iconKind, 1);
    QVERIFY(form.Timer1.Active());
    QCOMPARE(form.Timer1.Id(), 1);
    // The settings file names no rate, so the default of 300000 ms holds: the interval is drawn
    // from half of it up to one less than the whole.
    QVERIFY(form.Timer1.Interval() >= 150000 && form.Timer1.Interval() <= 299999);
    QVERIFY(form.TrayIcon.Visible());
    QVERIFY(!form.TrayIcon2.Visible());
    QCOMPARE(ToQString(form.TrayIcon.Hint()), QStringLiteral("TIKO!ｷﾛﾙ"));
    QCOMPARE(ToQString(form.TrayIcon2.Hint()), QStringLiteral("TIKO!ｷﾛﾙ(ふぁみりー)"));
    QVERIFY(!form.isVisible());
    QCOMPARE(form.IdentityHash, MachineIdentityHash());
}

void TestMainForm::menusInOrder()
{
    TForm1 form(1);
    QStringList main;
    for (int i = 0; i < form.PopupMenu1.Count(); ++i)
        main << ToQString(form.PopupMenu1.Items(i).Caption());
    QCOMPARE(main, QStringList({"めにゅー(&M)", "ふぁみりー(&F)", "-", "設定(&S)", "バージョン情報(&I)", "終了(&X)"}));
    QStringList family;
    for (int i = 0; i < form.F1->Count(); ++i)
        family << ToQString(form.F1->Items(i).Caption());
    QCOMPARE(family, QStringList({"ふぁみりーと接続(&C)", "-", "ふぁみりーのコメントを聞く(&L)",
                                  "ふぁみりーに話しかける(&T)"}));
    // No family connection stands here, so the two entries that need one are off.
    QVERIFY(!form.miFam1->Enabled());
    QVERIFY(!form.miFam2->Enabled());
    QStringList talk;
    for (int i = 0; i < form.PopupMenu2.Count(); ++i)
        talk << ToQString(form.PopupMenu2.Items(i).Caption());
    QCOMPARE(talk, QStringList({"切断する(&D)", "-", "発言する(&S)"}));

    // Pictures 3, 2, 4, 0, 5 of the image list, in menu order; none on the family entries.
    const std::vector<std::pair<TMenuItem *, int>> pictures{
        {form.miScriptMenu, 3}, {form.F1, 2}, {form.miSetting, 4}, {form.N3, 0}, {form.Exit1, 5}};
    // Checked before the loop, which indexes the list up to 5; a failed QCOMPARE leaves the test
    // at once.
    QCOMPARE(form.ImageList1.size(), 6u);
    for (const auto &[item, index] : pictures) {
        QVERIFY(!item->Action()->icon().isNull());
        // Copies of a QIcon share its cache key, so equal keys mean the very picture of the list,
        // not one that looks alike.
        QCOMPARE(item->Action()->icon().cacheKey(), form.ImageList1[static_cast<std::size_t>(index)].cacheKey());
    }
    QVERIFY(form.miFam0->Action()->icon().isNull());
}

void TestMainForm::mouseButtons_data()
{
    // The reason travels as a plain int and is cast back where the signal is emitted.
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("speaks");
    QTest::newRow("left button") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("middle button") << int(QSystemTrayIcon::MiddleClick) << true;
    QTest::newRow("right button opens the menu only") << int(QSystemTrayIcon::Context) << false;
}

void TestMainForm::mouseButtons()
{
    QFETCH(int, reason);
    QFETCH(bool, speaks);
    TForm1 form(5);
    BalloonRecorder balloons;
    // Emitting Qt's own signal takes the place of a real click, so no system tray has to be there.
    emit form.TrayIcon.QtIcon()->activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    QCOMPARE(balloons.shown.size(), speaks ? 1u : 0u);
    if (speaks)
        QVERIFY(text(balloons.shown[0]) == "TIKO！/t1" || text(balloons.shown[0]) == "TIKO！/t2");
}

void TestMainForm::editedAndBadFilesAreLogged()
{
    // Saved by a UTF-8 editor: read right, with one line each in the log.
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), "[tiko]\r\nChihou=大阪\r\nDisplayName=きろる\r\n"));
    // Two entries that end in .tks but hold no script follow: a folder, and further down a link
    // whose target is never made. Of the three names just utf8.tks may reach the menu.
    QVERIFY(QDir(m_dir->path()).mkpath("Scripts/folder.tks"));
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/utf8.tks"), "@caption='ニュース(&N)'\r\n"));
    QVERIFY(QFile::link(m_dir->filePath("Scripts/nowhere"), m_dir->filePath("Scripts/dangling.tks")));
    // Made before the form, which logs the settings file and the left-out scripts while it starts.
    LogRecorder logs;
    TForm1 form(1);
    QVERIFY(form.Started());
    QCOMPARE(ToQString(form.Chihou), QStringLiteral("大阪"));
    QCOMPARE(ToQString(form.DisplayName), QStringLiteral("きろる"));
    QCOMPARE(form.ScriptFileList.size(), 1u);
    QCOMPARE(ToQString(form.miScriptMenu->Items(0).Caption()), QStringLiteral("ニュース(&N)"));

    const QString settings = m_dir->filePath("setting.ini");
    // The settings, which the next save rewrites, are a warning; a script read right all the
    // same is a note for --verbose.
    QCOMPARE(logs.Matching("saved as UTF-8"),
             QStringList({"kiroru.files: " + settings + " is saved as UTF-8, not Shift_JIS: its texts were converted, "
                                                        "and the next save writes it in Shift_JIS"}));
    const QStringList leftOut = logs.Matching("left out of the menu");
    QCOMPARE(leftOut.size(), 2);
    QVERIFY(leftOut.filter("dangling.tks").size() == 1 && leftOut.filter("folder.tks").size() == 1);
    // The note about a converted script is logged below the default level, so the rules are opened
    // and the scripts looked for again to bring it out.
    QLoggingCategory::setFilterRules(QStringLiteral("kiroru.*=true"));
    form.FindScripts();
    // The rules hold for the whole process; left open, they would add lines to the logs that later
    // tests count.
    QLoggingCategory::setFilterRules(QString());
    // The first match is the settings warning already compared above, so it is skipped.
    QCOMPARE(logs.Matching("saved as UTF-8").mid(1),
             QStringList({"kiroru.files: the script " + m_dir->filePath("Scripts/utf8.tks") +
                          " is saved as UTF-8, not Shift_JIS: it is converted each time it runs"}));
}

void TestMainForm::idleTicks()
{
    TForm1 form(9);
    BalloonRecorder balloons;

    // Without script files every draw says a Tiko line.
    for (int i = 0; i < 24; ++i)
        form.TimerTick();
    QCOMPARE(balloons.shown.size(), 24u);
    for (const Balloon &balloon : balloons.shown)
        QVERIFY(balloon.text == "t1" || balloon.text == "t2");

    // With script entries, 3 draws in 12 trigger one of them, and every tick re-arms.
    int clicks[2] = {0, 0};
    for (const char *name : {"Scripts/a.tks", "Scripts/b.tks"})
        QVERIFY(WriteFileBytes(m_dir->filePath(name), "@address=http://127.0.0.1/\r\n"));
    // The form looked for scripts when it was constructed, before these two existed. The list has
    // to be renewed first, then the menu made from it, and the handlers set last, on the new
    // entries.
    form.FindScripts();
    form.BuildScriptMenu();
    // Counts the choice in place of running the script, which would go to the address in the file.
    for (int i = 0; i < 2; ++i)
        form.miScriptMenu->Items(i).OnClick = [&clicks, i] { ++clicks[i]; };
    // Drops the 24 balloons from before, which would spoil the sum of scripts and balloons below.
    balloons.shown.clear();
    const int ticks = 2400;
    for (int i = 0; i < ticks; ++i) {
        // Stopped by hand, so that an active timer afterwards can only come from this tick.
        form.Timer1.Kill();
        form.TimerTick();
        QVERIFY(form.Timer1.Active());
    }
    const int scripts = clicks[0] + clicks[1];
    // Each tick does exactly one thing, a script or a balloon, so the two counts add up to the
    // ticks.
    QCOMPARE(scripts + static_cast<int>(balloons.shown.size()), ticks);
    // 3 in 12 of 2400 ticks is 600 on average with a standard deviation of about 21, so a margin
    // of 100 leaves room for chance yet fails on a changed share.
    QVERIFY2(scripts > 500 && scripts < 700, qPrintable(QString::number(scripts)));
    // An even draw gives each entry about 300; one that is favoured or never chosen shows here.
    QVERIFY(clicks[0] > 200 && clicks[1] > 200);
}

// The bounds are half the rate and the rate less one: 30000 gives 15000 to 29999. Rates of 0 and
// -5 are expected to behave like 2000, so that a hand-edited file cannot make the timer fire
// without pause.
void TestMainForm::armTimerBounds_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::newRow("default 300 s") << 300000 << 150000 << 299999;
    QTest::newRow("dialog minimum 30 s") << 30000 << 15000 << 29999;
    QTest::newRow("dialog maximum") << 32767000 << 16383500 << 32766999;
    QTest::newRow("hand-edited 0 is bounded") << 0 << 1000 << 1999;
    QTest::newRow("hand-edited negative is bounded") << -5 << 1000 << 1999;
}

void TestMainForm::armTimerBounds()
{
    QFETCH(int, rate);
    QFETCH(int, low);
    QFETCH(int, high);
    TForm1 form(11);
    form.Rate = rate;
    // Each starts at the opposite end of the range, so the draws pull them apart and their
    // distance is the spread seen.
    int seenLow = high, seenHigh = low;
    for (int i = 0; i < 2000; ++i) {
        form.ArmTimer(true);
        const int interval = form.Timer1.Interval();
        QVERIFY2(interval >= low && interval <= high, qPrintable(QString::number(interval)));
        seenLow = std::min(seenLow, interval);
        seenHigh = std::max(seenHigh, interval);
    }
    // For the 300 s row the range is 149999 wide, so the draws must spread over more than 74999;
    // an interval drawn once and kept would give 0.
    QVERIFY(seenHigh - seenLow > (high - low) / 2); // drawn anew at every arming

    // Arming takes both the setting and a true argument. The loop left the timer running, so this
    // call must also stop it, not merely decline to start it.
    form.BalloonEnable = false;
    form.ArmTimer(true);
    QVERIFY(!form.Timer1.Active());
    form.BalloonEnable = true;
    form.ArmTimer(false);
    QVERIFY(!form.Timer1.Active());
}

// One balloon shows at a time for the whole program: a new one hides the one before, whichever
// icon owns it.
void TestMainForm::balloonReplacesTalkBalloon()
{
    TForm1 form(3);
    BalloonRecorder balloons;
    form.TrayIcon2.BalloonTitle = "talk";
    form.TrayIcon2.BalloonText = "line";
    form.TrayIcon2.ShowBalloon();
    QVERIFY(Balloons::Instance().Showing());
    QCOMPARE(Balloons::Instance().Current().owner, &form.TrayIcon2);

    form.Say("Tiko");
    QCOMPARE(balloons.hidden.size(), 1u);
    QCOMPARE(balloons.hidden[0].owner, &form.TrayIcon2);
    QCOMPARE(Balloons::Instance().Current().owner, &form.TrayIcon);

    // The same icon owns the old and the new balloon here, and the old one is still reported as
    // hidden.
    form.ShowBalloon("t", "x", 3);
    QCOMPARE(balloons.hidden.size(), 2u);
    QCOMPARE(balloons.hidden[1].owner, &form.TrayIcon);
    QCOMPARE(balloons.shown.back().iconKind, 3);
}

void TestMainForm::versionBalloon()
{
    TForm1 form(1);
    BalloonRecorder balloons;
    form.N3->Click();
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].title, QStringLiteral("TIKO!ｷﾛﾙ"));
    // The text keeps its CR LF line ends as far as the balloon, so it is split on both characters.
    const QStringList lines = balloons.shown[0].text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("ver.0.5"));
    QCOMPARE(balloons.shown[0].iconKind, 1);
}

void TestMainForm::exitSaysGoodbyeOnceAndEnds()
{
    TForm1 form(8);
    BalloonRecorder balloons;
    QElapsedTimer elapsed;
    // Queued so that the clicks come once the event loop runs. The clock starts with the first
    // click, which keeps the loop's own start out of the time measured.
    QTimer::singleShot(0, [&] {
        elapsed.start();
        form.Exit1->Click();
        // The second click comes while the goodbye is still up and must neither say it again nor
        // add another balloon.
        form.Exit1->Click();
    });
    QVERIFY(LoopEnds(10000));
    // The program stays at least two seconds after the click, so that the goodbye can be read
    // before its icon goes.
    QVERIFY(elapsed.elapsed() >= 2000);
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(text(balloons.shown[0]), QStringLiteral("TIKO！/b1"));
    // A timer left running could put an idle line over the goodbye.
    QVERIFY(!form.Timer1.Active());
}

void TestMainForm::missingMessageFileEndsProgram_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("why"); // the log's line; "*" for the profile's folder
    // Without a Msg.txt of its own the profile reads the program's, which a test has not.
    const QString defaultMissing = "/share/kiroru/Msg.txt: no such file";
    QTest::newRow("missing") << "none" << QByteArray() << defaultMissing;
    // The kind tells an empty file from none at all, since the bytes are empty in both rows.
    QTest::newRow("empty") << "file" << QByteArray() << "*/Msg.txt: it holds no line";
    QTest::newRow("blank lines only") << "file" << QByteArray(" \r\n\t\r\n") << "*/Msg.txt: it holds no line";
    // A folder does not count as the profile's own message file, so the search goes on to the
    // program's default and ends with the same reason as when it is missing.
    QTest::newRow("a folder named Msg.txt") << "folder" << QByteArray() << defaultMissing;
}

void TestMainForm::missingMessageFileEndsProgram()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, file);
    QFETCH(QString, why);
    // init has written a good Msg.txt, which must go before a bad one or a folder can take its
    // place.
    QFile::remove(m_dir->filePath("Msg.txt"));
    if (kind == "file")
        QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), file.toStdString()));
    else if (kind == "folder")
        QVERIFY(QDir(m_dir->path()).mkdir("Msg.txt"));

    BalloonRecorder balloons;
    BoxRecorder boxes;
    LogRecorder logs;
    {
        // The inner scope destroys the form before the checks, so whatever its shutdown writes is
        // already on the disk when setting.ini is read.
        TForm1 form(1);
        QVERIFY(!form.Started());
        QVERIFY(!form.Timer1.Active());
        // Nobody asks for the end here: the failed start has to end the loop by itself.
        QVERIFY(LoopEnds(5000));
    }
    QVERIFY(balloons.shown.empty());
    QCOMPARE(boxes.boxes.size(), 1u);
    QCOMPARE(ToQString(boxes.boxes[0].caption), QStringLiteral("Tiko!ｷﾛﾙ"));
    QCOMPARE(ToQString(boxes.boxes[0].text), QStringLiteral("メッセージファイルを読み込めません。\r\nMsg.txt"));
    QCOMPARE(boxes.boxes[0].icon, MessageBox::Icon::Error);
    // The log says which file and why.
    QCOMPARE(logs.lines.size(), 1);
    QVERIFY2(logs.lines[0].startsWith("kiroru.files: cannot read the message file ") &&
                 logs.lines[0].endsWith(QString(why).replace("*", m_dir->path())),
             qPrintable(logs.lines[0]));
    // The settings were never loaded, so the shutdown leaves the file alone.
    QCOMPARE(ReadFileBytes(m_dir->filePath("setting.ini")), std::string(settingsFile));
}

// The limits are 4096 bytes for the text and 256 for the title, counted in Shift_JIS with the mark
// included. The mark takes 2 bytes, so a text of 4097 keeps 4094 and ends at exactly 4096.
void TestMainForm::balloonsBounded_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shownTitle");
    QTest::addColumn<QByteArray>("shownText");
    const QByteArray mark = bytes(sj("…"));
    QTest::newRow("4 KiB of text whole") << QByteArray("t") << QByteArray(4096, 'a') << QByteArray("t") << QByteArray(4096, 'a');
    QTest::newRow("a byte more cut, marked") << QByteArray("t") << QByteArray(4097, 'a') << QByteArray("t")
                                             << QByteArray(4094, 'a') + mark;
    // The leading "a" puts the two-byte characters at odd offsets. 1 + 2 × 2046 + 2 for the mark
    // is 4095; one more character would make 4097, so the cut stops a byte short of the limit and
    // splits none.
    QTest::newRow("cut between characters, not inside one")
        << QByteArray("t") << "a" + bytes(sj("あ")).repeated(3000) << QByteArray("t") << "a" + bytes(sj("あ")).repeated(2046) + mark;
    QTest::newRow("title of 256 bytes whole") << QByteArray(256, 'T') << QByteArray("x") << QByteArray(256, 'T') << QByteArray("x");
    // 200 characters are 400 bytes; 127 of them and the mark are 254 + 2, just the 256 allowed.
    QTest::newRow("longer title cut") << bytes(sj("題")).repeated(200) << QByteArray("x") << bytes(sj("題")).repeated(127) + mark
                                      << QByteArray("x");
}

void TestMainForm::balloonsBounded()
{
    // Every balloon of the program (a script's result, the family's messages, the update
    // notice) comes through ShowBalloon: a page or a peer cannot put megabytes on the desktop.
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shownTitle);
    QFETCH(QByteArray, shownText);
    TForm1 form(1);
    BalloonRecorder balloons;
    form.ShowBalloon(title.toStdString(), text.toStdString(), 1);
    QCOMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].title, ToQString(shownTitle.toStdString()));
    QCOMPARE(balloons.shown[0].text, ToQString(shownText.toStdString()));
}

// Follows the same limit along two real ways in, the greeting read from the file and a message
// from the family, instead of calling ShowBalloon directly.
void TestMainForm::hugeLinesMakeBoundedBalloons()
{
    // A greeting of 10 MiB in the message file, and a family message of 1 MiB.
    const std::string huge(10 << 20, 'h');
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), "###Hello\r\n" + huge + "\r\n###Tiko\r\nt1\r\n"));
    BalloonRecorder balloons;
    TForm1 form(1);
    QCOMPARE(balloons.shown.size(), 1u);
    // One byte for each "h", so 4094 of them stay beside the two-byte mark.
    QCOMPARE(balloons.shown[0].text, QString(4094, 'h') + "…");
    // Handed straight to the dispatcher, so no family connection is needed.
    form.DispatchFamilyMessage("#MESSAGE#", std::string(1 << 20, 'm'));
    QCOMPARE(balloons.shown.size(), 2u);
    QCOMPARE(text(balloons.shown[1]), "FAMILY!/" + QString(4094, 'm') + "…");
}

// A null greeting means that the shown text is not compared, since such bytes have no agreed
// reading; the balloon itself must still come.
void TestMainForm::messageFileNotShiftJis_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("greeting");
    QTest::addColumn<bool>("logged");
    QTest::newRow("Shift_JIS") << bytes(sj("###Hello\r\nこんにちは\r\n")) << "こんにちは" << false;
    // A single odd byte is let pass without a log line, unlike the row of nothing but unreadable
    // bytes below.
    QTest::newRow("a stray byte") << QByteArray("###Hello\r\nh\xa0\r\n") << QString() << false;
    // The length is given because a plain literal would end at its first NUL: 10 + 4 + 5 + 9 + 3
    // bytes make 31. Both greeting lines before the cut read "h1", so the result is the same
    // whichever is drawn.
    QTest::newRow("NUL bytes: the text ends at the first")
        << QByteArray("###Hello\r\nh1\r\nh1\0\r\n###Tiko\r\nt\r\n", 31) << "h1" << true;
    QTest::newRow("bytes that are no text") << QByteArray("###Hello\r\n\xff\xfe\xfd\xff\x80\r\n") << QString() << true;
}

void TestMainForm::messageFileNotShiftJis()
{
    // Still read as it always was, with one line that says which file is not what it should be.
    QFETCH(QByteArray, file);
    QFETCH(QString, greeting);
    QFETCH(bool, logged);
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), file.toStdString()));
    LogRecorder log;
    BalloonRecorder balloons;
    TForm1 form(1);
    QVERIFY(form.Started());
    QCOMPARE(balloons.shown.size(), 1u);
    // Tells the null QString of the rows without an expected text from an empty one, which would
    // be compared.
    if (!greeting.isNull())
        QCOMPARE(balloons.shown[0].text, greeting);
    // Narrowed to lines that name the message file, so that other log lines do not change the
    // count.
    const QStringList lines = log.lines.filter(QStringLiteral("Msg.txt"));
    QCOMPARE(lines.size(), logged ? 1 : 0);
    if (logged)
        QVERIFY2(lines[0].startsWith("kiroru.files: ") && lines[0].contains(m_dir->filePath("Msg.txt")) &&
                     lines[0].contains("Shift_JIS"),
                 qPrintable(lines[0]));
}

// Building the windows late must not be noticed: each is absent at first and there as soon as it
// is asked for. Code that uses frmTalk or the talk icon's Qt object has to expect null until then.
void TestMainForm::windowsMadeWhenFirstNeeded()
{
    TForm1 form(1);
    // Nothing of the talk window, the settings dialog or the hidden talk icon at start.
    QVERIFY(!form.frmTalk);
    // The settings dialog is the main form itself, so its missing button shows that its controls
    // are not made yet.
    QVERIFY(!form.findChild<QPushButton *>("Button1"));
    QVERIFY(!form.TrayIcon2.QtIcon());

    // Called directly, since no connection stands here.
    form.miFam2Click(); // the entry itself is on only while connected
    QVERIFY(form.frmTalk);
    QVERIFY(form.frmTalk->isVisible());
    QStringList faces;
    const auto *cbFace = form.frmTalk->findChild<QComboBox *>("cbFace");
    QVERIFY(cbFace);
    for (int i = 0; i < cbFace->count(); ++i)
        faces << cbFace->itemText(i);
    // The faces are the lines of the Tiko section in file order, after an entry for none.
    QCOMPARE(faces, QStringList({QStringLiteral("[なし]"), "t1", "t2"}));

    // Showing the form is what makes its controls; the same lookup found nothing above.
    form.show();
    QVERIFY(form.findChild<QPushButton *>("Button1"));
    form.TrayIcon2.SetVisible(true);
    QVERIFY(form.TrayIcon2.QtIcon());
}

// The form, its menus and its tray icons are widgets' business, so these tests need a full
// QApplication.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
