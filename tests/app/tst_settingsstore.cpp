// SPDX-License-Identifier: MIT
// The settings file: INI profile semantics, number readings, the seven keys, and the
// autostart entry.
#include "app/Autostart.h"
#include "app/EditedText.h"
#include "app/FileReplace.h"
#include "app/IniProfile.h"
#include "app/NumberField.h"
#include "app/Settings.h"
#include "family/untCommuni.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <unistd.h>

namespace {

// Stands for "no such key" in the expected columns. An empty value is a real result of a lookup,
// so a missing one needs a text of its own, which no row uses as a value.
const QByteArray none = "<none>";

// Flattens an optional to bytes so that one comparison covers both results and a failure prints
// something readable: nullopt becomes the marker above, while a found but empty value stays empty.
QByteArray shown(const std::optional<std::string> &value)
{
    return value ? QByteArray::fromStdString(*value) : none;
}

// The functions under test take paths as bytes in the file system's encoding, hence encodeName.
// The name is only joined to the folder; nothing has to exist there. Two tests have a local
// variable called path that hides this helper.
std::string path(const QTemporaryDir &dir, const char *name)
{
    return QFile::encodeName(dir.filePath(QString::fromUtf8(name))).toStdString();
}

// Permission bits do not stop root, so rows that rely on a read-only folder or an unreadable file
// would see the write succeed. They are added only where this is false.
bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// Indexed by the integer value of a ReplaceStep, so the order must stay that of the enum. The
// texts serve only as failure messages in saveFailingAtEachStep.
const char *const stepNames[] = {"creating the temporary file", "writing it", "flushing it", "renaming it",
                                 "flushing the folder"};

/// The files of a folder, hidden ones too.
QStringList filesIn(const QString &folder)
{
    // Hidden is essential here: the temporaries these tests look for begin with a dot, and without
    // the flag a leftover one would go unnoticed. Folders are not listed, so a folder named
    // setting.ini does not show up either.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

/// Settings unlike the defaults in every key.
Settings changedSettings()
{
    // Birth is 7 here, while the files the step tests save over hold Birth=3 or nothing. The old
    // bytes and the saved bytes can therefore never be equal, and those tests tell the two states
    // apart by comparing whole files.
    Settings settings;
    settings.BalloonEnable = false;
    settings.Birth = 7;
    settings.Chihou = sj("那覇");
    settings.Rate = 45000;
    settings.ShellStart = true;
    settings.DisplayName = sj("きろる");
    settings.Comment = sj("よろしく");
    return settings;
}

} // namespace

// Qt Test runs each private slot as a test and takes a slot with the suffix _data as the table for
// its namesake, so the two names must change together. Every row starts in a fresh temporary
// folder made by init, which means no row may count on files left by another.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void findValue_data();
    void findValue();
    void editedFileEncodings_data();
    void editedFileEncodings();
    void utf8SettingsReadAndSavedAsShiftJis();
    void shiftJisReadBackAsWritten();
    void setValue_data();
    void setValue();
    void writeCreatesFileAndKeepsMode();
    void failedWriteKeepsFile_data();
    void failedWriteKeepsFile();

    void integer_data();
    void integer();
    void boolean_data();
    void boolean();

    void loadDefaultsWithoutFile();
    void load_data();
    void load();
    void familyServer_data();
    void familyServer();
    void quotedFamilyHost_data();
    void quotedFamilyHost();
    void merge_data();
    void merge();
    void numberInput_data();
    void numberInput();
    void saveWritesKeysInOrder();
    void saveKeepsOtherContent();
    void saveReportsFailure();
    void saveInterruptedAtEachStep_data();
    void saveInterruptedAtEachStep();
    void saveFailingAtEachStep();
    void strayTemporariesRemoved();

    void autostartFolder_data();
    void autostartFolder();
    void autostartWrittenAndRemoved();
    void autostartEntryPerProfile_data();
    void autostartEntryPerProfile();
    void autostartEntriesOfTwoProfiles();
    void autostartEntryStartsExactlyTheProgram_data();
    void autostartEntryStartsExactlyTheProgram();

private:
    // Replaced by init before each test row; destroying the old object deletes its folder with all
    // content. A test that takes away permissions has to give them back before then, or the folder
    // cannot be cleared.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls the slot of this name before every test function, and once per row where there is
// a table. If a check in here fails, the test function itself is not run.
void TestSettingsStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Points the autostart functions into the temporary folder, so the tests never touch the
    // autostart entries of the person running them. Setting it for each row also undoes what
    // autostartFolder and autostartWrittenAndRemoved do to the variable. The folder "config" is
    // not created here.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
}

// The column converted is the expected return value, result the expected bytes afterwards. Rows
// with false expect the bytes back exactly as they went in.
void TestSettingsStore::editedFileEncodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("converted");
    QTest::addColumn<QByteArray>("result");

    const QByteArray sjisTokyo = QByteArray::fromStdString(sj("Chihou=東京\r\n"));
    // Being readable as Shift_JIS proves nothing: the UTF-8 bytes of these two characters are E6
    // 9D B1 E4 BA AC, which also split into the pair E6 9D, the single B1, the pair E4 BA and the
    // single AC. The UTF-8 reading has to win here.
    QTest::newRow("UTF-8 Japanese whose bytes also pair up as Shift_JIS")
        << QByteArray("Chihou=東京\r\n") << true << sjisTokyo;
    // The three bytes of the mark are dropped, not converted. If they stayed, the first line would
    // no longer begin with the bracket of its section.
    QTest::newRow("UTF-8 with a byte order mark") << QByteArray("\xEF\xBB\xBF[tiko]\r\nChihou=東京\r\n") << true
                                                  << "[tiko]\r\n" + sjisTokyo;
    // A character without a Shift_JIS code becomes the substitute 〓 and the rest of the text
    // survives. The conversion still counts as done, so the return value is true.
    QTest::newRow("UTF-8 with a character Shift_JIS lacks") << QByteArray("Comment=☃ 雪") << true
                                                             << QByteArray::fromStdString(sj("Comment=〓 雪"));
    QTest::newRow("Shift_JIS stays") << sjisTokyo << false << sjisTokyo;
    // The opposite trap: these two half-width characters are the bytes C3 BD, which is also the
    // well-formed UTF-8 for "ý". Well-formed UTF-8 alone is therefore no reason to convert.
    const QByteArray halfWidth = QByteArray::fromStdString(sj("DisplayName=ﾃｽ\r\n"));
    QTest::newRow("Shift_JIS half-width katakana that UTF-8 could read") << halfWidth << false << halfWidth;
    QTest::newRow("ASCII only") << QByteArray("[tiko]\r\nRate=30000\r\n") << false << QByteArray("[tiko]\r\nRate=30000\r\n");
    // The byte 0xFF never occurs in UTF-8, so there is no valid reading to convert from. Nothing
    // is replaced or cut, since any guess would destroy bytes that could not be had back.
    QTest::newRow("neither encoding: left as it is") << QByteArray("A=\xFF\xFE\x80") << false << QByteArray("A=\xFF\xFE\x80");
}

// The text is passed by reference and changed in place, so a copy is made that can be compared
// afterwards. Both the return value and the bytes are checked: a wrong flag with the right bytes
// would still mislead the caller.
void TestSettingsStore::editedFileEncodings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, converted);
    QFETCH(QByteArray, result);
    std::string text = bytes.toStdString();
    QCOMPARE(BringEditedTextToSjis(text), converted);
    QCOMPARE(QByteArray::fromStdString(text), result);
}

void TestSettingsStore::utf8SettingsReadAndSavedAsShiftJis()
{
    // Edited in a UTF-8 editor: the texts are read right, and the save writes Shift_JIS.
    const QString path = m_dir->filePath("setting.ini");
    // The file has no byte order mark, so the encoding must be recognised from the bytes alone.
    // The Japanese comment line above the section is there to show later that the whole file is
    // converted, not only the values that Settings holds.
    QVERIFY(WriteFileBytes(path, "; 手で書いた設定\r\n[tiko]\r\nBirth=3\r\nChihou=大阪\r\nDisplayName=きろる\r\nComment=雪だるま\r\n"));
    Settings settings = LoadSettingsFile(path.toStdString());
    // The flag tells how the file was encoded, not how the texts are held: they are already
    // converted in memory, which is why ToQString reads them correctly below.
    QVERIFY(settings.ReadAsUtf8);
    QCOMPARE(settings.Birth, 3);
    QCOMPARE(ToQString(settings.Chihou), QStringLiteral("大阪"));
    QCOMPARE(ToQString(settings.DisplayName), QStringLiteral("きろる"));
    QCOMPARE(ToQString(settings.Comment), QStringLiteral("雪だるま"));

    // Writing Shift_JIS values into lines that stayed UTF-8 would leave a file in two encodings
    // that no reader could get right. The save therefore has to convert the lines it does not own
    // as well.
    QVERIFY(SaveSettingsFile(path.toStdString(), settings));
    const std::string saved = ReadFileBytes(path);
    QCOMPARE(FindProfileValue(saved, "tiko", "DisplayName"), std::optional<std::string>(sj("きろる")));
    QCOMPARE(FindProfileValue(saved, "tiko", "Chihou"), std::optional<std::string>(sj("大阪")));
    QVERIFY(saved.starts_with(sj("; 手で書いた設定\r\n"))); // the other lines too
    settings = LoadSettingsFile(path.toStdString());
    // After the save the same texts come from a Shift_JIS file, so the flag must now be false. If
    // it were true, the reader would convert the text a second time and garble it.
    QVERIFY(!settings.ReadAsUtf8);
    QCOMPARE(ToQString(settings.Comment), QStringLiteral("雪だるま"));
}

void TestSettingsStore::shiftJisReadBackAsWritten()
{
    // "ﾃー" is C3 81 5B, well-formed UTF-8: once the save has replaced the only other
    // double-byte text (the region is written by hand in letters), the file must still read
    // as the Shift_JIS it is.
    const QString path = m_dir->filePath("setting.ini");
    // At first the file is unambiguous, because 東京 is 93 8C 8B 9E in Shift_JIS and no UTF-8
    // character can begin with 0x93. Setting Comment to "abc" below removes exactly that evidence
    // and leaves C3 81 5B as the only bytes above ASCII.
    QVERIFY(WriteFileBytes(path, sj("[tiko]\r\nChihou=Naha\r\nDisplayName=ﾃー\r\nComment=東京\r\n")));
    Settings settings = LoadSettingsFile(path.toStdString());
    QVERIFY(!settings.ReadAsUtf8);
    QCOMPARE(settings.DisplayName, sj("ﾃー"));
    settings.Comment = "abc";
    QVERIFY(SaveSettingsFile(path.toStdString(), settings));
    const Settings again = LoadSettingsFile(path.toStdString());
    QVERIFY(!again.ReadAsUtf8);
    QCOMPARE(again.DisplayName, sj("ﾃー"));
    QCOMPARE(again.Comment, std::string("abc"));
    // Saved again, the file keeps its one comment line.
    QVERIFY(SaveSettingsFile(path.toStdString(), again));
    const std::string saved = ReadFileBytes(path);
    // The first and the last place of the word differ as soon as it occurs twice, which is what a
    // save adding its comment line again would cause. The line is not part of every file: the
    // whole file compared in saveWritesKeysInOrder has none.
    QCOMPARE(saved.find("Shift_JIS"), saved.rfind("Shift_JIS"));
    QCOMPARE(LoadSettingsFile(path.toStdString()).DisplayName, sj("ﾃー"));
}

// Each row gives a whole file, the section and key to look for, and the value expected, with the
// marker none where the lookup must come back without one.
void TestSettingsStore::findValue_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("plain") << QByteArray("[tiko]\r\nBirth=3\r\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("3");
    QTest::newRow("section and key without regard to case")
        << QByteArray("[TIKO]\r\nbIRTH=3\r\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("3");
    QTest::newRow("first matching key wins")
        << QByteArray("[tiko]\r\nbirth=4\r\nBirth=5\r\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("4");
    // The search ends with the first section of that name, even when the key is missing there.
    // Birth=6 stands in a second [Tiko] and must not be found.
    QTest::newRow("first matching section wins")
        << QByteArray("[tiko]\r\nRate=1\r\n[Tiko]\r\nRate=2\r\nBirth=6\r\n") << QByteArray("tiko")
        << QByteArray("Birth") << none;
    QTest::newRow("blanks around name and value trimmed")
        << QByteArray("[tiko]\r\n \tBirth \t=  \t 7 \t\r\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("7");
    QTest::newRow("blanks inside the brackets")
        << QByteArray("  [ tiko ]  \nBirth=8\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("8");
    // Only the first equals sign separates. Blanks are trimmed at the two ends of the value, so
    // those around the second sign stay: "a=b = c".
    QTest::newRow("equals signs after the first belong to the value")
        << QByteArray("[tiko]\nComment=a=b = c\n") << QByteArray("tiko") << QByteArray("Comment") << QByteArray("a=b = c");
    // Found and empty is not the same as missing: a caller with a default must use the empty text
    // here and the default there. The row of load_data about empty texts depends on this.
    QTest::newRow("empty value is found empty")
        << QByteArray("[tiko]\nComment=\n") << QByteArray("tiko") << QByteArray("Comment") << QByteArray("");
    QTest::newRow("key of another section")
        << QByteArray("[other]\nBirth=3\n[tiko]\nRate=1\n") << QByteArray("tiko") << QByteArray("Birth") << none;
    QTest::newRow("key before any section")
        << QByteArray("Birth=3\n[tiko]\n") << QByteArray("tiko") << QByteArray("Birth") << none;
    QTest::newRow("missing section") << QByteArray("[other]\nBirth=3\n") << QByteArray("tiko") << QByteArray("Birth")
                                     << none;
    QTest::newRow("empty file") << QByteArray() << QByteArray("tiko") << QByteArray("Birth") << none;
    // A carriage return alone ends a line too, and the last line needs no ending at all. Read as a
    // line feed format only, this file would be one long line without a Birth key.
    QTest::newRow("lone CR line ends") << QByteArray("[tiko]\rRate=1\rBirth=9") << QByteArray("tiko")
                                       << QByteArray("Birth") << QByteArray("9");
    QTest::newRow("lone LF line ends") << QByteArray("[tiko]\nRate=1\nBirth=10") << QByteArray("tiko")
                                       << QByteArray("Birth") << QByteArray("10");
    // A bare "Birth" neither counts as an empty value nor ends the search; the real key on the
    // next line is still found.
    QTest::newRow("line without equals sign is no key")
        << QByteArray("[tiko]\nBirth\nBirth=11\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("11");
    QTest::newRow("commented key does not match")
        << QByteArray("[tiko]\n;Birth=1\nBirth=12\n") << QByteArray("tiko") << QByteArray("Birth") << QByteArray("12");
    QTest::newRow("prefix of a key does not match")
        << QByteArray("[tiko]\nBirthday=1\n") << QByteArray("tiko") << QByteArray("Birth") << none;
    // The second byte of the first character is 0x5C, the ASCII backslash. A lookup that treated
    // it as an escape would drop or change it, so values have to pass through as plain bytes.
    QTest::newRow("Shift_JIS bytes kept, a trail byte 0x5C included")
        << QByteArray("[tiko]\nChihou=\x95\x5c\x8e\xa6\n") << QByteArray("tiko") << QByteArray("Chihou")
        << QByteArray("\x95\x5c\x8e\xa6");
}

void TestSettingsStore::findValue()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QCOMPARE(shown(FindProfileValue(file.toStdString(), section.toStdString(), key.toStdString())), value);
}

// The columns before and after are whole files, so a row also fails if any line other than the
// intended one changes, line endings included.
void TestSettingsStore::setValue_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("empty file gets the section") << QByteArray() << QByteArray("Birth") << QByteArray("3")
                                                 << QByteArray("[tiko]\r\nBirth=3\r\n");
    // The matching line is rewritten whole: "birth = 4" with a line feed becomes "Birth=7" with CR
    // LF, taking the caller's spelling of the key. The duplicate Birth=5 may stay, because a
    // lookup stops at the first match. The key of the same name in [x] is not touched.
    QTest::newRow("first matching key replaced, every other byte kept")
        << QByteArray("; mine\n[Tiko]\nbirth = 4\nBirth=5\n\n[x]\r\nBirth=6")
        << QByteArray("Birth") << QByteArray("7")
        << QByteArray("; mine\n[Tiko]\nBirth=7\r\nBirth=5\n\n[x]\r\nBirth=6");
    // The new key goes below the note but above the two blank lines, so the gap before the next
    // section is kept and the key does not appear to belong to [other].
    QTest::newRow("new key after the section's last non-blank line")
        << QByteArray("[tiko]\nRate=1\n; note\n\n\n[other]\nk=v\n") << QByteArray("Birth") << QByteArray("3")
        << QByteArray("[tiko]\nRate=1\n; note\nBirth=3\r\n\n\n[other]\nk=v\n");
    QTest::newRow("new key into a section without keys")
        << QByteArray("[tiko]\r\n[other]\r\n") << QByteArray("Birth") << QByteArray("3")
        << QByteArray("[tiko]\r\nBirth=3\r\n[other]\r\n");
    // The open last line is first closed with CR LF. Without that, the result would be the single
    // line "Rate=1Birth=3" and both keys would be wrong.
    QTest::newRow("new key after a last line without line end")
        << QByteArray("[tiko]\nRate=1") << QByteArray("Birth") << QByteArray("3")
        << QByteArray("[tiko]\nRate=1\r\nBirth=3\r\n");
    QTest::newRow("missing section appended after a last line without line end")
        << QByteArray("[other]\rk=v") << QByteArray("Birth") << QByteArray("3")
        << QByteArray("[other]\rk=v\r\n[tiko]\r\nBirth=3\r\n");
    QTest::newRow("replaced last line without line end")
        << QByteArray("[tiko]\nBirth=1") << QByteArray("Birth") << QByteArray("2")
        << QByteArray("[tiko]\nBirth=2\r\n");
    // Each CR and each LF becomes one blank, so "a", CR, LF gives "a" and two blanks. Written raw,
    // the value would open a section of its own and every key after it would land there.
    QTest::newRow("line breaks in a value cannot add lines")
        << QByteArray("[tiko]\r\n") << QByteArray("Comment") << QByteArray("a\r\n[evil]\nx")
        << QByteArray("[tiko]\r\nComment=a  [evil] x\r\n");
    QTest::newRow("empty value") << QByteArray("[tiko]\r\nComment=old\r\n") << QByteArray("Comment") << QByteArray()
                                 << QByteArray("[tiko]\r\nComment=\r\n");
}

// SetProfileValue works on text only and returns the new content, so the rows need no file. The
// section is the same for all rows; only its spelling in the file varies.
void TestSettingsStore::setValue()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);
    const std::string got = SetProfileValue(before.toStdString(), "tiko", key.toStdString(), value.toStdString());
    QCOMPARE(QByteArray::fromStdString(got), after);
}

// Covers the file-level pair on top of the text functions: a missing file reads as the fallback,
// and the first write creates it with its section.
void TestSettingsStore::writeCreatesFileAndKeepsMode()
{
    const std::string file = path(*m_dir, "setting.ini");
    QCOMPARE(ReadProfileString(file, "tiko", "Birth", "none"), std::string("none"));
    QVERIFY(WriteProfileString(file, "tiko", "Birth", "3"));
    QCOMPARE(ReadFileBytes(m_dir->filePath("setting.ini")), std::string("[tiko]\r\nBirth=3\r\n"));
    QCOMPARE(ReadProfileString(file, "TIKO", "birth", "none"), std::string("3"));

    // Saving puts a new file in place by renaming, so the mode does not carry over by itself. The
    // group's read permission is added to have a mode that can visibly be lost.
    QVERIFY(QFile::setPermissions(m_dir->filePath("setting.ini"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const auto mode = QFile::permissions(m_dir->filePath("setting.ini"));
    QVERIFY(WriteProfileString(file, "tiko", "Rate", "1000"));
    QCOMPARE(QFile::permissions(m_dir->filePath("setting.ini")), mode);
    // The listing includes hidden files, so this also shows that no temporary file was left beside
    // the settings.
    QCOMPARE(filesIn(m_dir->path()), QStringList{"setting.ini"});
}

void TestSettingsStore::failedWriteKeepsFile_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("setting.ini is a folder") << "folder";
    // The two permission rows need a user whom the permissions really bind.
    if (!runningAsRoot()) {
        QTest::newRow("read-only folder") << "readonly";
        QTest::newRow("unreadable file") << "unreadable";
    }
}

// Each word sets up one way for a write to fail. The expected result is the same for all of them:
// false is returned, old content is intact where there was any, and the folder holds nothing new.
void TestSettingsStore::failedWriteKeepsFile()
{
    QFETCH(QString, setup);
    const QString folder = m_dir->filePath("app");
    QVERIFY(QDir().mkpath(folder));
    QString file = folder + "/setting.ini";
    const std::string old = "[tiko]\nBirth=5\n";
    if (setup == "missing")
        file = m_dir->filePath("gone/setting.ini");
    else if (setup == "folder")
        QVERIFY(QDir().mkpath(file));
    else
        QVERIFY(WriteFileBytes(file, old));
    // The file must be written before the folder is closed to new entries. The file itself stays
    // writable, so code that overwrote it in place would succeed; replacing it needs a temporary
    // file in the folder and has to fail.
    if (setup == "readonly")
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    // The old content exists but cannot be read. Taking it for an empty file would save a single
    // key and lose all the other lines, so the write must be refused.
    if (setup == "unreadable")
        QVERIFY(QFile::setPermissions(file, QFile::WriteOwner));

    const bool written = WriteProfileString(QFile::encodeName(file).toStdString(), "tiko", "Birth", "3");
    // The permissions are given back before any check, because a failing check leaves the function
    // at once. The comparison below needs to read the file, and the temporary folder must be
    // removable. For a missing file the call merely fails, which does not matter.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);

    QVERIFY(!written);
    if (setup == "readonly" || setup == "unreadable")
        QCOMPARE(ReadFileBytes(file), old);
    // No temporary file is left behind.
    QCOMPARE(filesIn(folder), setup == "missing" || setup == "folder" ? QStringList{} : QStringList{"setting.ini"});
}

// The rows agree with integer() on the fallback -7, which is written out in both places. No row
// has -7 as a genuine reading, so a fallback can never pass for a parsed number.
void TestSettingsStore::integer_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    const int fallback = -7;

    QTest::newRow("decimal") << QByteArray("300000") << 300000;
    QTest::newRow("plus sign") << QByteArray("+12") << 12;
    QTest::newRow("minus sign") << QByteArray("-12") << -12;
    QTest::newRow("leading zeros") << QByteArray("0012") << 12;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int and the minus would be
    // applied only after the literal is read.
    QTest::newRow("smallest") << QByteArray("-2147483648") << int(-2147483647 - 1);
    QTest::newRow("too large") << QByteArray("2147483648") << fallback;
    // Too big even for 64 bits. The row catches a parser that lets its running total wrap round
    // and then finds the remainder in range.
    QTest::newRow("far too large") << QByteArray("99999999999999999999") << fallback;
    QTest::newRow("dollar hex") << QByteArray("$1F") << 31;
    QTest::newRow("0x hex lower digits") << QByteArray("0x1f") << 31;
    QTest::newRow("0X hex") << QByteArray("0X1F") << 31;
    QTest::newRow("x hex") << QByteArray("x1F") << 31;
    QTest::newRow("X hex") << QByteArray("Xff") << 255;
    QTest::newRow("negative hex") << QByteArray("-$10") << -16;
    // Hexadecimal is taken as a 32-bit pattern, not as a quantity: all 32 bits set is -1. The
    // decimal number of the same size would be out of range, and a ninth digit, as in the next
    // row, gives the fallback.
    QTest::newRow("32-bit hex pattern") << QByteArray("$FFFFFFFF") << -1;
    QTest::newRow("hex over 32 bits") << QByteArray("$100000000") << fallback;
    QTest::newRow("empty") << QByteArray() << fallback;
    QTest::newRow("sign alone") << QByteArray("-") << fallback;
    QTest::newRow("prefix alone") << QByteArray("0x") << fallback;
    QTest::newRow("dollar alone") << QByteArray("$") << fallback;
    QTest::newRow("trailing garbage") << QByteArray("12a") << fallback;
    QTest::newRow("hex digits without prefix") << QByteArray("1F") << fallback;
    QTest::newRow("inner blank") << QByteArray("1 2") << fallback;
    QTest::newRow("decimal point") << QByteArray("1.5") << fallback;
    QTest::newRow("two signs") << QByteArray("--1") << fallback;
    // The sign belongs before the prefix, as in "-$10". A parser that cut off "0x" and handed the
    // rest to strtol would accept this one as -1.
    QTest::newRow("sign after prefix") << QByteArray("0x-1") << fallback;
    QTest::newRow("full-width digits") << QByteArray("\x82\x50") << fallback;
}

void TestSettingsStore::integer()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    QCOMPARE(ProfileInteger(text.toStdString(), -7), value);
}

// In the rows that hold a number the fallback is the opposite of the expected value, so returning
// the fallback by mistake cannot pass. Words are not read: "true" over a false fallback stays
// false.
void TestSettingsStore::boolean_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("value");

    QTest::newRow("1") << QByteArray("1") << false << true;
    QTest::newRow("0 over a true fallback") << QByteArray("0") << true << false;
    QTest::newRow("any non-zero") << QByteArray("-2") << false << true;
    QTest::newRow("hex zero") << QByteArray("$0") << true << false;
    QTest::newRow("word keeps true") << QByteArray("yes") << true << true;
    QTest::newRow("word keeps false") << QByteArray("true") << false << false;
    QTest::newRow("empty keeps true") << QByteArray() << true << true;
}

void TestSettingsStore::boolean()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, fallback);
    QFETCH(bool, value);
    QCOMPARE(ProfileBoolean(text.toStdString(), fallback), value);
}

// The folder is fresh and holds no setting.ini, so a missing file must yield usable settings, not
// an error. The expected strings in load_data rest on these same defaults.
void TestSettingsStore::loadDefaultsWithoutFile()
{
    const Settings settings = LoadSettingsFile(path(*m_dir, "setting.ini"));
    QCOMPARE(settings.BalloonEnable, true);
    QCOMPARE(settings.Birth, 1);
    QCOMPARE(settings.Chihou, sj("東京"));
    QCOMPARE(settings.Rate, 300000);
    QCOMPARE(settings.ShellStart, false);
    QCOMPARE(settings.DisplayName, std::string());
    QCOMPARE(settings.Comment, std::string());
    QCOMPARE(settings.local, false);
}

// The eight fields are joined by bars, with booleans as 1 or 0. Empty texts leave two bars side by
// side, and splitting keeps those empty parts, so the positions still match.
void TestSettingsStore::load_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("fields"); // BalloonEnable|Birth|Chihou|Rate|ShellStart|DisplayName|Comment|local

    QTest::newRow("all keys") << QByteArray::fromStdString(
        "[tiko]\r\nBalloonEnable=0\r\nBirth=12\r\nChihou=" + sj("那覇") +
        "\r\nRate=45000\r\nShellStart=1\r\nDisplayName=" + sj("きろる") + "\r\nComment= hi there \r\nlocal=1\r\n")
                              << "0|12|那覇|45000|1|きろる|hi there|1";
    // Each key falls back on its own. "5min" does not become 5: a number with anything behind it
    // counts as unreadable and gives 300000.
    QTest::newRow("garbage numbers give defaults")
        << QByteArray("[tiko]\nBalloonEnable=no\nBirth=May\nRate=5min\nShellStart=yes\nlocal=on\n")
        << "1|1|東京|300000|0|||0";
    // $C is 12 and 0x7530 is 30000. The section and key names differ in case from the usual
    // spelling as well.
    QTest::newRow("hexadecimal forms") << QByteArray("[TIKO]\nbirth=$C\nRATE=0x7530\nlocal=x1\n")
                                       << "1|12|東京|30000|0|||1";
    // Loading does not clamp or replace out-of-range values, so code that uses Birth or Rate
    // cannot assume that a loaded file respects the limits of the dialog.
    QTest::newRow("values outside the dialog's range are kept")
        << QByteArray::fromStdString("[tiko]\nBirth=13\nChihou=" + sj("京都") + "\nRate=-5\n")
        << "1|13|京都|-5|0|||0";
    QTest::newRow("empty texts are values, not missing keys") << QByteArray("[tiko]\nChihou=\nDisplayName=\n")
                                                              << "1|1||300000|0|||0";
    QTest::newRow("keys of another section ignored") << QByteArray("[other]\nBirth=5\nlocal=1\n")
                                                     << "1|1|東京|300000|0|||0";
}

void TestSettingsStore::load()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, fields);
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), file.toStdString()));
    const Settings s = LoadSettingsFile(path(*m_dir, "setting.ini"));
    // Everything is turned into text so that one comparison covers all eight fields and a failure
    // shows the whole record.
    const QStringList got = {QString::number(s.BalloonEnable), QString::number(s.Birth), ToQString(s.Chihou),
                             QString::number(s.Rate), QString::number(s.ShellStart), ToQString(s.DisplayName),
                             ToQString(s.Comment), QString::number(s.local)};
    QCOMPARE(got, fields.split('|'));
}

void TestSettingsStore::familyServer_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("server"); // host|port|problem, problem 0 for none

    // Every file gets the section line and a DisplayName first; the keys given are added behind
    // them, so each string has to bring its own line endings.
    const auto row = [](const char *name, const std::string &keys, const char *server) {
        QTest::newRow(name) << QByteArray::fromStdString("[tiko]\r\nDisplayName=a\r\n" + keys) << server;
    };
    // Builds the expectation for a rejected value: the default host and port are used and the
    // reason is reported beside them. For example, a bad port gives "default|4194|" followed by
    // the number of BadPort.
    const auto problem = [](HostPortProblem why, const char *shown = "default|4194|") {
        return QByteArray(shown) + QByteArray::number(static_cast<int>(why));
    };
    row("no key", "", "default|4194|0");
    row("empty", "FamilyHost=\r\n", "default|4194|0");
    row("blanks only", "FamilyHost= \t \r\n", "default|4194|0");
    row("name", "FamilyHost=kazoku.lan\r\n", "kazoku.lan|4194|0");
    row("name and port", "FamilyHost=kazoku.lan:5000\r\n", "kazoku.lan|5000|0");
    row("IPv4 and port, blanks around", "familyhost =  192.168.1.20:4195 \r\n", "192.168.1.20|4195|0");
    row("lowest and highest port", "FamilyHost=h:1\r\n", "h|1|0");
    row("highest port", "FamilyHost=h:65535\r\n", "h|65535|0");
    row("leading zeros", "FamilyHost=h:04194\r\n", "h|4194|0");
    row("IPv6 in brackets", "FamilyHost=[fd00::2]\r\n", "fd00::2|4194|0");
    row("IPv6 in brackets and port", "FamilyHost=[::1]:4200\r\n", "::1|4200|0");
    row("IPv6 with a zone", "FamilyHost=[fe80::1%eth0]:4200\r\n", "fe80::1%eth0|4200|0");
    row("first key wins", "FamilyHost=one\r\nFamilyHost=two\r\n", "one|4194|0");
    row("local=1 wins", "FamilyHost=kazoku.lan:5000\r\nlocal=1\r\n", "localhost|4194|0");
    // With local=1 the FamilyHost text is not even judged: the problem stays 0 although "a b"
    // would be refused on its own.
    row("local=1 wins over a bad value", "FamilyHost=a b\r\nlocal=1\r\n", "localhost|4194|0");
    row("local=0 leaves it", "local=0\r\nFamilyHost=kazoku.lan\r\n", "kazoku.lan|4194|0");
    // The default port depends on the scheme: 4194 without TLS, 4195 with it. A port that is
    // written out wins over both, as the next row shows.
    row("TLS without a port takes the TLS port", "FamilyHost=tls://kazoku.lan\r\n", "tls://kazoku.lan|4195|0");
    row("TLS with a port", "FamilyHost=tls://kazoku.lan:4194\r\n", "tls://kazoku.lan|4194|0");
    row("TLS in any letter case", "FamilyHost=TLS://h:5000\r\n", "tls://h|5000|0");
    row("TLS to an IPv6 address", "FamilyHost=tls://[::1]\r\n", "tls://::1|4195|0");
    row("local=1 wins over TLS", "FamilyHost=tls://kazoku.lan\r\nlocal=1\r\n", "localhost|4194|0");

    // The temporary bytes behind constData live until the call to row has returned, and by then
    // the table holds its own copy of the text.
    const auto bad = [&](const char *name, const std::string &value, HostPortProblem why) {
        row(name, "FamilyHost=" + value + "\r\n", problem(why).constData());
    };
    bad("blank inside", "kazoku lan", HostPortProblem::Blank);
    bad("tab inside", "kazoku\tlan", HostPortProblem::Blank);
    bad("full-width space", sj("かぞく　らん"), HostPortProblem::Blank);
    bad("control byte", "kazoku\x01lan", HostPortProblem::ControlByte);
    bad("DEL", "kazoku\x7f", HostPortProblem::ControlByte);
    bad("port 0", "h:0", HostPortProblem::BadPort);
    bad("port 65536", "h:65536", HostPortProblem::BadPort);
    // Must be refused as too large and not be cut down to some port that happens to be valid after
    // an overflow.
    bad("port far too large", "h:99999999999", HostPortProblem::BadPort);
    bad("port not a number", "h:http", HostPortProblem::BadPort);
    bad("port with a sign", "h:+80", HostPortProblem::BadPort);
    bad("colon without port", "h:", HostPortProblem::BadPort);
    bad("an address, not a host", "http://kazoku.lan", HostPortProblem::Scheme);
    bad("port without host", ":4194", HostPortProblem::NoHost);
    // Without brackets the last ":2" could be part of the address or a port. The value is refused
    // with its own reason, so the person can be told what to write.
    bad("IPv6 without brackets", "fd00::2", HostPortProblem::IPv6WithoutBrackets);
    bad("bracket not closed", "[fd00::2:4194", HostPortProblem::UnclosedBracket);
    bad("name in brackets", "[kazoku.lan]:4194", HostPortProblem::NotIPv6);
    bad("empty brackets", "[]", HostPortProblem::NotIPv6);
    bad("text after the brackets", "[::1]4194", HostPortProblem::BadPort);
    bad("IPv6 port 0", "[::1]:0", HostPortProblem::BadPort);
    bad("TLS without a host", "tls://", HostPortProblem::NoHost);
    bad("TLS with a port that is no port", "tls://h:0", HostPortProblem::BadPort);
    bad("another scheme", "ssl://kazoku.lan", HostPortProblem::Scheme);
    bad("TLS twice", "tls://tls://kazoku.lan", HostPortProblem::Scheme);
    bad("TLS with a blank", "tls:// kazoku.lan", HostPortProblem::Blank);

    // "求" ends in the byte 0x81: with the "@" after it, the bytes of a full-width space.
    row("no full-width space across two characters", "FamilyHost=" + sj("求") + "@x\r\n", "");
}

// Runs the whole way from file to choice, then writes the result in the form of the table. TLS is
// a flag in the address and not part of the host, so the prefix is put back here, always in small
// letters.
void TestSettingsStore::familyServer()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, server);
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), file.toStdString()));
    const Settings settings = LoadSettingsFile(path(*m_dir, "setting.ini"));
    const FamilyServerChoice choice = ChooseFamilyServer(settings, "default");
    const QString got = (choice.address.tls ? "tls://" : "") + ToQString(choice.address.host) + '|' +
                        QString::number(choice.address.port) + '|' + QString::number(static_cast<int>(choice.problem));
    // An empty expectation means that the host must be the loaded text itself with the usual port
    // and no problem. This spares the table from spelling out a Shift_JIS text whose bytes are the
    // point of the row.
    if (server.isEmpty()) // the value itself, unchanged
        QCOMPARE(got, ToQString(settings.FamilyHost) + "|4194|0");
    else
        QCOMPARE(got, server);
}

// The quoted form shortens long values and makes control bytes visible as \x and two capital hex
// digits, so a strange value cannot break up the text it is quoted in.
void TestSettingsStore::quotedFamilyHost_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("quoted");

    QTest::newRow("plain") << QByteArray("kazoku.lan") << QByteArray("kazoku.lan");
    QTest::newRow("control bytes shown") << QByteArray("a\x01\x1f\x7f") << QByteArray("a\\x01\\x1F\\x7F");
    QTest::newRow("40 bytes whole") << QByteArray(40, 'h') << QByteArray(40, 'h');
    QTest::newRow("longer cut after 40") << QByteArray(41, 'h') << QByteArray(40, 'h') + QByteArray::fromStdString(sj("…"));
    // The first 家 takes bytes 40 and 41. It starts within the limit and is kept whole, giving 41
    // bytes before the ellipsis; cutting at exactly 40 would leave half a character.
    QTest::newRow("cut between characters")
        << QByteArray(39, 'h') + QByteArray::fromStdString(sj("家家"))
        << QByteArray(39, 'h') + QByteArray::fromStdString(sj("家…"));
}

void TestSettingsStore::quotedFamilyHost()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, quoted);
    QCOMPARE(QByteArray::fromStdString(QuotedFamilyHost(value.toStdString())), quoted);
}

// Compares every byte of a file that a save creates, so the order of the keys, the CR LF endings
// and the spelling are all fixed here. Chihou is left at its default and is written nevertheless.
// A second load then shows that the values survive the round trip.
void TestSettingsStore::saveWritesKeysInOrder()
{
    Settings settings;
    settings.BalloonEnable = false;
    settings.Birth = 0;
    settings.Rate = 45000;
    settings.ShellStart = true;
    settings.DisplayName = sj("きろる");
    settings.Comment = sj("よろしく");
    settings.FamilyAuto = true;
    settings.TalkRelayOnly = true;
    settings.FamilyHost = "tls://kazoku.lan";
    settings.FamilyCert = sj("証明書/kazoku.pem");
    settings.local = true;
    const std::string file = path(*m_dir, "setting.ini");
    QVERIFY(SaveSettingsFile(file, settings));
    QCOMPARE(ReadFileBytes(m_dir->filePath("setting.ini")),
             "[tiko]\r\nBalloonEnable=0\r\nBirth=0\r\nChihou=" + sj("東京") + "\r\nRate=45000\r\nShellStart=1\r\n"
             "DisplayName=" + sj("きろる") + "\r\nComment=" + sj("よろしく") + "\r\nFamilyAuto=1\r\nTalkRelayOnly=1\r\n"
             "FamilyHost=tls://kazoku.lan\r\nFamilyCert=" + sj("証明書/kazoku.pem") + "\r\n");

    const Settings back = LoadSettingsFile(file);
    QCOMPARE(back.BalloonEnable, false);
    QCOMPARE(back.Birth, 0);
    QCOMPARE(back.Rate, 45000);
    QCOMPARE(back.ShellStart, true);
    QCOMPARE(back.DisplayName, settings.DisplayName);
    QCOMPARE(back.Comment, settings.Comment);
    QCOMPARE(back.FamilyAuto, true);
    QCOMPARE(back.TalkRelayOnly, true);
    QCOMPARE(back.FamilyHost, settings.FamilyHost);
    QCOMPARE(back.FamilyCert, settings.FamilyCert);
    QCOMPARE(back.local, false); // never written
}

void TestSettingsStore::saveKeepsOtherContent()
{
    // A server chosen once and given up again is written empty; one never chosen is not written.
    const std::string before = "; written by hand\n[other]\nBirth=9\n\n[Tiko]\nlocal=1\nRATE=1\nFamilyHost=old\nextra=kept\n";
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), before));
    // Default settings are saved over a file with keys in mixed order. Keys already present are
    // changed where they stand, RATE becoming Rate; missing ones follow the last line of the
    // section. The lines local=1 and extra=kept, the note and the other section must come through
    // unchanged. TalkRelayOnly and FamilyCert, at their defaults and absent before, are not added.
    QVERIFY(SaveSettingsFile(path(*m_dir, "setting.ini"), Settings{}));
    QCOMPARE(ReadFileBytes(m_dir->filePath("setting.ini")),
             "; written by hand\n[other]\nBirth=9\n\n[Tiko]\nlocal=1\nRate=300000\r\nFamilyHost=\r\nextra=kept\n"
             "BalloonEnable=1\r\nBirth=1\r\nChihou=" + sj("東京") + "\r\nShellStart=0\r\nDisplayName=\r\nComment=\r\nFamilyAuto=0\r\n");
}

void TestSettingsStore::saveReportsFailure()
{
    // Saving does not create a missing folder. The failure has to reach the caller as a false
    // result instead of being swallowed.
    QVERIFY(!SaveSettingsFile(path(*m_dir, "gone/setting.ini"), Settings{}));
}

// Empty bytes mean that there is no file at all before the save, not an empty one. After an early
// stop the file may then still be absent, which in the other row would be a loss.
void TestSettingsStore::saveInterruptedAtEachStep_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("over the settings of an earlier start") << QByteArray("; mine\r\n[tiko]\r\nBirth=3\r\nDisplayName=old\r\n[other]\r\nx=1\r\n");
    QTest::newRow("the first save") << QByteArray();
}

void TestSettingsStore::saveInterruptedAtEachStep()
{
    // A save stopped at any of its steps, as a kill at that moment would stop it, leaves
    // the old file or the new one, never a mixture of the two; what it leaves beside the
    // file is gone after the next start.
    QFETCH(QByteArray, before);
    const Settings next = changedSettings();
    const QString whole = m_dir->filePath("whole");
    QVERIFY(QDir().mkpath(whole));
    if (!before.isEmpty())
        QVERIFY(WriteFileBytes(whole + "/setting.ini", before.toStdString()));
    // An undisturbed save in a folder of its own supplies the bytes that count as the new file.
    // Both saves start from the same content and settings, so their results can be compared
    // exactly.
    QVERIFY(SaveSettingsFile(QFile::encodeName(whole + "/setting.ini").toStdString(), next));
    const std::string after = ReadFileBytes(whole + "/setting.ini");

    int steps = 0;
    // There is no upper bound because the save itself tells how many steps it has: the loop ends
    // once stopAt lies beyond the last one. With five steps, stopAt runs from 1 to 6, and at 6 the
    // counter stops at 5.
    for (int stopAt = 1;; ++stopAt) {
        const QString folder = m_dir->filePath(QString::number(stopAt));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + "/setting.ini";
        if (!before.isEmpty())
            QVERIFY(WriteFileBytes(file, before.toStdString()));
        steps = 0;
        // The hook is asked at each step and answers 0 to go on or StopReplace to break off there
        // without tidying up. It refers to local variables and is global to the replace code, so
        // it is cleared straight after the save.
        SetReplaceSeam([&](ReplaceStep) { return ++steps == stopAt ? StopReplace : 0; });
        // The result is ignored on purpose: a process killed at that moment would not report one
        // either. Only what is left on disk counts.
        SaveSettingsFile(QFile::encodeName(file).toStdString(), next);
        SetReplaceSeam(nullptr);

        const bool exists = QFile::exists(file);
        const std::string left = ReadFileBytes(file);
        const QByteArray where = "stopped at step " + QByteArray::number(stopAt);
        // If the file exists, it must equal the old or the new bytes in full. If it does not, that
        // is allowed only when there was none before.
        QVERIFY2(exists ? left == before.toStdString() || left == after : before.isEmpty(), where);
        // The cleanup spares files younger than a minute, so the leftovers are made to look old
        // first. Without this step a temporary from the stopped save would rightly be kept and the
        // check below would fail.
        AgeFiles(folder);
        RemoveStrayTemporaries(QFile::encodeName(file).toStdString(), std::chrono::minutes(1));
        QVERIFY2(filesIn(folder) == (exists ? QStringList{"setting.ini"} : QStringList{}), where);
        if (steps < stopAt)
            break; // this save ran to its end
    }
    // One replace: its five steps, and the one after them that ran to the end.
    QCOMPARE(steps, 5);
}

void TestSettingsStore::saveFailingAtEachStep()
{
    // A step that fails (a full disk) keeps the old file, leaves nothing beside it and says
    // why; once the file is in place, a folder that cannot be flushed is no failure.
    const std::string before = "[tiko]\r\nBirth=3\r\n";
    // The numbers 0 to 4 are the ReplaceStep values, the same ones that index stepNames. A new
    // step needs a new name there and a new bound here.
    for (int failAt = 0; failAt < 5; ++failAt) {
        const QString folder = m_dir->filePath(QString::number(failAt));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + "/setting.ini";
        QVERIFY(WriteFileBytes(file, before));
        // Returning an error number makes just this step fail, and the save must then clean up
        // after itself. This differs from StopReplace in the test above, where the temporary may
        // stay behind.
        SetReplaceSeam([&](ReplaceStep step) { return static_cast<int>(step) == failAt ? ENOSPC : 0; });
        const FileResult result = SaveSettingsFile(QFile::encodeName(file).toStdString(), changedSettings());
        SetReplaceSeam(nullptr);
        // Flushing the folder comes after the rename, so the new file is already in place.
        // Reporting a failure at that point would tell the person that the settings were not saved
        // although they were.
        const bool inPlace = failAt == static_cast<int>(ReplaceStep::SyncFolder);
        QVERIFY2(result.error == (inPlace ? 0 : ENOSPC), stepNames[failAt]);
        // The inequality works as an exclusive or: the file must hold the old bytes exactly when
        // the step came before the file was in place.
        QVERIFY2((ReadFileBytes(file) == before) != inPlace, stepNames[failAt]);
        QVERIFY2(filesIn(folder) == QStringList{"setting.ini"}, stepNames[failAt]);
    }
}

void TestSettingsStore::strayTemporariesRemoved()
{
    const QString folder = m_dir->path();
    // A temporary is named with a dot, the file's name, another dot and six letters or digits.
    // Names that miss this by one detail are in the list below: three characters, seven, no
    // leading dot, or another file's name.
    const QStringList strays{".setting.ini.ZZZZZZ", ".setting.ini.a1B2c3"}; // sorted
    // The person's own files, other files' temporaries, and names that are almost ours.
    const QStringList kept{"setting.ini", "setting.ini.backup", "setting.ini.a1B2c3", ".setting.ini.bak",
                           ".setting.ini.a1B2c3d", ".Msg.txt.a1B2c3", "Msg.txt"};
    for (const QString &name : strays + kept)
        QVERIFY(WriteFileBytes(folder + "/" + name, "x"));
    // "folder", "linked" and "recent" also have six letters, so these names fit the pattern
    // completely. Only their kind or their age saves them: a folder, a symbolic link and a file
    // that is too new.
    QVERIFY(QDir(folder).mkdir(".setting.ini.folder"));
    QVERIFY(QFile::link(folder + "/Msg.txt", folder + "/.setting.ini.linked"));
    // Has to run before the recent file is written, or that one would look old as well and be
    // removed.
    AgeFiles(folder);
    // Written a moment ago: a save may be under way.
    QVERIFY(WriteFileBytes(folder + "/.setting.ini.recent", "x"));

    // The removed files come back as full paths. They are reduced to names and sorted, so the test
    // does not depend on the order in which the folder was read.
    const std::vector<std::string> removed = RemoveStrayTemporaries(path(*m_dir, "setting.ini"), std::chrono::minutes(1));
    QStringList removedNames;
    for (const std::string &stray : removed)
        removedNames << QFileInfo(QFile::decodeName(QByteArray::fromStdString(stray))).fileName();
    removedNames.sort();
    QCOMPARE(removedNames, strays);
    QStringList left = kept + QStringList{".setting.ini.linked", ".setting.ini.recent"};
    left.sort();
    QStringList found = filesIn(folder);
    found.sort();
    QCOMPARE(found, left);
    // Checked separately because filesIn lists no folders, so its loss would not show in the
    // comparison above.
    QVERIFY(QFileInfo(folder + "/.setting.ini.folder").isDir());
}

void TestSettingsStore::merge_data()
{
    // Each side as Rate|Comment|FamilyAuto; base is what both started from.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("older");
    QTest::addColumn<QString>("newer");
    QTest::addColumn<QString>("merged");
    QTest::newRow("nothing changed") << "300000|a|0" << "300000|a|0" << "300000|a|0" << "300000|a|0";
    QTest::newRow("newer changed a key: its value") << "300000|a|0" << "300000|a|0" << "8000|a|0" << "8000|a|0";
    QTest::newRow("older changed a key: its value stays") << "300000|a|0" << "45000|a|1" << "300000|a|0"
                                                          << "45000|a|1";
    QTest::newRow("each changed another key: both kept") << "300000|a|0" << "300000|b|1" << "8000|a|0"
                                                         << "8000|b|1";
    QTest::newRow("both changed one key: newer's") << "300000|a|0" << "45000|b|0" << "8000|c|0" << "8000|c|0";
    // A side counts as having changed a key only if its value differs from base. The newer side
    // equals base here, so its 300000 is no change and the older side's 45000 stands.
    QTest::newRow("newer went back to base: older's change stays") << "300000|a|0" << "45000|a|0" << "300000|a|0"
                                                                   << "45000|a|0";
}

// A merge from three sides, decided key by key: the newer value where it differs from base,
// otherwise the older one. In the row where each changed another key, Rate 8000 comes from newer
// and b with 1 from older.
void TestSettingsStore::merge()
{
    QFETCH(QString, base);
    QFETCH(QString, older);
    QFETCH(QString, newer);
    QFETCH(QString, merged);
    const auto settings = [](const QString &text, bool local) {
        const QStringList parts = text.split('|');
        Settings value;
        value.Rate = parts[0].toInt();
        value.Comment = parts[1].toStdString();
        value.FamilyAuto = parts[2] == "1";
        value.local = local; // read only: never merged
        return value;
    };
    // Only the older side has local set, and the result must have it too. Birth is never set on
    // any side, so it has to come out at its default.
    const Settings result = MergeSettings(settings(base, false), settings(older, true), settings(newer, false));
    QCOMPARE(QString::number(result.Rate) + '|' + QString::fromStdString(result.Comment) + '|' +
                 (result.FamilyAuto ? "1" : "0"),
             merged);
    QVERIFY(result.local);
    QCOMPARE(result.Birth, Settings().Birth);
}

// Judges text while it is being typed into a field for 30 to 32767. Intermediate means that more
// digits could still lead to a valid number, Invalid that none could, and Acceptable that the text
// is in range as it stands.
void TestSettingsStore::numberInput_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state"); // NumberInput
    const int acceptable = int(NumberInput::Acceptable);
    const int intermediate = int(NumberInput::Intermediate);
    const int invalid = int(NumberInput::Invalid);
    QTest::newRow("empty: more to come") << "" << intermediate;
    QTest::newRow("the lowest") << "30" << acceptable;
    QTest::newRow("the highest") << "32767" << acceptable;
    QTest::newRow("one past the highest") << "32768" << invalid;
    QTest::newRow("too many digits") << "100000" << invalid;
    // 5 is below 30, but one more digit makes it 50 to 59. Refusing it would make it impossible to
    // type any such number. Above the range no further digit helps, so 32768 is invalid at once.
    QTest::newRow("5 can become 50") << "5" << intermediate;
    QTest::newRow("29 can become 290") << "29" << intermediate;
    QTest::newRow("3276 is a number of the range") << "3276" << acceptable;
    QTest::newRow("9999 is too") << "9999" << acceptable;
    QTest::newRow("a leading zero") << "030" << invalid;
    // Zero differs from 5 in that nothing can follow it: any longer text would have a leading
    // zero, which the row above refuses.
    QTest::newRow("zero") << "0" << invalid;
    QTest::newRow("a letter") << "3O" << invalid;
    QTest::newRow("a sign") << "-30" << invalid;
    QTest::newRow("a blank") << " 30" << invalid;
    QTest::newRow("full-width digits") << "３０" << invalid;
}

void TestSettingsStore::numberInput()
{
    QFETCH(QString, text);
    QFETCH(int, state);
    QCOMPARE(int(CheckNumberInput(text.toStdString(), 30, 32767)), state);
}

// Empty bytes stand for a variable that is not set. When neither variable gives a folder, the
// result is the empty string and not some path relative to the working directory.
void TestSettingsStore::autostartFolder_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("folder");

    QTest::newRow("XDG_CONFIG_HOME") << QByteArray("/x/conf") << QByteArray("/home/u") << "/x/conf/autostart";
    QTest::newRow("unset falls back to HOME") << QByteArray() << QByteArray("/home/u") << "/home/u/.config/autostart";
    QTest::newRow("relative one is ignored") << QByteArray("conf") << QByteArray("/home/u")
                                             << "/home/u/.config/autostart";
    QTest::newRow("neither known") << QByteArray() << QByteArray() << "";
}

void TestSettingsStore::autostartFolder()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, home);
    QFETCH(QString, folder);
    // HOME is saved and put back before the comparison, because a failing comparison leaves the
    // function at once and later tests would run with the wrong home. XDG_CONFIG_HOME needs no
    // such care, since init sets it again for every row.
    const QByteArray oldHome = qgetenv("HOME");
    if (config.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", config);
    if (home.isEmpty())
        qunsetenv("HOME");
    else
        qputenv("HOME", home);
    const QString got = QString::fromStdString(AutostartFolder());
    qputenv("HOME", oldHome);
    QCOMPARE(got, folder);
}

void TestSettingsStore::autostartWrittenAndRemoved()
{
    const QString entry = m_dir->filePath("config/autostart/Tiko!Kiroru.desktop");
    // Switching off something that was never on is a success, even though the autostart folder
    // does not exist yet. A caller can therefore apply the setting without asking first.
    QVERIFY(SetAutostart(false, "/opt/kiroru/kiroru", "")); // nothing to remove
    QVERIFY(!AutostartExists(""));
    QVERIFY(SetAutostart(true, "/opt/kiroru/kiroru", ""));
    QVERIFY(AutostartExists(""));
    QCOMPARE(ReadFileBytes(entry), std::string("[Desktop Entry]\nType=Application\nName=Tiko!Kiroru\n"
                                               "TryExec=/opt/kiroru/kiroru\nExec=\"/opt/kiroru/kiroru\"\nIcon=kiroru\n"));
    QVERIFY(SetAutostart(false, "/opt/kiroru/kiroru", ""));
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!AutostartExists(""));

    // The failure comes back with its reason.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config-is-a-file")));
    // A plain file now stands where the configuration folder should be, so nothing can exist below
    // it and the system answers ENOTDIR. Removal reports this too: only an entry that is simply
    // missing counts as already removed.
    QVERIFY(WriteFileBytes(m_dir->filePath("config-is-a-file"), "x"));
    const FileResult failed = SetAutostart(true, "/opt/kiroru/kiroru", "");
    QCOMPARE(failed.error, ENOTDIR);
    QCOMPARE(SetAutostart(false, "/opt/kiroru/kiroru", "").error, ENOTDIR);
}

// The rows give only the lines that depend on the profile; autostartEntryPerProfile puts the fixed
// head and the Icon line around them.
void TestSettingsStore::autostartEntryPerProfile_data()
{
    QTest::addColumn<QByteArray>("dir");
    QTest::addColumn<QByteArray>("lines"); // the entry between Type and Icon

    QTest::newRow("the default profile keeps its name")
        << QByteArray() << QByteArray("Name=Tiko!Kiroru\nTryExec=/usr/bin/kiroru\nExec=\"/usr/bin/kiroru\"\n");
    QTest::newRow("a profile says which folder it starts")
        << QByteArray("/p/two")
        << QByteArray("Name=Tiko!Kiroru (two)\nComment=Starts the mascot of the profile /p/two\n"
                      "Comment[ja]=/p/two のキロルを起動します\nTryExec=/usr/bin/kiroru\n"
                      "Exec=\"/usr/bin/kiroru\" \"--dir\" \"/p/two\"\n");
    QTest::newRow("a Japanese folder name")
        << QByteArray("/home/u/仕事") << QByteArray("Name=Tiko!Kiroru (仕事)\nComment=Starts the mascot of the profile "
                                                    "/home/u/仕事\nComment[ja]=/home/u/仕事 のキロルを起動します\n"
                                                    "TryExec=/usr/bin/kiroru\nExec=\"/usr/bin/kiroru\" \"--dir\" "
                                                    "\"/home/u/仕事\"\n");
    // One backslash in the folder name becomes two in the plain values, and four in Exec: quoting
    // the argument doubles it, then the general escaping of a value doubles it again. With only
    // one of the two rounds, a different folder would be started.
    QTest::newRow("a backslash is escaped in every value")
        << QByteArray("/p/a\\b")
        << QByteArray("Name=Tiko!Kiroru (a\\\\b)\nComment=Starts the mascot of the profile /p/a\\\\b\n"
                      "Comment[ja]=/p/a\\\\b のキロルを起動します\nTryExec=/usr/bin/kiroru\n"
                      "Exec=\"/usr/bin/kiroru\" \"--dir\" \"/p/a\\\\\\\\b\"\n");
    // A displayed text must be UTF-8, so the name falls back on the first eight hex digits of the
    // MD5 of the whole path, and both Comment lines are left out. Exec still carries the raw
    // bytes, since only they lead to the folder.
    const QByteArray hashed = "Tiko!Kiroru-" + QByteArray::fromStdString(MD5Hex("/p/\x93\x8c\x8b\x9e").substr(0, 8));
    QTest::newRow("a folder name that is not UTF-8 is named by its hash")
        << QByteArray("/p/\x93\x8c\x8b\x9e")
        << "Name=" + hashed + "\nTryExec=/usr/bin/kiroru\nExec=\"/usr/bin/kiroru\" \"--dir\" \"/p/\x93\x8c\x8b\x9e\"\n";
    // A raw line break would end the line and turn the rest of the folder name into a line of its
    // own. In Exec it is therefore written as a backslash and the letter n.
    const QByteArray lined = "Tiko!Kiroru-" + QByteArray::fromStdString(MD5Hex("/p/a\nb").substr(0, 8));
    QTest::newRow("a line break in the folder name: named by its hash")
        << QByteArray("/p/a\nb") << "Name=" + lined + "\nTryExec=/usr/bin/kiroru\nExec=\"/usr/bin/kiroru\" \"--dir\" \"/p/a\\nb\"\n";
}

void TestSettingsStore::autostartEntryPerProfile()
{
    QFETCH(QByteArray, dir);
    QFETCH(QByteArray, lines);
    QCOMPARE(QByteArray::fromStdString(AutostartEntry("/usr/bin/kiroru", dir.toStdString())),
             "[Desktop Entry]\nType=Application\n" + lines + "Icon=kiroru\n");
}

void TestSettingsStore::autostartEntriesOfTwoProfiles()
{
    // The default profile keeps the name entries have always had; each other folder has
    // its own, the same at every start, so two profiles never take each other's entry.
    QCOMPARE(AutostartEntryName(""), std::string("Tiko!Kiroru"));
    // The name depends on the path alone, so a later start finds the entry written by an earlier
    // one. If it varied between starts, switching off would miss the old entry and the program
    // would keep starting.
    const std::string two = AutostartEntryName("/p/two");
    QCOMPARE(two, "Tiko!Kiroru-" + MD5Hex("/p/two").substr(0, 8));
    QCOMPARE(AutostartEntryName("/p/two"), two);
    QVERIFY(AutostartEntryName("/p/three") != two);

    QVERIFY(SetAutostart(true, "/usr/bin/kiroru", ""));
    QVERIFY(SetAutostart(true, "/usr/bin/kiroru", "/p/two"));
    const QString twoEntry = m_dir->filePath(QString::fromStdString("config/autostart/" + two + ".desktop"));
    QCOMPARE(ReadFileBytes(twoEntry), AutostartEntry("/usr/bin/kiroru", "/p/two"));
    QCOMPARE(ReadFileBytes(m_dir->filePath("config/autostart/Tiko!Kiroru.desktop")), AutostartEntry("/usr/bin/kiroru", ""));

    // Removing the entry of one profile must leave the other in place, so both are checked after a
    // single removal.
    QVERIFY(SetAutostart(false, "/usr/bin/kiroru", "/p/two"));
    QVERIFY(!AutostartExists("/p/two"));
    QVERIFY(AutostartExists(""));
}

// Each name serves both as the program's folder and in the profile's name, so it has to survive
// quoting in the program path and in an argument. The names with "touch pwned" would create a file
// of that name if a shell ever evaluated them.
void TestSettingsStore::autostartEntryStartsExactlyTheProgram_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("blanks") << "with some blanks";
    QTest::newRow("double and single quotes") << "say \"hi\" it's";
    QTest::newRow("dollar and command substitution") << "$HOME $(touch pwned) `touch pwned`";
    QTest::newRow("percent field codes") << "100% %f %u %%";
    QTest::newRow("backslashes") << "back\\slash\\\\ \\\" \\n";
    QTest::newRow("shell operators") << "a; touch pwned & b | c > d < e";
    QTest::newRow("non-ASCII") << "きろる 設定";
}

// Checks the escaping against a real launcher instead of an expected string: the entry is written,
// gio starts it, and the started script reports the path and arguments it really received.
void TestSettingsStore::autostartEntryStartsExactlyTheProgram()
{
    QFETCH(QString, folder);
    const QString gio = QStandardPaths::findExecutable("gio");
    // The missing tool is a failure and not a skip, so this check cannot drop out unnoticed.
    if (gio.isEmpty())
        QFAIL("gio (libglib2.0-bin) is needed to launch the desktop entry");

    // A program that records how it was started; the profile folder is named alike. The
    // desktop refuses an entry whose TryExec does not name the program.
    const QString programFolder = m_dir->filePath(folder);
    QVERIFY(QDir().mkpath(programFolder));
    const QString program = programFolder + "/kiroru run";
    // The script writes its own path, the number of arguments and then each argument on a line of
    // its own. The count shows whether a name with blanks was split, and quoted "$@" keeps every
    // argument whole.
    QVERIFY(WriteFileBytes(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > \"$KIRORU_MARKER\"\n"));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // This folder is never created; the path is only handed over as the argument after --dir.
    const QString profile = programFolder + "/profile " + folder;
    const std::string dir = QFile::encodeName(profile).toStdString();
    QVERIFY(SetAutostart(true, QFile::encodeName(program).toStdString(), dir));

    const QString marker = m_dir->filePath("marker");
    QProcess launch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KIRORU_MARKER", marker);
    launch.setProcessEnvironment(environment);
    // A stray "touch pwned" would create its file in the working directory. Fixing that directory
    // makes the place known, so the check at the end can look there as well as beside the program.
    launch.setWorkingDirectory(m_dir->path());
    launch.start(gio, {"launch", QFile::decodeName(QByteArray::fromStdString(AutostartEntryPath(dir)))});
    QVERIFY(launch.waitForFinished(10000));
    QCOMPARE(launch.exitCode(), 0);
    const QString expected = program + "\n2\n--dir\n" + profile + "\n";
    // The exit code above belongs to gio, not to the program it launched, which may still be
    // running. The marker is therefore polled for up to ten seconds. The expected text is the
    // path, the count 2, "--dir" and the profile.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(ReadFileBytes(marker)), expected, 10000);
    QVERIFY(!QFile::exists(m_dir->filePath("pwned")));
    QVERIFY(!QFile::exists(programFolder + "/pwned"));
}

// Runs with a QCoreApplication, so the tests need no display. The class is declared in this source
// file, so its moc output has to be included at the end.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
