// SPDX-License-Identifier: MIT
#include "app/Random.h"
#include "app/untTiko.h"
#include "platform/Text.h"
#include "script/Builtins.h"
#include "script/ScriptRun.h"
#include "script/kiroruscript.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// The explicit length keeps NUL bytes in the text. Comparing through QByteArray compares the raw
// bytes, so Shift_JIS text is checked without being converted first.
QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

/// Expected slotArray as "N=value" entries in UTF-8; the value is compared as Shift_JIS bytes.
using SlotChecks = QStringList;

const char *const messageFile = "###Hello\r\nhi\r\n###Tiko\r\nonly line\r\n###Empty\r\n";

} // namespace

namespace {

/// What a traced run said, one line each.
struct TraceRecorder : ScriptTrace
{
    // All four hooks write to one list, so a test can check the order between kinds of events as
    // well as their content.
    QStringList heard;
    void Statement(int line, std::string_view text) override
    {
        // The text is filled in last, so a %1 inside a script line is not taken for a placeholder.
        // Script text arrives as Shift_JIS and is converted for QString.
        heard << QString("%1: %2").arg(line).arg(QString::fromStdString(Utf8(text)));
    }
    // The entry starts with two blanks and a $. traceReportsTheSlotThatChanged filters on that
    // prefix, so the two must be changed together.
    void SlotChanged(int slot, const std::string &value) override
    {
        heard << QString("  $%1=%2").arg(slot).arg(QString::fromStdString(Utf8(value)));
    }
    void MarkerNotFound(int line, std::string_view name, const std::string &marker) override
    {
        // The name and the marker go in through one two-argument call, which replaces both in a
        // single pass. With chained calls a marker containing %3 would be rewritten.
        heard << QString("missing %1 %2 %3").arg(line).arg(QString::fromStdString(std::string(name)),
                                                          QString::fromStdString(Utf8(marker)));
    }
    void LabelNotFound(int line, const std::string &label) override
    {
        heard << QString("no label %1 %2").arg(line).arg(QString::fromStdString(label));
    }
};

} // namespace

// Tests the script language from single functions up to a whole page script. Most tests are pairs
// in which a _data method supplies rows and its partner runs each of them. run and builtins share
// runAndCheck, which looks only at the error line and the slots; tests that need the fault, the
// trace or slot sizes call RunScript themselves. The last stage goes through RunPageScript, which
// also fills the slots from a page, a month and a region.
class TestKiroruScript : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readScriptKey_data();
    void readScriptKey();
    void run_data();
    void run();
    void builtins_data();
    void builtins();
    void callBuiltinRejectsUnknownNames();
    void monthToFullWidth_data();
    void monthToFullWidth();
    void stripLineBreaks_data();
    void stripLineBreaks();
    void errorReasons_data();
    void errorReasons();
    void traceReportsStatementsSlotsAndMissingMarkers();
    void traceReportsTheSlotThatChanged_data();
    void traceReportsTheSlotThatChanged();
    void runPageScriptFillsSlotsAndKeepsTitleAfterError();
    void appendLimit_data();
    void appendLimit();
    void exampleFortuneScript_data();
    void exampleFortuneScript();

private:
    void runAndCheck(const QString &script, const QByteArray &page, int errorLine, const SlotChecks &checks);

    MessageFile m_messages;
    Random m_random{7};
    KatakanaShift m_shift;
};

// Qt Test calls this before each data row, so messages and shift state start afresh every time.
// m_random is not reset and runs on from row to row, so no row should expect a particular draw.
void TestKiroruScript::init()
{
    QVERIFY(m_messages.Parse(messageFile));
    m_shift = {};
}

// Rows for the "@key=value" header entries. An unclosed quote, a line without = and a missing key
// all give an empty text, so a caller cannot tell them apart by the result.
void TestKiroruScript::readScriptKey_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("quoted value") << "@caption='占い(&F)'" << "caption" << "占い(&F)";
    QTest::newRow("first entry wins") << "@caption='a'\n@caption='b'" << "caption" << "a";
    QTest::newRow("key case is ignored") << "@Caption='a'" << "CAPTION" << "a";
    // The second entry proves the point: the key of the first is "caption" with a trailing blank,
    // so the search passes it and ends at 'y'.
    QTest::newRow("blank before = belongs to the key") << "@caption ='x'\n@caption='y'" << "caption" << "y";
    // An unquoted value is not cut at //, or a URL would end right after its scheme. The price is
    // that a note behind it, trailing blank included, becomes part of the value.
    QTest::newRow("unquoted URL read whole, // and blanks included")
        << "@address=http://example.com/a?b=c // note " << "address" << "http://example.com/a?b=c // note ";
    QTest::newRow("quoted URL") << "@address='http://example.com/'  // note" << "address" << "http://example.com/";
    QTest::newRow("unclosed quote gives empty") << "@caption='abc" << "caption" << "";
    QTest::newRow("text after the closing quote ignored") << "@caption='a'b'" << "caption" << "a";
    QTest::newRow("indented entry is not found") << " @caption='x'" << "caption" << "";
    QTest::newRow("commented entry is not found") << "// @caption='x'" << "caption" << "";
    QTest::newRow("line without = has an empty key") << "@caption\n@caption=z" << "caption" << "z";
    // Were "@caption" read as the key caption, the search for the empty key would go on to "@=z"
    // and return z. The empty result shows that the first line was the match.
    QTest::newRow("empty key finds the line without =") << "@caption\n@=z" << "" << "";
    QTest::newRow("value runs past later =") << "@address=a=b" << "address" << "a=b";
    QTest::newRow("missing key") << "@caption='x'\n$1='y'" << "address" << "";
}

void TestKiroruScript::readScriptKey()
{
    QFETCH(QString, script);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const auto lines = SplitLines(sj(script.toStdString()));
    QCOMPARE(bytes(ReadScriptKey(lines, sj(key.toStdString()))), bytes(sj(value.toStdString())));
}

// Runs a script over fresh slots and checks the error line and the listed slots. The script is
// converted to Shift_JIS, but the page goes in as raw bytes, so a row can hold any encoding. A
// failed QCOMPARE returns from this helper only, so a caller must not rely on anything after the
// call.
void TestKiroruScript::runAndCheck(const QString &script, const QByteArray &page, int errorLine,
                                   const SlotChecks &checks)
{
    SlotArray slotArray;
    slotArray[PageSlot] = page.toStdString();
    slotArray[BirthSlot] = sj("３");
    slotArray[ChihouSlot] = sj("東京");
    const std::optional<ScriptError> error =
        RunScript(SplitLines(sj(script.toStdString())), slotArray, {m_messages, m_random, m_shift});
    // Script lines count from 1, which leaves 0 free to mean that the run ended without an error.
    QCOMPARE(error ? error->line : 0, errorLine);
    for (const QString &check : checks) {
        // Splitting at the first = lets the expected value hold further ones: "1=a=b" would check
        // slot 1 for "a=b". "18=" expects slot 18 to be empty.
        const qsizetype equals = check.indexOf('=');
        const auto slot = static_cast<std::size_t>(check.left(equals).toInt());
        QCOMPARE(bytes(slotArray.at(slot)), bytes(sj(check.mid(equals + 1).toStdString())));
    }
}

// Rows for the statement grammar, run over an empty page. Where an error is expected and the
// checks are empty, nothing is said about the slots.
void TestKiroruScript::run_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("errorLine"); // 0: no error
    QTest::addColumn<SlotChecks>("checks");

    QTest::newRow("headers and comments only") << "@caption='x'\n// nothing\n\n" << 0 << SlotChecks{"18=", "19="};
    // Two ranges apply. Assignments reach only $0 to $9, while calls reach slots 0 to 19, so
    // $0=$10 fails but trmstr$10 passes, and trmstr$20 is the first call refused at the upper end.
    QTest::newRow("variables stop at 9") << "$0=$10" << 1 << SlotChecks{};
    QTest::newRow("a call reaches the birth slot") << "trmstr$10\n$1='ok'" << 0 << SlotChecks{"1=ok"};
    QTest::newRow("call slot 20") << "trmstr$20" << 1 << SlotChecks{};
    QTest::newRow("call slot -1") << "trmstr$-1" << 1 << SlotChecks{};
    QTest::newRow("blanks around number and operator") << "$1 = 'x'" << 0 << SlotChecks{"1=x"};
    QTest::newRow("blank after $ of an assignment") << "$ 2+ 'y'" << 0 << SlotChecks{"2=y"};
    // In a call, a blank may stand before the slot number but not behind it. An assignment is
    // laxer: "$1 = 'x'" has blanks on both sides of its operator.
    QTest::newRow("blank before the colon of a call") << "trmstr$1 :'x'" << 1 << SlotChecks{};
    QTest::newRow("leading blank of a call's number") << "trmstr$ 1\n$1='ok'" << 0 << SlotChecks{"1=ok"};
    // Four hexadecimal spellings are covered: a second $, 0x, a bare x and 0X. xD is slot 13 and
    // 0Xc is slot 12, both beyond the variables but within reach of calls.
    QTest::newRow("hexadecimal slot numbers") << "$$1='a'\n$0x2='b'\ngetbirth$xD\ngetchihou$0Xc"
                                              << 0 << SlotChecks{"1=a", "2=b", "13=３", "12=東京"};
    QTest::newRow("signed slot number") << "getbirth$+3" << 0 << SlotChecks{"3=３"};
    QTest::newRow("hexadecimal takes no sign") << "getbirth$-x1" << 1 << SlotChecks{};
    // The number does not fit a signed 64-bit integer. It has to be refused, not wrapped round to
    // something that could fall within 0 to 19.
    QTest::newRow("huge slot number") << "trmstr$99999999999999999999" << 1 << SlotChecks{};
    // The earlier 'z' tells an empty store from no store at all: $1 must end up empty, with no
    // error raised.
    QTest::newRow("unterminated literal stores empty") << "$1='z'\n$1='abc" << 0 << SlotChecks{"1="};
    // The = takes precedence even inside quotes, so this line splits into "$1+'a" and "b'" and
    // fails. The next row is unharmed because its real = comes before the quoted +.
    QTest::newRow("= inside quotes is the operator") << "$1+'a=b'" << 1 << SlotChecks{};
    QTest::newRow("+ inside quotes of a store") << "$1='a+b'" << 0 << SlotChecks{"1=a+b"};
    QTest::newRow("append a variable to itself") << "$1='ab'\n$1+$1" << 0 << SlotChecks{"1=abab"};
    QTest::newRow("assignment without operator") << "$1" << 1 << SlotChecks{};
    QTest::newRow("assignment of nothing") << "$1=  " << 1 << SlotChecks{};
    QTest::newRow("unquoted value") << "$1=abc" << 1 << SlotChecks{};
    QTest::newRow("call without $") << "trmstr" << 1 << SlotChecks{};
    QTest::newRow("call with empty number") << "trmstr$" << 1 << SlotChecks{};
    // The name here is "delstr" with a trailing blank, which matches no built-in. Case is
    // forgiven, as the next row shows, but blanks are not.
    QTest::newRow("name is not trimmed") << "delstr $0:'a'" << 1 << SlotChecks{};
    QTest::newRow("name is lowercased") << "$1=' a '\nTrmStr$1" << 0 << SlotChecks{"1=a"};
    QTest::newRow("comment after a statement") << "$1='x' // note" << 0 << SlotChecks{"1=x"};
    // A // starts a comment when an even number of quotes stands before it: two here, none in
    // "$1=// 'x'", where the value is lost and the line fails. In "$1='a//b' // note" the first //
    // follows one quote, so the line is kept whole and the literal still ends at its closing
    // quote.
    QTest::newRow("// after an even count of quotes") << "$1='a'//'b'" << 0 << SlotChecks{"1=a"};
    QTest::newRow("quoted // keeps the whole line") << "$1='a//b' // note" << 0 << SlotChecks{"1=a//b"};
    QTest::newRow("// alone in a literal") << "$1='//'" << 0 << SlotChecks{"1=//"};
    QTest::newRow("comment eats the value") << "$1=// 'x'" << 1 << SlotChecks{};
    // The quoted // keeps the note on the line, so the jump looks for the label "done // note".
    // "#done" does not match it, and the skip runs to the end of the script.
    QTest::newRow("quoted // keeps a note in the jump label")
        << "$9='a//b'\nsetif$9\n?'a//b':done // note\n#done\n$1='skipped'" << 0 << SlotChecks{"1="};
    // setif copies $9 to the condition slot, and ? compares that slot with its value. When they
    // are equal, lines are passed over up to the matching # line; "bogus" would be an error if it
    // were run, so the clean end shows it was not.
    QTest::newRow("jump forward skips to the label")
        << "$9='true'\nsetif$9\n?'true':done\n$1='skipped'\nbogus\n#done\n$2='after'"
        << 0 << SlotChecks{"1=", "2=after"};
    QTest::newRow("label line is trimmed") << "$9='t'\nsetif$9\n?'t':done\n$1='no'\n#  done \n$2='yes'"
                                           << 0 << SlotChecks{"1=", "2=yes"};
    QTest::newRow("condition compares case-sensitively")
        << "$9='TRUE'\nsetif$9\n?'true':done\n$1='ran'\n#done" << 0 << SlotChecks{"1=ran"};
    // A jump searches only forward. The #early above it is out of reach, and the second one,
    // further down, ends the skip: $1 stays empty and $2 is set to 'no'.
    QTest::newRow("jump to a label above skips the rest")
        << "#early\n$9='x'\nsetif$9\n?'x':early\n$1='no'\n#early\n$2='no'" << 0 << SlotChecks{"1=", "2=no"};
    // Label lines are trimmed but the label named in a jump is not. With its leading blank it can
    // match no label line, so everything after the jump is skipped.
    QTest::newRow("jump label with a leading blank never clears")
        << "$9='t'\nsetif$9\n?'t': done\n$1='no'\n#done\n$2='no'" << 0 << SlotChecks{"1=", "2="};
    QTest::newRow("jump on a variable") << "$3='yes'\nsetif$3\n?$3:done\n$1='no'\n#done" << 0 << SlotChecks{"1="};
    QTest::newRow("jump not taken") << "$3='yes'\n$4='no'\nsetif$3\n?$4:done\n$1='ran'\n#done"
                                    << 0 << SlotChecks{"1=ran"};
    // The condition is met, yet an empty label starts no skip and the next line runs as usual.
    QTest::newRow("jump with an empty label jumps nowhere") << "$9='t'\nsetif$9\n?'t':\n$1='ran'"
                                                            << 0 << SlotChecks{"1=ran"};
    // The condition slot is empty here, so the jump would not be taken anyway. The error shows
    // that a jump's form is checked even when its condition does not hold.
    QTest::newRow("jump without colon") << "?'x'" << 1 << SlotChecks{};
    QTest::newRow("jump with a malformed value") << "?x:done" << 1 << SlotChecks{};
    // Skipped lines are not parsed: both the garbage and the out-of-range $10 would stop the run
    // if they were reached.
    QTest::newRow("errors in skipped lines go unnoticed") << "$9='t'\nsetif$9\n?'t':d\n!!garbage\n$0=$10\n#d"
                                                          << 0 << SlotChecks{};
    QTest::newRow("label without a pending jump has no effect") << "#x\n$1='a'" << 0 << SlotChecks{"1=a"};
    // The runner passes over an indented @ line as a header, although ReadScriptKey does not find
    // such an entry.
    QTest::newRow("indented header entry is skipped") << "   @caption='x'\n$1='a'" << 0 << SlotChecks{"1=a"};
    QTest::newRow("error line counts every line")
        << QString("// c\n").repeated(11) + "nosuch$1\n$1='late'" << 12 << SlotChecks{"1="};
    QTest::newRow("title kept after an error") << "$1='T'\nballoontitle$1\n\n$2=oops\nballoontips$1"
                                               << 4 << SlotChecks{"18=T", "19=", "2="};
}

void TestKiroruScript::run()
{
    QFETCH(QString, script);
    QFETCH(int, errorLine);
    QFETCH(SlotChecks, checks);
    runAndCheck(script, {}, errorLine, checks);
}

// Lets addColumn and QFETCH carry a ScriptFault. It has to stand outside any namespace and before
// the first use of the type as a column.
Q_DECLARE_METATYPE(ScriptFault)

void TestKiroruScript::errorReasons_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("line");
    QTest::addColumn<ScriptFault>("fault");
    // One fault can have several wordings, so the enum alone is not enough: trmstr$20 and
    // "trmstr$1 :'x'" are both BadSlot, but one text names the range and the other the surplus
    // character.
    QTest::addColumn<QString>("words"); // what the reason says, in part

    QTest::newRow("a name that is no built-in") << "// c\nnosuch$1" << 2 << ScriptFault::UnknownName
                                                << "「nosuch」という組み込み関数はありません";
    QTest::newRow("a line that is no statement") << "broken" << 1 << ScriptFault::NotAStatement << "文として読めません";
    QTest::newRow("an assignment without = or +") << "$1" << 1 << ScriptFault::NoOperator << "= も + も";
    QTest::newRow("a variable past 9") << "$0=$10" << 1 << ScriptFault::BadVariable << "$0 から $9";
    QTest::newRow("a target past 9") << "$12='x'" << 1 << ScriptFault::BadVariable << "$0 から $9";
    QTest::newRow("a call's slot past 19") << "trmstr$20" << 1 << ScriptFault::BadSlot << "0 から 19";
    QTest::newRow("a blank before a call's colon") << "trmstr$1 :'x'" << 1 << ScriptFault::BadSlot << "余分な文字";
    QTest::newRow("a value without quotes") << "$1=abc" << 1 << ScriptFault::MissingQuote << "引用符がありません";
    QTest::newRow("a call's argument without quotes") << "delstr$0:<b>" << 1 << ScriptFault::MissingQuote
                                                      << "引用符がありません";
    QTest::newRow("a jump without its label") << "$9='t'\nsetif$9\n?'t'" << 3 << ScriptFault::MissingLabel
                                              << "ラベルがありません";
    QTest::newRow("an append past the limit") << "$3='ab'\n" + QString("$3+$3\n").repeated(30) << 21
                                              << ScriptFault::TooLong << "長くなりすぎました";
}

void TestKiroruScript::errorReasons()
{
    QFETCH(QString, script);
    QFETCH(int, line);
    QFETCH(ScriptFault, fault);
    QFETCH(QString, words);
    SlotArray slotArray;
    const std::optional<ScriptError> error =
        RunScript(SplitLines(sj(script.toStdString())), slotArray, {m_messages, m_random, m_shift});
    // This must come before the lines that dereference error. QVERIFY leaves the function when
    // there is none.
    QVERIFY(error);
    QCOMPARE(error->line, line);
    QCOMPARE(error->fault, fault);
    const QString text = QString::fromStdString(Utf8(ScriptFaultText(*error)));
    // On failure the whole reason is printed, since the row holds only part of it.
    QVERIFY2(text.contains(words), qPrintable(text));
}

void TestKiroruScript::traceReportsStatementsSlotsAndMissingMarkers()
{
    TraceRecorder trace;
    SlotArray slotArray;
    slotArray[PageSlot] = sj("<p>雪</p>");
    const auto lines = SplitLines(sj("@caption='x'\ndelstr$0:'<title>'\ndelstr$0:'<p>'\ncutstr$0:'</div>'\n"
                                     "existstr$0:'雨'\n?'false':gone\n$1='never'\n"));
    QVERIFY(!RunScript(lines, slotArray, {m_messages, m_random, m_shift}, &trace));
    QCOMPARE(trace.heard, QStringList({"2: delstr$0:'<title>'", "missing 2 delstr <title>",
                                       "3: delstr$0:'<p>'", "  $0=雪</p>",
                                       "4: cutstr$0:'</div>'", "missing 4 cutstr </div>",
                                       "5: existstr$0:'雨'", "  $17=false",
                                       "6: ?'false':gone", "no label 6 gone"}));
}

// A change is reported only when the slot's content differs afterwards, and under the slot that
// was written, which may not be the one named: balloontips$0 reports $19 and existstr$0 reports
// $17.
void TestKiroruScript::traceReportsTheSlotThatChanged_data()
{
    QTest::addColumn<QByteArray>("page"); // as fetched, not converted
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("changes");
    QTest::newRow("the same text stored again") << QByteArray("p") << "$1='a'\n$1='a'" << QStringList{"  $1=a"};
    QTest::newRow("nothing appended") << QByteArray("p") << "$1='a'\n$1+''" << QStringList{"  $1=a"};
    QTest::newRow("an append") << QByteArray("p") << "$0+'q'" << QStringList{"  $0=pq"};
    // Two bytes of EUC-JP become two of Shift_JIS: the length alone would not tell.
    QTest::newRow("euctosjis of a kanji") << QByteArray("\xC0\xE3") << "euctosjis$0" << QStringList{"  $0=雪"};
    QTest::newRow("balloontips writes the text slot") << QByteArray("p") << "balloontips$0" << QStringList{"  $19=p"};
    QTest::newRow("balloontitle of what it holds") << QByteArray("p") << "balloontitle$0\nballoontitle$0"
                                                   << QStringList{"  $18=p"};
    QTest::newRow("setif twice") << QByteArray("p") << "setif$0\nsetif$0" << QStringList{"  $17=p"};
    QTest::newRow("existstr writes the condition") << QByteArray("p") << "existstr$0:'p'" << QStringList{"  $17=true"};
    QTest::newRow("trmstr with nothing to trim") << QByteArray("p") << "trmstr$0" << QStringList{};
    QTest::newRow("trmstr of blanks") << QByteArray(" p ") << "trmstr$0" << QStringList{"  $0=p"};
    QTest::newRow("deltags without tags") << QByteArray("p") << "deltags$0" << QStringList{};
    QTest::newRow("deltags") << QByteArray("<b>p") << "deltags$0" << QStringList{"  $0=p"};
    QTest::newRow("addret") << QByteArray("p") << "addret$0" << QStringList{"  $0=p\r\n"};
    // No birth month is set in this test, so getbirth copies an empty text. Into the empty $1 that
    // changes nothing, but over the page it wipes $0 and is reported.
    QTest::newRow("getbirth of an empty slot") << QByteArray("p") << "getbirth$1" << QStringList{};
    QTest::newRow("getbirth over the page") << QByteArray("p") << "getbirth$0" << QStringList{"  $0="};
    // The condition slot starts out empty and so equals '', which means this jump is really taken.
    QTest::newRow("a jump writes nothing") << QByteArray("p") << "?'':end\n#end" << QStringList{};
}

void TestKiroruScript::traceReportsTheSlotThatChanged()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, script);
    QFETCH(QStringList, changes);
    SlotArray slotArray;
    slotArray[PageSlot] = page.toStdString();
    TraceRecorder trace;
    QVERIFY(!RunScript(SplitLines(sj(script.toStdString())), slotArray, {m_messages, m_random, m_shift}, &trace));
    // Keeps only the slot changes, in order; statements and missing markers are dropped. The $ is
    // escaped because it would otherwise mean the end of the text.
    QCOMPARE(trace.heard.filter(QRegularExpression("^  \\$")), changes);
}

void TestKiroruScript::builtins_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("errorLine");
    QTest::addColumn<SlotChecks>("checks");

    // The marker occurs twice so that the first match can be told from the last: delstr must leave
    // "b<td>c", not "c", and cutstr must leave "a", not "a<td>b".
    const QByteArray td("a<td>b<td>c");
    QTest::newRow("delstr through the first marker") << td << "delstr$0:'<td>'" << 0 << SlotChecks{"0=b<td>c"};
    QTest::newRow("delstr marker at the end") << td << "delstr$0:'c'" << 0 << SlotChecks{"0="};
    // A marker that is missing, empty or not given at all leaves the slot as it was and is no
    // error. cutstr keeps the same rule for missing and empty markers.
    QTest::newRow("delstr missing marker") << td << "delstr$0:'<tr>'" << 0 << SlotChecks{"0=a<td>b<td>c"};
    QTest::newRow("delstr empty marker") << td << "delstr$0:''" << 0 << SlotChecks{"0=a<td>b<td>c"};
    QTest::newRow("delstr without argument") << td << "delstr$0" << 0 << SlotChecks{"0=a<td>b<td>c"};
    QTest::newRow("cutstr before the first marker") << td << "cutstr$0:'<td>'" << 0 << SlotChecks{"0=a"};
    QTest::newRow("cutstr missing marker") << td << "cutstr$0:'<tr>'" << 0 << SlotChecks{"0=a<td>b<td>c"};
    QTest::newRow("cutstr empty marker") << td << "cutstr$0:''" << 0 << SlotChecks{"0=a<td>b<td>c"};
    QTest::newRow("existstr on an empty slot") << QByteArray() << "existstr$0:'x'" << 0
                                               << SlotChecks{"17=false", "0="};
    QTest::newRow("existstr is case-sensitive") << QByteArray("abc") << "existstr$0:'ABC'" << 0
                                                << SlotChecks{"17=false", "0=abc"};
    QTest::newRow("existstr found") << QByteArray("abc") << "existstr$0:'bc'" << 0
                                    << SlotChecks{"17=true", "0=abc"};
    // A plain substring search finds an empty text anywhere, so this result needs a case of its
    // own.
    QTest::newRow("existstr empty search text") << QByteArray("abc") << "existstr$0:''" << 0
                                                << SlotChecks{"17=false"};
    // The search goes by bytes, not characters. In Shift_JIS ソ is 0x83 0x5C, and its second byte
    // is the code of the backslash, so the backslash counts as found.
    QTest::newRow("existstr matches a trail byte") << bytes(sj("ソ")) << "$1='\\'\nexiststr$0:$1" << 0
                                                   << SlotChecks{"17=true"};
    // Slot 17 is both searched and overwritten. The search has to be finished before the result is
    // stored.
    QTest::newRow("existstr on the condition slot itself") << QByteArray() << "$1='x'\nsetif$1\nexiststr$17:'x'"
                                                           << 0 << SlotChecks{"17=true"};
    // A > outside a tag is dropped as well. The blanks on either side of it stay, hence the two
    // blanks in the result.
    QTest::newRow("deltags with a stray >") << QByteArray("<p>Hi</p> > ok") << "deltags$0" << 0
                                            << SlotChecks{"0=Hi  ok"};
    QTest::newRow("deltags unclosed <") << QByteArray("x<y") << "deltags$0" << 0 << SlotChecks{"0=x"};
    // Tags do not nest: the first > closes what the first < opened, d is kept, and the second > is
    // dropped as a stray. That leaves a, d and e.
    QTest::newRow("deltags nested <") << QByteArray("a<b<c>d>e") << "deltags$0" << 0 << SlotChecks{"0=ade"};
    QTest::newRow("deltags empty") << QByteArray() << "deltags$0" << 0 << SlotChecks{"0="};
    QTest::newRow("deltags keeps entities and kanji") << bytes(sj("<b>表&amp;示</b>")) << "deltags$0" << 0
                                                      << SlotChecks{"0=表&amp;示"};
    QTest::newRow("trmstr blanks and tabs only") << QByteArray(" \t \t") << "trmstr$0" << 0 << SlotChecks{"0="};
    // Line ends and control characters such as \x01 are trimmed along with ordinary blanks. The
    // full-width blank, two bytes in Shift_JIS, counts as text and stays.
    QTest::newRow("trmstr keeps full-width blanks") << bytes(sj(" \r\n　天気　\x01")) << "trmstr$0" << 0
                                                    << SlotChecks{"0=　天気　"};
    QTest::newRow("trmstr ignores a quoted argument") << QByteArray(" a ") << "trmstr$0:'ignored'" << 0
                                                      << SlotChecks{"0=a"};
    // trmstr makes no use of its argument, but the argument is still parsed first. A malformed one
    // stops the line before the slot is touched, so the blanks remain.
    QTest::newRow("trmstr with a malformed argument") << QByteArray(" a ") << "trmstr$0:ignored" << 1
                                                      << SlotChecks{"0= a "};
    // Covers the widths EUC-JP mixes: two bytes for あ, the 0x8E prefix for half-width ｱ, which
    // becomes a single byte in Shift_JIS, and plain ASCII. The x also ends the \xB1 escape, as it
    // is no hexadecimal digit.
    QTest::newRow("euctosjis") << QByteArray("\xA4\xA2\x8E\xB1x") << "euctosjis$0" << 0
                               << SlotChecks{"0=あｱx"};
    QTest::newRow("balloontitle and balloontips") << QByteArray("t") << "balloontitle$0\n$1='x'\nballoontips$1"
                                                  << 0 << SlotChecks{"18=t", "19=x"};
    // balloontips copies, so the line end added to slot 19 afterwards does not show up in $0.
    QTest::newRow("addret after balloontips") << QByteArray("t") << "balloontips$0\naddret$19" << 0
                                              << SlotChecks{"19=t\r\n", "0=t"};
    QTest::newRow("getbirth into the title slot") << QByteArray() << "getbirth$18" << 0 << SlotChecks{"18=３"};
    QTest::newRow("getchihou") << QByteArray() << "getchihou$5" << 0 << SlotChecks{"5=東京"};
    QTest::newRow("setif then jump") << QByteArray() << "$3='yes'\nsetif$3\n?'yes':found\n$1='no'\n#found"
                                     << 0 << SlotChecks{"17=yes", "1="};
    QTest::newRow("gettiko ignores case of the section") << QByteArray() << "gettiko$1:'tIKO'" << 0
                                                         << SlotChecks{"1=only line"};
    QTest::newRow("gettiko unknown section gives line 0") << QByteArray() << "gettiko$1:'nope'" << 0
                                                          << SlotChecks{"1=###Hello"};
    QTest::newRow("gettiko section without lines") << QByteArray() << "$1='x'\ngettiko$1:'empty'" << 0
                                                   << SlotChecks{"1="};
    QTest::newRow("unknown built-in") << QByteArray("p") << "deltag$0" << 1 << SlotChecks{"0=p"};
}

void TestKiroruScript::builtins()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, script);
    QFETCH(int, errorLine);
    QFETCH(SlotChecks, checks);
    runAndCheck(script, page, errorLine, checks);
}

// Calls the built-ins directly, without the runner. An unknown name must return false and leave
// the slot alone, blanks included; the exact name then trims the same slot.
void TestKiroruScript::callBuiltinRejectsUnknownNames()
{
    SlotArray slotArray;
    slotArray[3] = " x ";
    const ScriptContext context{m_messages, m_random, m_shift};
    QVERIFY(!CallBuiltin("trmstr ", 3, {}, slotArray, context));
    QVERIFY(!CallBuiltin("TRMSTR", 3, {}, slotArray, context)); // the runner lowercases, not the built-ins
    QCOMPARE(slotArray[3], " x ");
    QVERIFY(CallBuiltin("trmstr", 3, {}, slotArray, context));
    QCOMPARE(slotArray[3], "x");
}

// The digit d is the pair 0x82, 0x4F + d, so 12 becomes 0x82 0x50 0x82 0x51. Anything outside 1 to
// 12 gives a single full-width 0.
void TestKiroruScript::monthToFullWidth_data()
{
    QTest::addColumn<int>("month");
    QTest::addColumn<QByteArray>("digits");
    QTest::newRow("1") << 1 << QByteArray("\x82\x50");
    QTest::newRow("9") << 9 << QByteArray("\x82\x58");
    QTest::newRow("10") << 10 << QByteArray("\x82\x50\x82\x4F");
    QTest::newRow("12") << 12 << QByteArray("\x82\x50\x82\x51");
    QTest::newRow("0") << 0 << QByteArray("\x82\x4F");
    QTest::newRow("13") << 13 << QByteArray("\x82\x4F");
    QTest::newRow("negative") << -5 << QByteArray("\x82\x4F");
}

void TestKiroruScript::monthToFullWidth()
{
    QFETCH(int, month);
    QFETCH(QByteArray, digits);
    QCOMPARE(bytes(MonthToFullWidth(month)), digits);
}

// CR and LF are removed one by one and nothing is put in their place, so words on neighbouring
// lines run together. Other control characters, such as the tab, stay.
void TestKiroruScript::stripLineBreaks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("stripped");
    QTest::newRow("two CR LF lines join") << QByteArray("one\r\ntwo\r\n") << QByteArray("onetwo");
    QTest::newRow("line breaks only") << QByteArray("\r\n\n\r") << QByteArray();
    QTest::newRow("lone CR and LF, other controls kept") << QByteArray("a\rb\nc\td") << QByteArray("abc\td");
}

void TestKiroruScript::stripLineBreaks()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, stripped);
    QCOMPARE(bytes(StripLineBreaks(text.toStdString())), stripped);
}

void TestKiroruScript::runPageScriptFillsSlotsAndKeepsTitleAfterError()
{
    const auto lines = SplitLines("getbirth$1\n$1+$0\nballoontitle$1\ngetchihou$2\nballoontips$2\n$3=$10\n");
    const ScriptBalloon balloon =
        RunPageScript(lines, "a\r\nb\r\n", 9, sj("大阪"), m_messages, m_random, m_shift);
    QCOMPARE(bytes(balloon.title), bytes(sj("９ab")));
    QCOMPARE(bytes(balloon.text), bytes(sj("大阪")));
    QVERIFY(balloon.error);
    QCOMPARE(balloon.error->line, 6);
}

void TestKiroruScript::appendLimit_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("errorLine");
    QTest::addColumn<int>("reached"); // the size of $3 when the run ends

    // Found by the fuzzer: lines that append a text to itself doubled it until memory ran
    // out. Pair k makes $3 2^k bytes long; 2^20 is the limit over a small page.
    const QString doubling = "$3='ab'\n" + QString("$3+$0\n$0=$3\n").repeated(40);
    QTest::newRow("1 MiB over a small page") << 0 << doubling << 42 << (1 << 20);
    QTest::newRow("four times a larger page") << (1 << 19) << QString("$3=$0\n$3+$0\n$3+$0\n$3+$0\n$3+$0\n")
                                              << 5 << (1 << 21);
    // Six copies and the page come to 3.5 MiB, more than the 2 MiB a single append may reach here.
    // They pass because the limit applies to the result of an append, not to the slots together.
    QTest::newRow("copies do not count") << (1 << 19) << QString("$3=$0\n$4=$3\n$5=$3\n$6=$3\n$7=$3\n$8=$3\n")
                                         << 0 << (1 << 19);
}

void TestKiroruScript::appendLimit()
{
    QFETCH(int, pageSize);
    QFETCH(QString, script);
    QFETCH(int, errorLine);
    QFETCH(int, reached);
    SlotArray slotArray;
    slotArray[PageSlot] = std::string(static_cast<std::size_t>(pageSize), 'p');
    const std::optional<ScriptError> error =
        RunScript(SplitLines(script.toStdString()), slotArray, {m_messages, m_random, m_shift});
    QCOMPARE(error ? error->line : 0, errorLine);
    // A refused append must leave the slot at its last allowed size, not cut short or partly
    // extended.
    QCOMPARE(slotArray[3].size(), static_cast<std::size_t>(reached));
}

void TestKiroruScript::exampleFortuneScript_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("text");
    QTest::newRow("excellent luck gets a first line")
        << "<td>大吉です</td>" << "今日はついてる！\r\n大吉です";
    QTest::newRow("other luck is shown as it is") << "<td> 小吉 </td>" << "小吉";
}

// Runs a complete script for month 3. The heading marker is built as "<b>３月"; the <b> matters
// because ３月 also occurs inside １３月, whose row comes first. After delstr and cutstr only the cell
// of the right row is left, and deltags and trmstr reduce it to its text. With 大吉 in it the jump
// on 'false' is not taken and the extra first line is put in front; otherwise the script goes
// straight to #plain.
void TestKiroruScript::exampleFortuneScript()
{
    QFETCH(QString, row);
    QFETCH(QString, text);
    // The page as a server sends it, in EUC-JP: the euctosjis of the script must bring it
    // back to exactly the Shift_JIS that the markers are written in.
    const std::string page = euc(("<html>\r\n<tr><b>１３月</b><td>凶</td></tr>\r\n<tr><b>３月</b>" + row +
                                    "</tr>\r\n<tr><b>４月</b><td>吉</td></tr>\r\n</html>\r\n")
                                       .toStdString());
    const auto lines = SplitLines(sj("// fortune\n"
                                     "@caption='占い(&F)'\n"
                                     "@address='http://127.0.0.1/'\n"
                                     "euctosjis$0\n"
                                     "getbirth$1\n"
                                     "$2='<b>'\n"
                                     "$2+$1\n"
                                     "$2+'月'\n"
                                     "delstr$0:$2          // drop everything up to the month's heading\n"
                                     "cutstr$0:'</tr>'     // keep the text before the end of its row\n"
                                     "deltags$0\n"
                                     "trmstr$0\n"
                                     "existstr$0:'大吉'\n"
                                     "?'false':plain\n"
                                     "$3='今日はついてる！'\n"
                                     "addret$3\n"
                                     "$3+$0\n"
                                     "$0=$3\n"
                                     "#plain\n"
                                     "$4='今月の運勢'\n"
                                     "balloontitle$4\n"
                                     "balloontips$0\n"));
    const ScriptBalloon balloon = RunPageScript(lines, page, 3, sj("東京"), m_messages, m_random, m_shift);
    QVERIFY(!balloon.error);
    QCOMPARE(bytes(balloon.title), bytes(sj("今月の運勢")));
    QCOMPARE(bytes(balloon.text), bytes(sj(text.toStdString())));
}

// Creates only a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestKiroruScript)
#include "tst_kiroruscript.moc"
