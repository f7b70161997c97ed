// SPDX-License-Identifier: MIT
// The settings dialog: the main form shown from the menu or at first start.
#include "app/Autostart.h"
#include "app/FileReplace.h"
#include "app/IniProfile.h"
#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/Text.h"
#include "script/untLearn.h"
#include "talk/untTalk.h"
#include "web/HostPort.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// One line in each section, so the greeting can be compared with exactly "h1".
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

// Finds a control by object name and type together, so a renamed control or one of another class
// ends the run with its name instead of handing a null pointer to the test.
template <typename T>
T *control(TForm1 &form, const char *name)
{
    T *widget = form.findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

/// Types text as key presses, so the edit's limit applies as it does to the user.
void type(QLineEdit *edit, const QString &text)
{
    // A character outside the basic plane is two UTF-16 units and has to arrive in one key event.
    // For "a😀b", of size 4, the events carry units 0, 1 to 2, and 3; the extra step at the end of
    // the loop body skips the second half of the pair.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype width = text[i].isHighSurrogate() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, text.mid(i, width), Qt::NoModifier);
        i += width - 1;
    }
}

void retype(QLineEdit *edit, const QString &text)
{
    // The old text goes by a Delete key on the selection, as a user would clear it. With an empty
    // new text nothing is typed afterwards and the field stays empty.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    type(edit, text);
}

QString stored(const QString &settingsPath, const char *key)
{
    // Reads the file itself and not the form, so it shows what was really written. The default
    // "<missing>" tells an absent key from one stored with an empty value, a difference
    // familyFields() and okStores() depend on.
    return ToQString(ReadProfileString(QFile::encodeName(settingsPath).toStdString(), "tiko", key, "<missing>"));
}

/// This profile's log-on entry in the test's autostart folder.
QString autostartEntry(const QString &profile)
{
    // The variable is read at the time of the call. A test that changes XDG_CONFIG_HOME must take
    // the path before it does so.
    return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/autostart/" +
           QString::fromStdString(AutostartEntryName(QFile::encodeName(profile).toStdString())) + ".desktop";
}

} // namespace

// A test prepares a profile in m_dir, makes a TForm1 on it and works its controls. Whether
// setting.ini exists decides the mode: without it the form opens by itself as the first-start
// dialog, with it the form stays hidden until shown. Destroying the form saves the settings, which
// is why several tests keep it in an inner block and read the file after that block.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void formLooksAsDesigned();
    void firstStartShowsDefaults();
    void firstStartEnd_data();
    void firstStartEnd();
    void okStores_data();
    void okStores();
    void rateFieldRefuses_data();
    void rateFieldRefuses();
    void fileEditTaken_data();
    void fileEditTaken();
    void fileEditKeptBySaves_data();
    void fileEditKeptBySaves();
    void rewritesManyTimesASecondAreBounded();
    void typingLimits_data();
    void typingLimits();
    void longTextsFromTheFileStayWhole();
    void balloonBoxStartsAndStopsTimer();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void startWithTheSession();
    void autostartOfTwoProfiles();
    void writeFailure_data();
    void writeFailure();
    void firstStartSaveCutOff_data();
    void firstStartSaveCutOff();
    void menuDialogIsModalAndComesToFront();
    void familyHost_data();
    void familyHost();
    void familyFields_data();
    void familyFields();
    void certificateChosenFromAFile();
    void settingsComeBackUnchanged_data();
    void settingsComeBackUnchanged();
    void shutdownSavesSettings();
    void anotherStart_data();
    void anotherStart();
    void profileNamed_data();
    void profileNamed();

private:
    QString settingsPath() const { return m_dir->filePath("setting.ini"); }
    // Replaces the whole file, so a key that is not in the given lines is truly absent afterwards.
    // The section header is added here; callers pass just the lines below it.
    void writeSettings(const std::string &lines)
    {
        QVERIFY(WriteFileBytes(settingsPath(), "[tiko]\r\n" + lines));
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    // Collects the message boxes of a test, so that a test can check both the text of a box and
    // that none came up.
    std::unique_ptr<BoxRecorder> m_boxes;
};

void TestSettingsDialog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    // Makes the temporary folder the default profile. It has to be set before a TForm1 is made,
    // since the form finds its Msg.txt and setting.ini there.
    Application::SetExeDir(m_dir->path().toStdString());
    // Log-on entries go below the temporary folder, so ticking the start box in a test does not
    // touch the autostart folder of the person running it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
    m_boxes = std::make_unique<BoxRecorder>();
}

void TestSettingsDialog::cleanup()
{
    m_boxes.reset();
    // No --dir profile's name stays for the next test.
    Application::Command command = Application::Command::Run;
    std::string error;
    // Arguments that hold nothing but the program name bring back the default profile after
    // profileNamed() has chosen another.
    QVERIFY(Application::ParseArguments({"kiroru"}, command, error));
}

void TestSettingsDialog::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<QString>("caption");

    // The object name doubles as the row name. Bounds are x, y, width and height relative to the
    // parent: cbBirth at 88, 24 in GroupBox1, which is at 56, 8, lies at 144, 32 in the form. An
    // empty caption means that layout() does not check one.
    const auto row = [](const char *name, const char *parent, QRect bounds, const char *caption = "") {
        QTest::newRow(name) << name << parent << bounds << QString::fromUtf8(caption);
    };
    row("Image1", "TForm1", {8, 16, 41, 33});
    row("GroupBox1", "TForm1", {56, 8, 193, 57}, "占い設定");
    row("Label1", "GroupBox1", {40, 24, 41, 17}, "生まれ：");
    row("cbBirth", "GroupBox1", {88, 24, 57, 20});
    row("GroupBox2", "TForm1", {256, 8, 193, 57}, "天気予報設定");
    row("Label2", "GroupBox2", {40, 24, 41, 17}, "地区：");
    row("cbChihou", "GroupBox2", {88, 24, 73, 20});
    row("GroupBox3", "TForm1", {56, 72, 393, 81}, "ｷﾛﾙふぁみりー設定");
    row("Label4", "GroupBox3", {8, 24, 73, 17}, "公開ネーム：");
    row("edtDispName", "GroupBox3", {88, 24, 121, 20});
    row("Label5", "GroupBox3", {8, 48, 73, 17}, "コメント：");
    row("edtComment", "GroupBox3", {88, 48, 297, 20});
    row("cbBalloon", "TForm1", {56, 160, 141, 17}, "バルーン表示間隔(秒)：");
    row("edtRate", "TForm1", {200, 160, 65, 20});
    // The arrows touch the edit: 200 + 65 gives 265. The range label follows after a gap of four
    // pixels, 265 + 15 + 4 = 284.
    row("UpDown1", "TForm1", {265, 160, 15, 20});
    row("lblRateRange", "TForm1", {284, 160, 121, 20}, "30〜32767 秒");
    row("cbShellStart", "TForm1", {56, 184, 217, 17}, "毎回ログイン時に起動する");
    // The family server's fields come after the others; the line and the buttons keep to
    // the bottom edge below them.
    row("GroupBox4", "TForm1", {56, 208, 393, 104}, "ふぁみりーのサーバー");
    row("Label6", "GroupBox4", {8, 24, 73, 17}, "サーバー：");
    row("edtFamilyHost", "GroupBox4", {88, 24, 297, 20});
    row("Label7", "GroupBox4", {8, 48, 73, 17}, "証明書：");
    row("edtFamilyCert", "GroupBox4", {88, 48, 217, 20});
    row("btnFamilyCert", "GroupBox4", {309, 47, 76, 22}, "参照(&R)...");
    row("cbTalkRelayOnly", "GroupBox4", {88, 76, 297, 17}, "会話はサーバーの中継だけで行う");
    // GroupBox4 ends at 208 + 104 = 312, the line starts at 319, and its lower edge, 319 + 9 =
    // 328, is the top of Button2. A taller group box means moving this line, both buttons and the
    // form's height together.
    row("Bevel1", "TForm1", {0, 319, 449, 9});
    row("Button2", "TForm1", {8, 328, 81, 21}, "キャンセル");
    row("Button1", "TForm1", {368, 327, 81, 22}, "OK");
}

void TestSettingsDialog::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, bounds);
    QFETCH(QString, caption);
    writeSettings("");
    TForm1 form(1);
    // Child widgets report themselves as visible only once their window is shown, so the check of
    // isVisible() below needs this.
    form.show();
    auto *widget = control<QWidget>(form, name.toLatin1().constData());
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), bounds);
    QVERIFY(widget->isVisible());
    // A group box keeps its caption in the property "title", the labels, check boxes and buttons
    // in "text".
    if (!caption.isEmpty())
        QCOMPARE(widget->property(qobject_cast<QGroupBox *>(widget) ? "title" : "text").toString(), caption);
}

void TestSettingsDialog::formLooksAsDesigned()
{
    writeSettings("");
    TForm1 form(1);
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("TIKO!ｷﾛﾙ 設定"));
    QCOMPARE(form.size(), QSize(456, 352));
    // Equal smallest and largest sizes are what keeps the window from being resized.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(!control<QLabel>(form, "Image1")->pixmap().isNull());

    QCOMPARE(form.font().pixelSize(), 12);
    // QFontInfo tells the font really found on the machine, not the one asked for, hence several
    // accepted families. A machine without one of these Japanese fonts fails here, and the message
    // names the font it used instead.
    const QString family = QFontInfo(form.font()).family();
    QVERIFY2(family == "ＭＳ Ｐゴシック" || family.contains("CJK JP") || family == "IPAPGothic", qPrintable(family));

    const auto items = [&](const char *name) {
        auto *box = control<QComboBox>(form, name);
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    };
    QCOMPARE(items("cbBirth"), QStringList({"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月",
                                            "11月", "12月"}));
    QCOMPARE(items("cbChihou"), QStringList({"札幌", "仙台", "東京", "新潟", "名古屋", "大阪", "神戸", "松江",
                                             "広島", "高松", "福岡", "那覇"}));
    QVERIFY(!control<QComboBox>(form, "cbBirth")->isEditable());
    QVERIFY(!control<QComboBox>(form, "cbChihou")->isEditable());

    for (const char *name : {"Label2", "Label4", "Label5", "Label6", "Label7"})
        QVERIFY2(control<QLabel>(form, name)->alignment() & Qt::AlignRight, name);
    QVERIFY(!(control<QLabel>(form, "Label1")->alignment() & Qt::AlignRight));

    auto *spin = control<QSpinBox>(form, "UpDown1");
    QCOMPARE(spin->minimum(), 30);
    QCOMPARE(spin->maximum(), 32767);
    QCOMPARE(spin->singleStep(), 1);
    QVERIFY(!spin->wrapping());
    QVERIFY(control<QPushButton>(form, "Button1")->isDefault());
    QVERIFY(!control<QPushButton>(form, "Button2")->isDefault());

    QStringList order;
    QWidget *widget = control<QWidget>(form, "Button1");
    // The focus chain is a ring, so the walk starts at Button1 and stops on coming back to it. The
    // test comes after the step because the start is also the end. Widgets that Tab does not
    // reach, such as labels, are left out.
    do {
        // The spin box's own inner edit is part of UpDown1.
        if ((widget->focusPolicy() & Qt::TabFocus) && !widget->objectName().startsWith("qt_"))
            order << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != control<QWidget>(form, "Button1"));
    QCOMPARE(order, QStringList({"Button1", "Button2", "cbBirth", "cbChihou", "edtDispName", "edtComment",
                                 "cbBalloon", "edtRate", "UpDown1", "cbShellStart", "edtFamilyHost", "edtFamilyCert",
                                 "btnFamilyCert", "cbTalkRelayOnly"}));
    QCOMPARE(form.focusWidget() ? form.focusWidget()->objectName() : QString(), "Button1");
}

void TestSettingsDialog::firstStartShowsDefaults()
{
    // Made before the form, so that a greeting shown from within the constructor would be caught
    // too.
    BalloonRecorder balloons;
    TForm1 form(1);

    // The greeting waits for the dialog, and so does the idle timer.
    QVERIFY(balloons.shown.empty());
    QVERIFY(!form.Timer1.Active());
    QVERIFY(form.isVisible());
    QVERIFY(!form.isModal());
    QCOMPARE(control<QComboBox>(form, "cbBirth")->currentText(), QStringLiteral("1月"));
    QCOMPARE(control<QComboBox>(form, "cbChihou")->currentText(), QStringLiteral("東京"));
    QCOMPARE(control<QLineEdit>(form, "edtRate")->text(), QStringLiteral("300"));
    QCOMPARE(control<QSpinBox>(form, "UpDown1")->value(), 300);
    QVERIFY(control<QCheckBox>(form, "cbBalloon")->isChecked());
    QVERIFY(!control<QCheckBox>(form, "cbShellStart")->isChecked());
    QCOMPARE(control<QLineEdit>(form, "edtDispName")->text(), QString());
    QCOMPARE(control<QLineEdit>(form, "edtComment")->text(), QString());
    // Showing the dialog must not create the file. If it did, a program killed at this point would
    // not ask again at its next start.
    QVERIFY(!QFile::exists(settingsPath()));
    QVERIFY(m_boxes->boxes.empty());
}

void TestSettingsDialog::firstStartEnd_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("stays");
    QTest::newRow("OK: the mascot stays") << "OK" << true;
    QTest::newRow("Enter: the mascot stays") << "Enter" << true;
    QTest::newRow("Cancel ends the program") << "Cancel" << false;
    QTest::newRow("the close box ends the program") << "close" << false;
    QTest::newRow("Escape ends the program") << "Escape" << false;
}

void TestSettingsDialog::firstStartEnd()
{
    QFETCH(QString, how);
    QFETCH(bool, stays);
    {
        BalloonRecorder balloons;
        bool dialogBehindHello = false;
        // Looks at the windows at the very moment a balloon is shown. A check after the click
        // could not tell whether the dialog was still on screen behind the greeting.
        const auto watch = connect(&Balloons::Instance(), &Balloons::shown, this, [&](const Balloon &) {
            for (QWidget *widget : QApplication::topLevelWidgets())
                dialogBehindHello |= widget->objectName() == "TForm1" && widget->isVisible();
        });
        TForm1 form(1);
        QVERIFY(form.isVisible());
        // Index 6 is the seventh month. The change is made for each way of closing, so the ways
        // that store nothing have something to lose.
        control<QComboBox>(form, "cbBirth")->setCurrentIndex(6);
        if (how == "OK")
            QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
        else if (how == "Enter")
            QTest::keyClick(&form, Qt::Key_Return);
        else if (how == "Cancel")
            QTest::mouseClick(control<QPushButton>(form, "Button2"), Qt::LeftButton);
        else if (how == "close")
            QVERIFY(form.close());
        else
            QTest::keyClick(&form, Qt::Key_Escape);
        disconnect(watch);
        QVERIFY(!form.isVisible());
        // OK stores the settings and greets once the dialog is gone; the others store nothing.
        QCOMPARE(stored(settingsPath(), "Birth"), stays ? QStringLiteral("7") : QStringLiteral("<missing>"));
        QStringList shown;
        for (const Balloon &balloon : balloons.shown)
            shown << balloon.title + '|' + balloon.text;
        QCOMPARE(shown, stays ? QStringList{"TIKO！|h1"} : QStringList());
        QVERIFY(!dialogBehindHello);
        QCOMPARE(form.Timer1.Active(), stays);
        // The two waits differ because they prove different things: 300 ms without an end is
        // enough to see the mascot staying, while a real end gets up to 5 seconds on a slow
        // machine.
        QCOMPARE(LoopEnds(stays ? 300 : 5000), !stays);
        if (stays) {
            // From now on it is the dialog of the menu: closing it leaves the mascot running.
            form.show();
            // The same button that ended the program at the first start now merely closes the
            // dialog. The form has to change its role once the first OK has succeeded.
            QTest::mouseClick(control<QPushButton>(form, "Button2"), Qt::LeftButton);
            QVERIFY(!LoopEnds(300));
        }
    }
    // The shutdown saves the fields, which only OK changed.
    QCOMPARE(stored(settingsPath(), "Birth"), stays ? QStringLiteral("7") : QStringLiteral("1"));
}

void TestSettingsDialog::okStores_data()
{
    // In these rows QString() is null and means that the field is not touched, which differs from
    // typing an empty text. The seconds shown are the stored milliseconds divided by 1000.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown"); // month|region|seconds as the dialog shows them
    QTest::addColumn<QString>("rate");  // typed into edtRate; null leaves it
    QTest::addColumn<QString>("name");  // typed into edtDispName; null leaves it
    QTest::addColumn<QString>("stores"); // Birth|Chihou|Rate|DisplayName as written

    QTest::newRow("Rate 300000 shows 300, 45 stores 45000")
        << QByteArray("Rate=300000") << "1月|東京|300" << "45" << QString() << "1|東京|45000|";
    // A month outside 1 to 12 selects nothing in the list, and OK then writes 0 and not the 13
    // that was read.
    QTest::newRow("Birth 13 shows no month and stores 0")
        << QByteArray("Birth=13") << "|東京|300" << QString() << QString() << "0|東京|300000|";
    // The region differs from the month here: a name that is not in the list leaves the box blank,
    // but OK keeps the stored text instead of emptying it.
    QTest::newRow("unknown region shows none and is kept")
        << QByteArray::fromStdString("Chihou=" + sj("京都")) << "1月||300" << QString() << QString()
        << "1|京都|300000|";
    // A leading $ marks a hexadecimal number: $7530 is 30000, shown as 30 seconds and written back
    // in decimal.
    QTest::newRow("stored choices shown")
        << QByteArray::fromStdString("Birth=12\r\nChihou=" + sj("那覇") + "\r\nRate=$7530") << "12月|那覇|30"
        << QString() << QString() << "12|那覇|30000|";
    QTest::newRow("blanks around the name are trimmed")
        << QByteArray() << "1月|東京|300" << QString() << " \tきろる  " << "1|東京|300000|きろる";
    // In Shift_JIS the full-width blank is a two-byte character and neither a space nor a tab, so
    // trimming leaves it in place.
    QTest::newRow("a full-width blank is no blank byte")
        << QByteArray() << "1月|東京|300" << QString() << "　きろる" << "1|東京|300000|　きろる";
    // The typed text ends in the letter O, not a zero. The letter is refused, which leaves "6";
    // that is below 30, so the value stays at the 60 seconds it had before.
    QTest::newRow("rate that is not a number keeps the last valid position")
        << QByteArray("Rate=60000") << "1月|東京|60" << "6O" << QString() << "1|東京|60000|";
    // Both "2" and "29" are below 30 while being typed, so neither replaces the 60.
    QTest::newRow("rate below the range keeps the last valid position")
        << QByteArray("Rate=60000") << "1月|東京|60" << "29" << QString() << "1|東京|60000|";
    // 32767 seconds are 32767000 ms. The member and the file hold milliseconds, so the type used
    // for them must reach well beyond 16 bits.
    QTest::newRow("largest rate") << QByteArray() << "1月|東京|300" << "32767" << QString()
                                  << "1|東京|32767000|";
    // 3276 is accepted; the last 8 would make 32768, one above the limit, and is refused. What is
    // stored is therefore 3276 seconds.
    QTest::newRow("one past the largest keeps the last valid number typed")
        << QByteArray() << "1月|東京|300" << "32768" << QString() << "1|東京|3276000|";
    // 5000 ms would be 5 seconds. The value is raised to 30 when shown, and OK then writes 30000
    // although nobody typed anything.
    QTest::newRow("a stored Rate below the range shows and stores the smallest")
        << QByteArray("Rate=5000") << "1月|東京|30" << QString() << QString() << "1|東京|30000|";
}

void TestSettingsDialog::okStores()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    QFETCH(QString, rate);
    QFETCH(QString, name);
    QFETCH(QString, stores);
    writeSettings(file.toStdString() + "\r\n");
    TForm1 form(1);
    int familySends = 0;
    // Counts the calls by which the form passes name and comment on to the family. One OK must
    // make exactly one call, also in the rows where neither was changed.
    form.SendFamilySettings = [&] { ++familySends; };
    form.show();

    // Taken before anything is typed, since this part checks how the file's values are shown.
    const QStringList shownNow{control<QComboBox>(form, "cbBirth")->currentText(),
                               control<QComboBox>(form, "cbChihou")->currentText(),
                               control<QLineEdit>(form, "edtRate")->text()};
    QCOMPARE(shownNow.join('|'), shown);
    if (!rate.isNull())
        retype(control<QLineEdit>(form, "edtRate"), rate);
    if (!name.isNull())
        retype(control<QLineEdit>(form, "edtDispName"), name);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);

    QVERIFY(!form.isVisible());
    const QStringList written{stored(settingsPath(), "Birth"), stored(settingsPath(), "Chihou"),
                              stored(settingsPath(), "Rate"), stored(settingsPath(), "DisplayName")};
    QCOMPARE(written.join('|'), stores);
    // The members must match the file after OK. The timer and the save at shutdown work from the
    // members, so a difference would show up later as an old value coming back.
    const QStringList fields{QString::number(form.Birth), ToQString(form.Chihou), QString::number(form.Rate),
                             ToQString(form.DisplayName)};
    QCOMPARE(fields.join('|'), stores);
    QCOMPARE(familySends, 1);
    QVERIFY(m_boxes->boxes.empty());
}

void TestSettingsDialog::rateFieldRefuses_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");  // as typed
    QTest::addColumn<QString>("left");   // once the field is left
    QTest::addColumn<QString>("rate"); // stored after OK
    QTest::newRow("a number of the range") << "45" << "45" << "45" << "45000";
    // A single 5 may be the start of 50, so it has to stay while the field has the focus. On
    // leaving the field the text goes back to 90, the position from the stored Rate=90000.
    QTest::newRow("5 is shown while more may come, then the position") << "5" << "5" << "90" << "90000";
    // The zero is dropped as it is typed and the next digits are still taken, which gives 45 and
    // not an empty field.
    QTest::newRow("a leading zero is refused") << "045" << "45" << "45" << "45000";
    QTest::newRow("letters are refused") << "4a5" << "45" << "45" << "45000";
    // After 3276 the 8 would give 32768 and the 9 would give 32769. Both are above 32767, so both
    // are refused and 3276 remains.
    QTest::newRow("a digit past the highest is refused") << "327689" << "3276" << "3276" << "3276000";
    // 10000 is within the range; the last zero would make 100000 and is refused.
    QTest::newRow("six digits stop at five") << "100000" << "10000" << "10000" << "10000000";
}

void TestSettingsDialog::rateFieldRefuses()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, left);
    QFETCH(QString, rate);
    writeSettings("Rate=90000\r\n");
    TForm1 form(1);
    form.show();
    form.activateWindow();
    // Focus moves between fields only in an active window. Without this wait the edit might not
    // get its focus-out event, and the text would not be put right on leaving.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto *edit = control<QLineEdit>(form, "edtRate");
    edit->setFocus();
    retype(edit, typed);
    QCOMPARE(edit->text(), shown);
    control<QWidget>(form, "cbShellStart")->setFocus();
    QCOMPARE(edit->text(), left);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QCOMPARE(stored(settingsPath(), "Rate"), rate);
}

void TestSettingsDialog::fileEditTaken_data()
{
    // Each edit is measured against the file written first by the test, Rate=90000 and
    // DisplayName=kiro. The family is told once if name or comment differ from that, and not at
    // all for a change of Rate or of the balloon box.
    QTest::addColumn<QByteArray>("edit"); // the [tiko] lines written while the mascot runs
    QTest::addColumn<QString>("fields");  // Rate|BalloonEnable|DisplayName|Comment afterwards
    QTest::addColumn<int>("sends");       // name and comment sent to the family
    QTest::addColumn<bool>("timer");
    QTest::newRow("Rate: the timer takes it at once")
        << QByteArray("Rate=8000\r\nDisplayName=kiro\r\n") << "8000|1|kiro|" << 0 << true;
    QTest::newRow("the balloon box turned off stops the timer")
        << QByteArray("Rate=90000\r\nBalloonEnable=0\r\nDisplayName=kiro\r\n") << "90000|0|kiro|" << 0 << false;
    QTest::newRow("name and comment go to the family")
        << QByteArray("Rate=90000\r\nDisplayName=kiroru\r\nComment=hi\r\n") << "90000|1|kiroru|hi" << 1 << true;
    // Rate is missing from this edit, so it goes back to the default of 300000 and does not stay
    // at the 90000 read before.
    QTest::newRow("a key taken out is its default") << QByteArray("DisplayName=kiro\r\n") << "300000|1|kiro|" << 0
                                                    << true;
    // The bytes in this row are UTF-8, unlike those made with sj(). The name must come out as the
    // same three characters, not as the garbled text a plain Shift_JIS reading would give.
    QTest::newRow("saved as UTF-8 by an editor")
        << QByteArray("Rate=90000\r\nDisplayName=きろる\r\n") << "90000|1|きろる|" << 1 << true;
}

void TestSettingsDialog::fileEditTaken()
{
    QFETCH(QByteArray, edit);
    QFETCH(QString, fields);
    QFETCH(int, sends);
    QFETCH(bool, timer);
    writeSettings("Rate=90000\r\nDisplayName=kiro\r\n");
    TForm1 form(1);
    int familySends = 0;
    form.SendFamilySettings = [&] { ++familySends; };
    QVERIFY(form.Timer1.Active());
    // The interval lies between half of Rate and Rate, so 90000 gives at least 45000. The row with
    // Rate=8000 must end below 8000, which a timer still set from the old value cannot do.
    QVERIFY(form.Timer1.Interval() >= 45000);
    // Made after the form, so the greeting at the start is not counted among the balloons a file
    // edit must not cause.
    BalloonRecorder balloons;
    writeSettings(edit.toStdString());
    const auto shown = [&] {
        return QString::number(form.Rate) + '|' + (form.BalloonEnable ? "1" : "0") + '|' + ToQString(form.DisplayName) +
               '|' + ToQString(form.Comment);
    };
    QTRY_COMPARE_WITH_TIMEOUT(shown(), fields, 5000);
    QCOMPARE(familySends, sends);
    QCOMPARE(form.Timer1.Active(), timer);
    if (timer)
        QVERIFY(form.Timer1.Interval() < form.Rate);
    QVERIFY(m_boxes->boxes.empty());
    QVERIFY(balloons.shown.empty());
}

void TestSettingsDialog::fileEditKeptBySaves_data()
{
    // The three cases differ in when the form learns of the edit: while its event loop runs, not
    // before it is destroyed, or while the dialog is showing values read earlier.
    QTest::addColumn<QString>("when");
    QTest::newRow("taken by the watch, then the exit") << "watched";
    QTest::newRow("not seen yet at the exit") << "unseen";
    QTest::newRow("OK of a dialog open since before the edit") << "dialog";
}

void TestSettingsDialog::fileEditKeptBySaves()
{
    // A person edits Rate by hand while the mascot runs; the program changes its own values
    // meanwhile (the family's FamilyAuto, the dialog's month). Both end up in the file.
    QFETCH(QString, when);
    writeSettings("Rate=90000\r\nBirth=4\r\n");
    {
        TForm1 form(1);
        if (when == "dialog")
            form.show();
        writeSettings("Rate=8000\r\nBirth=4\r\n");
        // Waiting runs the event loop, which lets the form notice the file. In the "unseen" case
        // nothing runs it between the edit and the end of the block, so the form still holds 90000
        // when it saves.
        if (when != "unseen")
            QTRY_COMPARE_WITH_TIMEOUT(form.Rate, 8000, 5000);
        // Changed in memory alone, so the save has a value of its own to write next to the one
        // edited by hand. Writing back the whole old state would lose the edit; skipping the save
        // would lose this.
        form.FamilyAuto = true;
        if (when == "dialog") {
            control<QComboBox>(form, "cbBirth")->setCurrentIndex(6);
            QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
            // The rate was not touched in this dialog, so OK must leave the edited 8000 alone and
            // not write back the 90000 the dialog was opened with.
            QCOMPARE(stored(settingsPath(), "Rate"), QStringLiteral("8000"));
            QCOMPARE(form.Rate, 8000);
        }
    }
    QCOMPARE(stored(settingsPath(), "Rate"), QStringLiteral("8000"));
    QCOMPARE(stored(settingsPath(), "FamilyAuto"), QStringLiteral("1"));
    QCOMPARE(stored(settingsPath(), "Birth"), when == "dialog" ? QStringLiteral("7") : QStringLiteral("4"));
}

void TestSettingsDialog::rewritesManyTimesASecondAreBounded()
{
    // A program rewriting setting.ini without pause: the mascot reads it again a few times
    // at most, tells the family a few times at most, shows nothing, and ends with the last.
    writeSettings("Comment=c0\r\n");
    TForm1 form(1);
    int familySends = 0;
    form.SendFamilySettings = [&] { ++familySends; };
    BalloonRecorder balloons;
    QElapsedTimer elapsed;
    elapsed.start();
    int rewrites = 0;
    while (elapsed.elapsed() < 1500) {
        writeSettings("Comment=c" + std::to_string(++rewrites) + "\r\n");
        // Runs the event loop between two writes, so the form gets the chance to react to each of
        // them. With a plain sleep the changes would be noticed together at the end and the limit
        // below would prove nothing.
        QTest::qWait(5);
    }
    // With at least 5 ms a round, 1.5 seconds allow about 300 rewrites at most. Fewer than 51
    // would be too few to set against the limit of 8 sends.
    QVERIFY(rewrites > 50);
    QTRY_COMPARE_WITH_TIMEOUT(ToQString(form.Comment), "c" + QString::number(rewrites), 5000);
    // Without gathering the changes there would be about one send for each comment read, that is
    // dozens. The last comment must arrive all the same, as the line above checks.
    QVERIFY2(familySends <= 8, qPrintable(QString::number(familySends)));
    QVERIFY(balloons.shown.empty());
    QVERIFY(m_boxes->boxes.empty());
}

void TestSettingsDialog::typingLimits_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("paste");
    QTest::addColumn<QString>("kept");

    const QString twelve = QString("あ").repeated(12);
    // The limit counts Shift_JIS bytes, not characters: twelve characters of two bytes fill the 24
    // bytes of the name.
    QTest::newRow("twelve full-width characters fit in the name") << "edtDispName" << twelve << false << twelve;
    QTest::newRow("a thirteenth does not") << "edtDispName" << twelve + "い" << false << twelve;
    QTest::newRow("24 ASCII bytes fit, the 25th does not")
        << "edtDispName" << QString(25, 'a') << false << QString(24, 'a');
    // 23 bytes are taken, so the two-byte character would end at 25 and is refused. The b after it
    // needs one byte and still fits, so a refused character does not close the field.
    QTest::newRow("a full-width character does not fit in the last byte")
        << "edtDispName" << QString(23, 'a') + "あb" << false << QString(23, 'a') + "b";
    QTest::newRow("half-width katakana take one byte each")
        << "edtDispName" << QString("ｱ").repeated(25) << false << QString("ｱ").repeated(24);
    QTest::newRow("a character Shift_JIS lacks shows as its two-byte stand-in")
        << "edtDispName" << QString("😀").repeated(13) << false << QString("〓").repeated(12);
    QTest::newRow("shown as stored in the middle of the text")
        << "edtComment" << QString("a😀b♣c") << false << QString("a〓b〓c");
    // The replacement can be longer than what was typed: one © becomes three characters. The limit
    // has to be applied to the text after this change.
    QTest::newRow("a lookalike where Shift_JIS has one")
        << "edtComment" << QString("©¥1") << false << QString("(C)￥1");
    QTest::newRow("a pasted text shows as stored")
        << "edtComment" << QString("あ😀い") << true << QString("あ〓い");
    // Fifteen characters would be 30 bytes. The paste keeps its first twelve, 24 bytes, and is not
    // refused as a whole.
    QTest::newRow("a paste is cut to what fits")
        << "edtDispName" << "あいうえおかきくけこさしすせそ" << true << "あいうえおかきくけこさし";
    QTest::newRow("the comment takes 126 bytes")
        << "edtComment" << QString("あ").repeated(64) << false << QString("あ").repeated(63);
    QTest::newRow("126 ASCII bytes in the comment")
        << "edtComment" << QString(127, 'x') << false << QString(126, 'x');
}

void TestSettingsDialog::typingLimits()
{
    QFETCH(QString, edit);
    QFETCH(QString, typed);
    QFETCH(bool, paste);
    QFETCH(QString, kept);
    writeSettings("");
    TForm1 form(1);
    form.show();
    auto *line = control<QLineEdit>(form, edit.toLatin1().constData());
    line->setFocus();
    // insert() brings the text in at one go, as a paste does, while type() sends one key event per
    // character. The field must deal with both, because a refused key and a shortened paste end
    // differently.
    if (paste)
        line->insert(typed);
    else
        type(line, typed);
    QCOMPARE(line->text(), kept);
}

void TestSettingsDialog::longTextsFromTheFileStayWhole()
{
    // Longer than the 24 bytes the field accepts from typing. The limit must hold back new input
    // and not shorten what the file already contains.
    const std::string longName = sj("かきくけこさしすせそたちつてと"); // 30 bytes
    writeSettings("DisplayName=" + longName + "\r\n");
    TForm1 form(1);
    form.show();
    auto *name = control<QLineEdit>(form, "edtDispName");
    QCOMPARE(FromQString(name->text()), longName);
    name->setFocus();
    name->end(false);
    type(name, "x");
    QCOMPARE(FromQString(name->text()), longName); // it may not grow
    // Removing the last character leaves 14, which is 28 bytes and still above the limit. The
    // deletion must be accepted even so, and OK must store those 28 bytes uncut.
    QTest::keyClick(name, Qt::Key_Backspace);
    QCOMPARE(name->text(), QStringLiteral("かきくけこさしすせそたちつて"));
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QCOMPARE(stored(settingsPath(), "DisplayName"), QStringLiteral("かきくけこさしすせそたちつて"));
}

void TestSettingsDialog::balloonBoxStartsAndStopsTimer()
{
    writeSettings("Rate=60000\r\n");
    TForm1 form(3);
    QVERIFY(form.Timer1.Active());
    form.show();
    control<QCheckBox>(form, "cbBalloon")->setChecked(false);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QVERIFY(!form.Timer1.Active());
    QCOMPARE(stored(settingsPath(), "BalloonEnable"), QStringLiteral("0"));

    form.show();
    QVERIFY(!control<QCheckBox>(form, "cbBalloon")->isChecked());
    control<QCheckBox>(form, "cbBalloon")->setChecked(true);
    retype(control<QLineEdit>(form, "edtRate"), "40");
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QVERIFY(form.Timer1.Active());
    // 40 seconds give an interval from 20000 to 39999 ms, that is from half of Rate up to just
    // below it. The exact value varies within that range, so the test checks its bounds.
    QVERIFY(form.Timer1.Interval() >= 20000 && form.Timer1.Interval() <= 39999);
    QCOMPARE(stored(settingsPath(), "BalloonEnable"), QStringLiteral("1"));
}

void TestSettingsDialog::cancelChangesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("close box") << "close";
    QTest::newRow("Escape") << "Escape";
}

void TestSettingsDialog::cancelChangesNothing()
{
    QFETCH(QString, how);
    writeSettings("Birth=4\r\nChihou=" + sj("大阪") + "\r\nRate=90000\r\nDisplayName=" + sj("きろる") + "\r\n");
    // Kept byte for byte, since a rewrite with the same values in another order or layout would
    // count as a change too.
    const std::string before = ReadFileBytes(settingsPath());
    TForm1 form(5);
    int familySends = 0;
    form.SendFamilySettings = [&] { ++familySends; };
    // Compared again after the cancel. Setting the timer anew from the same Rate could pick
    // another value in its range, so an equal interval speaks for a timer left alone.
    const int interval = form.Timer1.Interval();
    form.show();
    control<QComboBox>(form, "cbBirth")->setCurrentIndex(0);
    control<QComboBox>(form, "cbChihou")->setCurrentIndex(0);
    retype(control<QLineEdit>(form, "edtRate"), "45");
    retype(control<QLineEdit>(form, "edtDispName"), "other");
    control<QCheckBox>(form, "cbBalloon")->setChecked(false);
    control<QCheckBox>(form, "cbShellStart")->setChecked(true);

    if (how == "Cancel")
        QTest::mouseClick(control<QPushButton>(form, "Button2"), Qt::LeftButton);
    else if (how == "close")
        QVERIFY(form.close());
    else
        QTest::keyClick(&form, Qt::Key_Escape);

    QVERIFY(!form.isVisible());
    QCOMPARE(ReadFileBytes(settingsPath()), before);
    QCOMPARE(form.Birth, 4);
    QCOMPARE(form.Rate, 90000);
    QCOMPARE(form.DisplayName, sj("きろる"));
    QVERIFY(form.BalloonEnable);
    QVERIFY(!form.ShellStart);
    QVERIFY(form.Timer1.Active());
    QCOMPARE(form.Timer1.Interval(), interval);
    // An autostart folder that was not even made counts as empty here as well.
    QVERIFY(QDir(m_dir->filePath("config/autostart")).isEmpty());
    QCOMPARE(familySends, 0);

    // Shown again, the dialog forgets the cancelled edits.
    form.show();
    QCOMPARE(control<QComboBox>(form, "cbBirth")->currentText(), QStringLiteral("4月"));
    QCOMPARE(control<QComboBox>(form, "cbChihou")->currentText(), QStringLiteral("大阪"));
    QCOMPARE(control<QLineEdit>(form, "edtRate")->text(), QStringLiteral("90"));
    QCOMPARE(control<QLineEdit>(form, "edtDispName")->text(), QStringLiteral("きろる"));
    QVERIFY(control<QCheckBox>(form, "cbBalloon")->isChecked());
    QVERIFY(!control<QCheckBox>(form, "cbShellStart")->isChecked());
    form.hide();
    // A dialog that is not the first-start one does not end the program.
    QVERIFY(!LoopEnds(200));
}

void TestSettingsDialog::startWithTheSession()
{
    writeSettings("");
    // Taken while XDG_CONFIG_HOME still points to the folder set by init(); further down the
    // variable is changed.
    const QString entry = autostartEntry(m_dir->path());
    TForm1 form(1);
    form.show();
    control<QCheckBox>(form, "cbShellStart")->setChecked(true);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QVERIFY(QFile::exists(entry));
    // The profile's folder goes with it, so the log-on start is the same profile.
    const std::string exec = "Exec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString() +
                             "\" \"--dir\" \"" + QFile::encodeName(m_dir->path()).toStdString() + "\"\n";
    QVERIFY2(ReadFileBytes(entry).find(exec) != std::string::npos, ReadFileBytes(entry).c_str());
    QCOMPARE(stored(settingsPath(), "ShellStart"), QStringLiteral("1"));

    form.show();
    QVERIFY(control<QCheckBox>(form, "cbShellStart")->isChecked());
    control<QCheckBox>(form, "cbShellStart")->setChecked(false);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(stored(settingsPath(), "ShellStart"), QStringLiteral("0"));

    // An autostart folder that cannot be made is only logged; the settings are still saved.
    QVERIFY(WriteFileBytes(m_dir->filePath("not-a-folder"), "x"));
    // A plain file stands where the configuration folder should be, so no autostart folder can be
    // made below it. This fails for root as well, which taking away permissions would not.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("not-a-folder")));
    form.show();
    control<QCheckBox>(form, "cbShellStart")->setChecked(true);
    // The test also fails if this warning does not come. The eight hexadecimal digits are the part
    // of the entry's name that differs from profile to profile.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^cannot write the log-on entry .*/not-a-folder/autostart/"
                                                          "Tiko!Kiroru-[0-9a-f]{8}\\.desktop: .+"));
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(stored(settingsPath(), "ShellStart"), QStringLiteral("1"));
    QVERIFY(m_boxes->boxes.empty());
}

void TestSettingsDialog::autostartOfTwoProfiles()
{
    // Two profiles, each ticked in its own dialog: two entries, each starting its own folder,
    // and each box shows its own profile's entry.
    const QString one = m_dir->filePath("one");
    const QString two = m_dir->filePath("two");
    for (const QString &profile : {one, two}) {
        QVERIFY(QDir().mkpath(profile));
        QVERIFY(WriteFileBytes(profile + "/Msg.txt", messageFile));
        QVERIFY(WriteFileBytes(profile + "/setting.ini", "[tiko]\r\n"));
    }
    // Opens the dialog of one profile, sets the box and presses OK. It returns what the box showed
    // before the change, which is how the checks below see whether the entry was found. The form
    // is gone when the call returns, so the next one starts from the files.
    const auto tick = [](const QString &profile, bool checked) {
        Application::SetExeDir(QFile::encodeName(profile).toStdString());
        TForm1 form(1);
        form.show();
        const bool shown = control<QCheckBox>(form, "cbShellStart")->isChecked();
        control<QCheckBox>(form, "cbShellStart")->setChecked(checked);
        QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
        return shown;
    };
    QVERIFY(!tick(one, true));
    QVERIFY(!tick(two, true));
    QVERIFY(QFile::exists(autostartEntry(one)));
    QVERIFY(QFile::exists(autostartEntry(two)));
    QVERIFY(ReadFileBytes(autostartEntry(one)).find("\"--dir\" \"" + QFile::encodeName(one).toStdString() + "\"") !=
            std::string::npos);
    QVERIFY(ReadFileBytes(autostartEntry(two)).find("\"--dir\" \"" + QFile::encodeName(two).toStdString() + "\"") !=
            std::string::npos);
    // Profile two was ticked in between, and this box still shows its own entry.
    QVERIFY(tick(one, true));

    // The box follows the entry, not what setting.ini says: an entry removed by hand shows
    // unticked although ShellStart is still stored as 1.
    QVERIFY(QFile::remove(autostartEntry(two)));
    QCOMPARE(stored(two + "/setting.ini", "ShellStart"), QStringLiteral("1"));
    // Shown unticked because the entry is gone, although the file says 1. Unticking it once more
    // must leave the entry of profile one in place, as the next line checks.
    QVERIFY(!tick(two, false));
    QVERIFY(QFile::exists(autostartEntry(one)));
}

void TestSettingsDialog::writeFailure_data()
{
    QTest::addColumn<bool>("firstStart");
    // The two kinds of failure take different ways: a number is returned through the replace seam
    // at the Write step, while 0 lets the real system refuse to put a file where a folder is.
    QTest::addColumn<int>("error"); // made by the disk; 0 for a folder in the file's place
    QTest::addColumn<QString>("why");
    // A folder in the file's place cannot be written, even by root: the system says why.
    const QString folder = QString::fromLocal8Bit(std::strerror(EISDIR));
    QTest::newRow("dialog from the menu closes") << false << 0 << folder;
    QTest::newRow("first-start dialog stays open") << true << 0 << folder;
    // A full disk and a used-up quota get the same text, and so do a missing permission and a
    // read-only file system. Other errors show the system's own words.
    QTest::newRow("full disk") << false << ENOSPC << "ディスクがいっぱいです";
    QTest::newRow("quota") << true << EDQUOT << "ディスクがいっぱいです";
    QTest::newRow("no permission") << false << EACCES << "書き込みが許可されていません";
    QTest::newRow("read-only file system") << false << EROFS << "書き込みが許可されていません";
    QTest::newRow("another error") << false << EIO << QString::fromLocal8Bit(std::strerror(EIO));
}

void TestSettingsDialog::writeFailure()
{
    QFETCH(bool, firstStart);
    QFETCH(int, error);
    QFETCH(QString, why);
    if (!firstStart)
        writeSettings("");
    TForm1 form(1);
    int familySends = 0;
    form.SendFamilySettings = [&] { ++familySends; };
    QCOMPARE(form.isVisible(), firstStart);
    if (!firstStart)
        form.show();
    if (error == 0) {
        QFile::remove(settingsPath());
        QVERIFY(QDir().mkpath(settingsPath()));
    }
    // The function is asked at each step of a file replacement; a value other than 0 makes that
    // step fail with this error. Steps other than Write go on normally.
    SetReplaceSeam([&](ReplaceStep step) { return step == ReplaceStep::Write ? error : 0; });
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    // Taken off right after the click, since the function refers to variables of this test and
    // must not outlive them.
    SetReplaceSeam(nullptr);

    QCOMPARE(m_boxes->boxes.size(), 1u);
    QCOMPARE(ToQString(m_boxes->boxes[0].caption), QStringLiteral("TIKO!キロル"));
    QCOMPARE(ToQString(m_boxes->boxes[0].text), settingsPath() + QStringLiteral(" に書き込めません\r\n") + why);
    QCOMPARE(m_boxes->boxes[0].icon, MessageBox::Icon::Error);
    QCOMPARE(familySends, 0);
    // After a failed save the first-start dialog stays, as there are no stored settings to go on
    // with, while the dialog from the menu closes. In neither case does the program end.
    QCOMPARE(form.isVisible(), firstStart);
    QVERIFY(!LoopEnds(200));
}

void TestSettingsDialog::firstStartSaveCutOff_data()
{
    // The rename is the dividing line. Before it setting.ini does not exist, after it the file is
    // complete, so a kill at SyncFolder counts as saved.
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("saved");
    QTest::newRow("killed creating the temporary file") << int(ReplaceStep::CreateTemporary) << false;
    QTest::newRow("killed writing it") << int(ReplaceStep::Write) << false;
    QTest::newRow("killed flushing it") << int(ReplaceStep::SyncFile) << false;
    QTest::newRow("killed before the rename") << int(ReplaceStep::Rename) << false;
    QTest::newRow("killed after the rename") << int(ReplaceStep::SyncFolder) << true;
}

void TestSettingsDialog::firstStartSaveCutOff()
{
    // The first start's OK is cut off by a kill at one of its steps: the next start finds
    // no settings file and asks again, or finds the whole of what was typed.
    QFETCH(int, step);
    QFETCH(bool, saved);
    {
        TForm1 form(1);
        QVERIFY(form.isVisible());
        control<QComboBox>(form, "cbBirth")->setCurrentIndex(6);
        control<QLineEdit>(form, "edtDispName")->setText(QStringLiteral("きろる"));
        // From the kill on, nothing more of this program runs: no save at its end either.
        bool killed = false;
        // Once the chosen step is reached, killed stays true and later steps are stopped too. This
        // covers the save made when the form is destroyed at the end of the block, which a killed
        // program would not get to do.
        SetReplaceSeam([&](ReplaceStep at) {
            killed = killed || static_cast<int>(at) == step;
            return killed ? StopReplace : 0;
        });
        QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
        QVERIFY(killed);
        m_boxes->boxes.clear();
    }
    SetReplaceSeam(nullptr);
    AgeFiles(m_dir->path()); // the next start comes more than a minute later

    TForm1 next(1);
    QCOMPARE(next.isVisible(), !saved);
    QCOMPARE(next.Birth, saved ? 7 : 1);
    QCOMPARE(ToQString(next.DisplayName), saved ? QStringLiteral("きろる") : QString());
    const QStringList expected = saved ? QStringList{"Msg.txt", "setting.ini"} : QStringList{"Msg.txt"};
    // Hidden files are listed as well, so a temporary file left by the cut-off save would show up.
    // The next start has to have cleared it away, and it does not write a setting.ini of its own
    // just by asking again.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), expected);
    next.hide();
}

void TestSettingsDialog::menuDialogIsModalAndComesToFront()
{
    writeSettings("");
    TForm1 form(1);
    bool checked = false;
    // Click() below does not return while the modal dialog is open. The timer set beforehand fires
    // inside the dialog's own event loop and does the checks from there.
    QTimer::singleShot(0, &form, [&] {
        QVERIFY(form.isVisible());
        QVERIFY(form.isModal());
        // A second "設定(&S)" while it is open returns at once, leaving the one dialog.
        form.miSetting->Click();
        QVERIFY(form.isVisible());
        checked = true;
        // Closing the dialog is what lets the outer Click() return; without it the test would
        // hang.
        QTest::mouseClick(control<QPushButton>(form, "Button2"), Qt::LeftButton);
    });
    form.miSetting->Click();
    // Proves that the timer's function ran to its end. Otherwise a dialog that did not open at all
    // would pass unnoticed.
    QVERIFY(checked);
    QVERIFY(!form.isVisible());
    QVERIFY(!LoopEnds(200));

    // At first start the dialog is already the main window.
    QFile::remove(settingsPath());
    TForm1 first(1);
    QVERIFY(first.isVisible());
    // With the first-start dialog already on screen, the menu item must not turn it into a modal
    // one.
    first.miSetting->Click();
    QVERIFY(first.isVisible());
    QVERIFY(!first.isModal());
}

void TestSettingsDialog::familyHost_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("warning"); // the balloon after the greeting, if any
    // The server used when the file names none or names one that cannot be used; 4194 is the port
    // without TLS.
    const QString fallback = QStringLiteral(KIRORU_FAMILY_HOST) + ":4194";
    // Builds the warning balloon as title, text and icon kind, joined by "|". It names the value
    // as found, the reason, and the server used in its place.
    const auto warning = [&](const char *value, const char *why) {
        return QStringLiteral("FAMILY!|setting.ini の FamilyHost「%1」は使えません: %2。\r\nふぁみりーには %3 で接続します。|2")
            .arg(QString::fromUtf8(value), QString::fromUtf8(why), fallback);
    };
    QTest::newRow("local=1") << QByteArray("local=1") << "localhost:4194" << QString();
    QTest::newRow("local=0") << QByteArray("local=0") << fallback << QString();
    QTest::newRow("no key") << QByteArray() << fallback << QString();
    QTest::newRow("not a number") << QByteArray("local=yes") << fallback << QString();
    QTest::newRow("host and port") << QByteArray("FamilyHost=192.168.1.20:4195") << "192.168.1.20:4195" << QString();
    // The brackets belong to the notation in the file and are not part of the host, so the host is
    // fd00::2 and the port 4195. The text compared here is simply both joined by a colon.
    QTest::newRow("IPv6 and port") << QByteArray("FamilyHost=[fd00::2]:4195") << "fd00::2:4195" << QString();
    // The address is dropped without a warning, because local=1 is a valid choice and not an error
    // in FamilyHost.
    QTest::newRow("local=1 wins") << QByteArray("local=1\r\nFamilyHost=kazoku.lan") << "localhost:4194" << QString();
    QTest::newRow("blank") << QByteArray("FamilyHost=kazoku lan") << fallback << warning("kazoku lan", "空白が入っています");
    // The byte 2 is written in the balloon as the four visible characters \x02, so the person can
    // see what is wrong with the value.
    QTest::newRow("control byte shown escaped")
        << QByteArray("FamilyHost=kazo\x02ku") << fallback << warning("kazo\\x02ku", "制御文字が入っています");
    QTest::newRow("port out of range") << QByteArray("FamilyHost=kazoku.lan:70000") << fallback
                                       << warning("kazoku.lan:70000", "ポート番号は「:」の後に 1 から 65535 の数で書きます");
    QTest::newRow("no host") << QByteArray("FamilyHost=:4195") << fallback << warning(":4195", "ホスト名がありません");
    QTest::newRow("bracket") << QByteArray("FamilyHost=[::1") << fallback << warning("[::1", "「]」がありません");
    QTest::newRow("name in brackets") << QByteArray("FamilyHost=[kazoku]") << fallback
                                      << warning("[kazoku]", "[ ] の中に書けるのは IPv6 アドレスだけです");
    QTest::newRow("IPv6 bare") << QByteArray("FamilyHost=::1") << fallback << warning("::1", "IPv6 アドレスは [ ] で囲みます");
}

void TestSettingsDialog::familyHost()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, server);
    QFETCH(QString, warning);
    writeSettings(file.toStdString() + "\r\n");
    // Has to exist before the form, as both the greeting and the warning come while the form is
    // being made. The comparison also fixes their order, greeting first.
    BalloonRecorder balloons;
    TForm1 form(1);
    QCOMPARE(QString::fromStdString(form.FamilyServer.host) + ':' + QString::number(form.FamilyServer.port), server);
    QStringList expected{QStringLiteral("TIKO！|h1|1")};
    if (!warning.isEmpty())
        expected << warning;
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        shown << balloon.title + '|' + balloon.text + '|' + QString::number(balloon.iconKind);
    QCOMPARE(shown, expected);
}

void TestSettingsDialog::familyFields_data()
{
    QTest::addColumn<QString>("host"); // typed into edtFamilyHost
    QTest::addColumn<QString>("cert"); // typed into edtFamilyCert; %1 the profile folder
    QTest::addColumn<QString>("outcome"); // FamilyHost|FamilyCert|TalkRelayOnly as stored, or the box's text
    // An empty text marks a row that must be refused; the outcome is then the text of the message
    // box instead of the stored values.
    QTest::addColumn<QString>("server"); // where the family link goes then

    // Empty fields leave their keys out of the file altogether, so the entry stays <missing> and
    // is not stored as an empty value.
    QTest::newRow("empty: the default server") << "" << "" << "<missing>|<missing>|1" << "localhost:4194 plain";
    QTest::newRow("host and port") << "kazoku.lan:4200" << "" << "kazoku.lan:4200|<missing>|1" << "kazoku.lan:4200 plain";
    // Without a port, TLS uses 4195 and a plain connection 4194. The blanks are gone from the
    // stored value, and the dialog shows it without them when it opens again.
    QTest::newRow("TLS without a port, blanks around")
        << "  tls://kazoku.lan " << "" << "tls://kazoku.lan|<missing>|1" << "kazoku.lan:4195 tls";
    // The name of the certificate is stored as typed. Being relative, it is looked up in the
    // folder of setting.ini.
    QTest::newRow("TLS with the family's certificate beside setting.ini")
        << "tls://[fd00::2]:5000" << "kazoku.pem" << "tls://[fd00::2]:5000|kazoku.pem|1" << "fd00::2:5000 tls";
    QTest::newRow("a host with a blank")
        << "kazoku lan" << "" << "ふぁみりーのサーバー「kazoku lan」は使えません: 空白が入っています。" << "";
    QTest::newRow("a port out of range") << "kazoku.lan:70000" << ""
                                         << "ふぁみりーのサーバー「kazoku.lan:70000」は使えません: ポート番号は「:」の後に 1 から "
                                            "65535 の数で書きます。"
                                         << "";
    QTest::newRow("another scheme")
        << "https://kazoku.lan" << "" << "ふぁみりーのサーバー「https://kazoku.lan」は使えません: 「://」の前に書けるのは tls だけです。"
        << "";
    QTest::newRow("a certificate that is not there")
        << "tls://kazoku.lan" << "gone.pem" << "証明書のファイル %1/gone.pem を読めません (No such file or directory)。" << "";
    QTest::newRow("a certificate file that holds none")
        << "tls://kazoku.lan" << "Msg.txt" << "証明書のファイル %1/Msg.txt に PEM の証明書がありません。" << "";
}

void TestSettingsDialog::familyFields()
{
    QFETCH(QString, host);
    QFETCH(QString, cert);
    QFETCH(QString, outcome);
    QFETCH(QString, server);
    // A self-signed certificate of the family's own, beside setting.ini.
    QProcess openssl;
    // The key and the certificate are written to the profile folder, where the relative name
    // kazoku.pem is looked for.
    openssl.setWorkingDirectory(m_dir->path());
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", "kazoku.key", "-out", "kazoku.pem", "-days", "2", "-subj", "/CN=kazoku.lan"});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    writeSettings("DisplayName=" + sj("きろる") + "\r\n");
    const std::string before = ReadFileBytes(settingsPath());
    TForm1 form(1);
    form.show();
    retype(control<QLineEdit>(form, "edtFamilyHost"), host);
    retype(control<QLineEdit>(form, "edtFamilyCert"), cert.arg(m_dir->path()));
    control<QCheckBox>(form, "cbTalkRelayOnly")->setChecked(true);
    QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    if (server.isEmpty()) {
        // Named at OK; the dialog stays for the person to mend it, and nothing is stored.
        QCOMPARE(m_boxes->boxes.size(), 1u);
        QCOMPARE(ToQString(m_boxes->boxes.front().text), outcome.arg(m_dir->path()));
        QCOMPARE(ToQString(m_boxes->boxes.front().caption), QStringLiteral("TIKO!ｷﾛﾙ"));
        QVERIFY(form.isVisible());
        QCOMPARE(ReadFileBytes(settingsPath()), before);
        // The box was ticked on the screen, yet the member is unchanged: the fields are checked
        // before a single value is taken over, so a refused OK does not leave half of the new
        // settings in use.
        QVERIFY(!form.TalkRelayOnly);
        return;
    }
    QVERIFY(m_boxes->boxes.empty());
    QVERIFY(!form.isVisible());
    QCOMPARE(stored(settingsPath(), "FamilyHost") + '|' + stored(settingsPath(), "FamilyCert") + '|' +
                 stored(settingsPath(), "TalkRelayOnly"),
             outcome);
    // Authority() puts brackets round an IPv6 host; they are taken out so that the rows can give
    // such a host without them.
    QCOMPARE(ToQString(Authority(form.FamilyServer.host, form.FamilyServer.port)).remove('[').remove(']') +
                 (form.FamilyServer.tls ? " tls" : " plain"),
             server);
    QVERIFY(form.TalkRelayOnly);
    // The dialog shows what was stored when it comes again.
    form.show();
    QCOMPARE(control<QLineEdit>(form, "edtFamilyHost")->text(), host.trimmed());
    QVERIFY(control<QCheckBox>(form, "cbTalkRelayOnly")->isChecked());
}

void TestSettingsDialog::certificateChosenFromAFile()
{
    writeSettings("");
    TForm1 form(1);
    form.show();
    const QString chosen = m_dir->filePath("Msg.txt");
    // The file dialog blocks the click below until it is closed, so the choice is made by a timer
    // that fires inside its event loop.
    QTimer::singleShot(0, &form, [&] {
        auto *dialog = form.findChild<QFileDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        dialog->selectFile(chosen);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(control<QPushButton>(form, "btnFamilyCert"), Qt::LeftButton);
    // Msg.txt holds no certificate and is entered all the same. Choosing a file just fills the
    // field; what the file contains is checked at OK, as familyFields() shows.
    QCOMPARE(control<QLineEdit>(form, "edtFamilyCert")->text(), chosen);
}

void TestSettingsDialog::settingsComeBackUnchanged_data()
{
    QTest::addColumn<QByteArray>("file");
    // The keys stand in the order in which the program writes them to a file that lacks them. Keys
    // already there keep their places, so the comparison of whole files below holds.
    const std::string written = "[tiko]\r\nBalloonEnable=1\r\nBirth=4\r\nChihou=" + sj("那覇") +
                                "\r\nRate=60000\r\nShellStart=0\r\nDisplayName=" + sj("きろる") +
                                "\r\nComment=" + sj("よろしく") + "\r\nFamilyAuto=0\r\n";
    QTest::newRow("as the program writes it") << QByteArray::fromStdString(written);
    QTest::newRow("with local=1 added by hand") << QByteArray::fromStdString(written + "local=1\r\n");
    QTest::newRow("with a FamilyHost") << QByteArray::fromStdString(written + "FamilyHost=kazoku.lan:4195\r\n");
    // The first eight characters are "[tiko]" and its line end. They are cut off because this row
    // writes the header itself, with the FamilyHost line directly after it. The unusable value
    // must survive the save, so that the person can still correct it.
    QTest::newRow("with a FamilyHost that cannot be used")
        << QByteArray::fromStdString("[tiko]\r\nFamilyHost=a b\r\n" + written.substr(8));
}

void TestSettingsDialog::settingsComeBackUnchanged()
{
    QFETCH(QByteArray, file);
    QVERIFY(WriteFileBytes(settingsPath(), file.toStdString()));
    {
        TForm1 form(1);
        // The file is compared after the block, because the save under test is the one made when
        // the form is destroyed.
        QVERIFY(form.Started());
    }
    QCOMPARE(QByteArray::fromStdString(ReadFileBytes(settingsPath())), file);
}

void TestSettingsDialog::shutdownSavesSettings()
{
    // The comment, the other section and the key added by hand must come through untouched.
    // Birth=x3 is read as 3 and rewritten on its own line, while the keys that are missing are
    // added after the last line of [tiko].
    const std::string before = "; mine\r\n[other]\r\nx=1\r\n[tiko]\r\nlocal=1\r\nBirth=x3\r\n";
    QVERIFY(WriteFileBytes(settingsPath(), before));
    {
        TForm1 form(1);
        // Set in the member without a dialog, so its arrival in the file shows that the save at
        // the end takes the members.
        form.Comment = sj("またね");
    }
    QCOMPARE(ReadFileBytes(settingsPath()),
             "; mine\r\n[other]\r\nx=1\r\n[tiko]\r\nlocal=1\r\nBirth=3\r\nBalloonEnable=1\r\nChihou=" + sj("東京") +
                 "\r\nRate=300000\r\nShellStart=0\r\nDisplayName=\r\nComment=" + sj("またね") + "\r\nFamilyAuto=0\r\n");
}

void TestSettingsDialog::anotherStart_data()
{
    QTest::addColumn<bool>("firstStart");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("greeting"); // the balloon it brings, if any
    QTest::addColumn<bool>("modal");       // the dialog it opens is modal
    QTest::newRow("a plain start greets") << false << "start" << "h1" << false;
    QTest::newRow("--settings opens the dialog") << false << "settings" << "" << true;
    QTest::newRow("--settings at the first start: the dialog already open") << true << "settings" << "" << false;
    QTest::newRow("a request it does not know greets") << false << "xyz" << "h1" << false;
}

void TestSettingsDialog::anotherStart()
{
    QFETCH(bool, firstStart);
    QFETCH(QString, request);
    QFETCH(QString, greeting);
    QFETCH(bool, modal);
    if (!firstStart)
        writeSettings("");
    TForm1 form(1);
    // Made after the form, so the greeting of the normal start is not mixed with those that the
    // requests bring.
    BalloonRecorder balloons;
    bool dialog = false;
    bool dialogModal = false;
    // For "settings" the call below stays inside a modal dialog, so this function runs from that
    // dialog's event loop. For a greeting it runs during the wait of 300 ms. In both cases it
    // notes the state first and then sends the same request a second time.
    QTimer::singleShot(100, &form, [&] {
        dialog = form.isVisible();
        dialogModal = form.isModal();
        // One dialog, however often it is asked for.
        form.AnotherStart(request.toStdString());
        QTest::qWait(50);
        // OK closes the dialog, and with a modal one this is what lets the first AnotherStart()
        // return.
        if (form.isVisible())
            QTest::mouseClick(control<QPushButton>(form, "Button1"), Qt::LeftButton);
    });
    form.AnotherStart(request.toStdString());
    // Long enough for the timer at 100 ms and the wait of 50 ms inside it.
    QTest::qWait(300);
    QCOMPARE(dialog, greeting.isEmpty());
    QCOMPARE(dialogModal, modal);
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        shown << balloon.text;
    // A dialog's OK at the first start greets once it is closed.
    const QStringList expected = greeting.isEmpty() ? (firstStart ? QStringList{"h1"} : QStringList())
                                                    : QStringList{greeting, greeting};
    // Both requests of a plain start greet, hence the greeting twice. Two requests for the dialog
    // bring no balloon by themselves.
    QCOMPARE(shown, expected);
    QVERIFY(!form.isVisible());
    QVERIFY(!LoopEnds(200));
}

void TestSettingsDialog::profileNamed_data()
{
    QTest::addColumn<QString>("dir"); // --dir, below the test's folder; empty for none
    QTest::addColumn<QString>("suffix");
    QTest::newRow("the default profile is unchanged") << "" << "";
    QTest::newRow("a --dir profile names its folder") << "仕事" << " (仕事)";
}

void TestSettingsDialog::profileNamed()
{
    QFETCH(QString, dir);
    QFETCH(QString, suffix);
    QStringList arguments{"kiroru"};
    if (!dir.isEmpty()) {
        const QString folder = m_dir->filePath(dir);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(WriteFileBytes(folder + "/Msg.txt", messageFile));
        QVERIFY(WriteFileBytes(folder + "/setting.ini", "[tiko]\r\n"));
        arguments << "--dir" << folder;
    } else {
        writeSettings("");
    }
    Application::Command command = Application::Command::Run;
    std::string error;
    // Comes before the form is made, since the profile chosen here decides both which files are
    // read and the folder name put behind the titles.
    QVERIFY(Application::ParseArguments(arguments, command, error));
    BalloonRecorder balloons;
    {
        TForm1 form(1);
        QVERIFY(form.TrayIcon.QtIcon());
        QCOMPARE(form.TrayIcon.QtIcon()->toolTip(), "TIKO!ｷﾛﾙ" + suffix);
        // The hint keeps the bare name; the folder is added just for the tooltip the desktop
        // shows. Code that compares or sets the hint does not have to know about profiles.
        QCOMPARE(ToQString(form.TrayIcon.Hint()), QStringLiteral("TIKO!ｷﾛﾙ"));
        form.TrayIcon2.SetVisible(true);
        QCOMPARE(form.TrayIcon2.QtIcon()->toolTip(), "TIKO!ｷﾛﾙ(ふぁみりー)" + suffix);
        form.ShowBalloon(sj("ニュース"), sj("見出し"), 1);
        form.show();
        QCOMPARE(form.windowTitle(), "TIKO!ｷﾛﾙ 設定" + suffix);
        form.hide();
        QCOMPARE(form.TalkWindow().windowTitle(), "TIKO!ｷﾛﾙ ふぁみりー" + suffix);
        // A window that is not made by the form must carry the folder's name as well, so the name
        // comes from the application's state and not from the form.
        const TfrmLearn learn(m_dir->filePath("Scripts").toStdString());
        QCOMPARE(learn.windowTitle(), "TIKO!ｷﾛﾙ スクリプトを作る" + suffix);
    }
    QStringList titles;
    for (const Balloon &balloon : balloons.shown)
        titles << balloon.title;
    // The first title belongs to the greeting shown while the form was made, the second to the
    // balloon asked for above. Both get the suffix, although ShowBalloon() was given the title
    // without it.
    QCOMPARE(titles, QStringList({"TIKO！" + suffix, "ニュース" + suffix}));
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
