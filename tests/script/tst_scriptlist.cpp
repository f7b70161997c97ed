// SPDX-License-Identifier: MIT
// The scripts of the menu as records: what idle draws may pick, how failures count, and
// what a plainly broken result is.
#include "script/ScriptFiles.h"
#include "script/ScriptList.h"
#include "script/ScriptRun.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QTest>

#include <filesystem>

// Lets checkResult_data hand over the expected fault as a typed column, which QFETCH in
// checkResult reads back as the same type.
Q_DECLARE_METATYPE(ResultFault)

class TestScriptList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void checkResult_data();
    void checkResult();
    void failuresInARow_data();
    void failuresInARow();
    void buildReadsEachScriptOnce();
    void rebuildKeepsCountsOfUnchangedScripts();
    void rebuildReadsOnlyWrittenScripts();
    void scriptSizeBound_data();
    void scriptSizeBound();

private:
    std::string write(const QString &name, const std::string &utf8);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestScriptList::init()
{
    // Qt Test calls init before each test and each data row. Assigning the new folder destroys the
    // old QTemporaryDir, which deletes what the last row wrote, so no record can come from an
    // earlier row.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(m_dir->path()).mkdir("Scripts"));
}

// Returns the path in the form by which Failed and Succeeded look up a record, so a test can keep
// it and report runs of that script.
std::string TestScriptList::write(const QString &name, const std::string &utf8)
{
    const QString path = m_dir->filePath("Scripts/" + name);
    // QVERIFY cannot stand here: on failure it returns without a value, and this function has to
    // return a string.
    if (!WriteFileBytes(path, sj(utf8)))
        qFatal("cannot write %s", qPrintable(path));
    return path.toStdString();
}

void TestScriptList::checkResult_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ResultFault>("fault");
    QTest::newRow("a headline") << QByteArray("雪が降った") << ResultFault::None;
    QTest::newRow("empty") << QByteArray() << ResultFault::Empty;
    QTest::newRow("blanks and line breaks only") << QByteArray(" \t\r\n") << ResultFault::Empty;
    QTest::newRow("a page's head") << QByteArray("<head><title>x</title>") << ResultFault::Markup;
    // No '>' follows the '<', so there is no whole tag to object to.
    QTest::newRow("a tag cut in two") << QByteArray("a <b") << ResultFault::None;
    QTest::newRow("a comparison") << QByteArray("3 > 2") << ResultFault::None;
    // Both brackets occur, but no '>' comes after the '<'. A check that merely looked for the two
    // characters would call this markup.
    QTest::newRow("> before <") << QByteArray("a > b < c") << ResultFault::None;
    // Decoded only after the check: written as references, they are the page's own words.
    QTest::newRow("references of angle brackets") << QByteArray("&lt;b&gt;") << ResultFault::None;
    // The wrapper opens with '<' and ends with '>', so it counts as markup although a real
    // headline is inside.
    QTest::newRow("a CDATA wrapper left whole") << QByteArray("<![CDATA[見出し]]>") << ResultFault::Markup;
}

void TestScriptList::checkResult()
{
    QFETCH(QByteArray, text);
    QFETCH(ResultFault, fault);
    QCOMPARE(CheckResult(sj(text.toStdString())), fault);
}

void TestScriptList::failuresInARow_data()
{
    QTest::addColumn<QString>("runs"); // F a failed idle run, S one that came to a result
    QTest::addColumn<bool>("drawn");   // still among the idle draws afterwards
    QTest::addColumn<int>("leftOutAt"); // the run (1-based) whose failure left it out; 0 none
    QTest::newRow("no run") << "" << true << 0;
    QTest::newRow("two failures") << "FF" << true << 0;
    QTest::newRow("three in a row") << "FFF" << false << 3;
    // The count goes 1, 2, 0, 1, 2: the result in between clears it, so four failures do not reach
    // the limit of three.
    QTest::newRow("a result in between") << "FFSFF" << true << 0;
    // Here the count goes 0, 1, 2, 0, 1, 2, 3, which makes the seventh run the one that leaves the
    // script out.
    QTest::newRow("three after a result") << "SFFSFFF" << false << 7;
    QTest::newRow("left out stays out after a result") << "FFFS" << false << 3;
    QTest::newRow("said once, at the third") << "FFFFF" << false << 3;
}

void TestScriptList::failuresInARow()
{
    QFETCH(QString, runs);
    QFETCH(bool, drawn);
    QFETCH(int, leftOutAt);
    const std::string paged = write("paged.tks", "@address=http://127.0.0.1/\r\n");
    // The address stands in a comment line, so the script is listed but its record names no page.
    write("menuonly.tks", "@caption='占い'\r\n//@address=http://127.0.0.1/\r\n");
    ScriptList list;
    QVERIFY(list.Build({m_dir->filePath("Scripts").toStdString()}).empty());
    QCOMPARE(list.size(), 2u);
    int saidAt = 0;
    for (int i = 0; i < runs.size(); ++i) {
        if (runs[i] == 'S')
            list.Succeeded(paged);
        else if (list.Failed(paged)) {
            // Failed answers true just for the failure that leaves the script out. A second true
            // would find saidAt already set and end the test here.
            QCOMPARE(saidAt, 0);
            saidAt = i + 1;
        }
    }
    QCOMPARE(saidAt, leftOutAt);
    // menuonly.tks sorts first and names no page: never drawn.
    QCOMPARE(list.IdleCandidates(), drawn ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
    // A path without a record in the list leaves nothing out: Failed answers false.
    QVERIFY(!list.Failed(m_dir->filePath("Scripts/gone.tks").toStdString()));
}

void TestScriptList::buildReadsEachScriptOnce()
{
    write("b.tks", "@caption='天気(&T)'\r\n@address=http://127.0.0.1/t\r\n");
    // These bytes skip sj, which write() applies, and that earns the SavedAsUtf8 note. The script
    // is listed all the same, with a usable caption.
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/a.tks"), "@caption='ニュース'\r\n")); // saved as UTF-8
    // A folder may carry a script's suffix. It gets a note but no record, which is why the size
    // below is two and not three.
    QVERIFY(QDir(m_dir->path()).mkpath("Scripts/folder.tks"));
    ScriptList list;
    const std::vector<ScriptListNote> notes = list.Build({m_dir->filePath("Scripts").toStdString()});
    QCOMPARE(notes.size(), 2u);
    QCOMPARE(notes[0].kind, ScriptListNote::NotAFile);
    QCOMPARE(QString::fromStdString(notes[0].path), m_dir->filePath("Scripts/folder.tks"));
    QCOMPARE(notes[1].kind, ScriptListNote::SavedAsUtf8);
    QCOMPARE(QString::fromStdString(notes[1].path), m_dir->filePath("Scripts/a.tks"));
    QCOMPARE(list.size(), 2u);
    QCOMPARE(list[0].caption, sj("ニュース"));
    QVERIFY(!list[0].namesPage);
    QCOMPARE(list[1].caption, sj("天気(&T)"));
    QVERIFY(list[1].namesPage);
    // Read once: the file changed on disk is not what the record says until the next build.
    write("b.tks", "@caption='別'\r\n");
    QCOMPARE(list[1].caption, sj("天気(&T)"));
}

void TestScriptList::rebuildKeepsCountsOfUnchangedScripts()
{
    const std::string kept = write("kept.tks", "@address=http://127.0.0.1/k\r\n");
    const std::string edited = write("edited.tks", "@address=http://127.0.0.1/e\r\n");
    ScriptList list;
    const std::vector<std::string> folders{m_dir->filePath("Scripts").toStdString()};
    list.Build(folders);
    // Both scripts take exactly as many failures as leave them out, so any difference after the
    // rebuild comes from the rebuild itself.
    for (int i = 0; i < ScriptList::FailuresToLeaveOut; ++i) {
        list.Failed(kept);
        list.Failed(edited);
    }
    QVERIFY(list.IdleCandidates().empty());
    // The person mends one script; a new one comes beside them.
    write("edited.tks", "@address=http://127.0.0.1/mended\r\n");
    // The two added seconds make the new time differ from the recorded one even where both writes
    // fall within one step of the file system's clock.
    std::filesystem::last_write_time(edited, std::filesystem::last_write_time(edited) + std::chrono::seconds(2));
    write("new.tks", "@address=http://127.0.0.1/n\r\n");
    list.Build(folders);
    QCOMPARE(list.size(), 3u);
    QCOMPARE(list[0].path, edited);
    // A script that is read again starts with a count of zero, so mending it brings it back among
    // the idle draws.
    QCOMPARE(list[0].failures, 0);
    QCOMPARE(list[1].path, kept);
    QCOMPARE(list[1].failures, ScriptList::FailuresToLeaveOut);
    // Index 1 is kept.tks, whose three failures outlived the rebuild; the mended and the new
    // script stand around it.
    QCOMPARE(list.IdleCandidates(), (std::vector<std::size_t>{0, 2}));
}

void TestScriptList::rebuildReadsOnlyWrittenScripts()
{
    const std::string same = write("a.tks", "@caption='あ'\r\n");
    const std::string edited = write("b.tks", "@caption='い'\r\n");
    ScriptList list;
    const std::vector<std::string> folders{m_dir->filePath("Scripts").toStdString()};
    QVERIFY(list.Build(folders).empty());
    // a.tks changes under a record with its time and size as they were: only a read would see it.
    const auto writtenAt = std::filesystem::last_write_time(same);
    write("a.tks", "@caption='う'\r\n");
    std::filesystem::last_write_time(same, writtenAt);
    write("b.tks", "@caption='え'\r\n");
    // The new caption takes as many bytes as the old one, so the time is the sign by which the
    // list can tell that b.tks was written.
    std::filesystem::last_write_time(edited, std::filesystem::last_write_time(edited) + std::chrono::seconds(2));
    QVERIFY(list.Build(folders).empty());
    QCOMPARE(list.size(), 2u);
    // The old caption shows that the record was carried over and the file was not read again.
    QCOMPARE(list[0].caption, sj("あ"));
    QCOMPARE(list[1].caption, sj("え"));
    // The same size and time, but a file of its own (saved by rename): read.
    const QString renamed = m_dir->filePath("Scripts/.a.tks.new");
    QVERIFY(WriteFileBytes(renamed, sj("@caption='お'\r\n")));
    std::filesystem::last_write_time(renamed.toStdString(), writtenAt);
    // The rename brings the set time and the equal size along, so a list that compared just those
    // two would keep the old caption.
    QVERIFY(std::rename(renamed.toLocal8Bit(), same.c_str()) == 0);
    QVERIFY(list.Build(folders).empty());
    QCOMPARE(list[0].caption, sj("お"));
}

void TestScriptList::scriptSizeBound_data()
{
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<bool>("listed");
    // The bound is inclusive: a script of exactly this many bytes is still listed.
    QTest::newRow("at the bound") << qulonglong{MaxScriptBytes} << true;
    QTest::newRow("one byte past") << qulonglong{MaxScriptBytes + 1} << false;
    QTest::newRow("a page's size") << qulonglong{16} * MaxScriptBytes << false;
}

void TestScriptList::scriptSizeBound()
{
    QFETCH(qulonglong, size);
    QFETCH(bool, listed);
    // The padding added by resize lands behind the "//", in a comment line, so the length alone
    // decides whether the script is listed.
    std::string script = sj("@caption='大'\r\n//");
    script.resize(size, 'x');
    const QString path = m_dir->filePath("Scripts/big.tks");
    QVERIFY(WriteFileBytes(path, script));
    ScriptList list;
    const std::vector<ScriptListNote> notes = list.Build({m_dir->filePath("Scripts").toStdString()});
    QCOMPARE(list.size(), listed ? 1u : 0u);
    QCOMPARE(notes.size(), listed ? 0u : 1u);
    if (!listed) {
        QCOMPARE(notes[0].kind, ScriptListNote::TooLarge);
        QCOMPARE(QString::fromStdString(notes[0].path), path);
    }
}

// The class with Q_OBJECT is declared in this .cpp and not in a header, so the moc output has to
// be included below it.
QTEST_MAIN(TestScriptList)
#include "tst_scriptlist.moc"
