// SPDX-License-Identifier: MIT
// The family link's rules as a table: what happened, one event after another, and what
// the form is told to do after each.
#include "family/FamilyLink.h"

#include <QTest>

namespace {

using namespace std::chrono_literals;
using Tell = FamilyLinkAnswer::Tell;

// The words here are the vocabulary of the "answers" column: changing one means changing the rows
// that use it. There is no default label, so compilers that check switches over enums can point
// out a new enumerator that has no word yet.
QString tellName(Tell tell)
{
    switch (tell) {
    case Tell::Nothing: return {};
    case Tell::Joined: return QStringLiteral("joined");
    case Tell::Lost: return QStringLiteral("lost");
    case Tell::Retrying: return QStringLiteral("retrying");
    case Tell::Failed: return QStringLiteral("failed");
    case Tell::Certificate: return QStringLiteral("certificate");
    case Tell::TurnedAway: return QStringLiteral("turned away");
    case Tell::NoName: return QStringLiteral("no name");
    }
    // Reached only by a value outside the cases above; the "?" then shows up in the comparison and
    // matches no row.
    return QStringLiteral("?");
}

/// "close", "stop", the tell and "connect N", as far as the answer holds them; "-" for none.
QString describe(const FamilyLinkAnswer &answer)
{
    // The parts go in a fixed order, whatever order the link set them in, so a row must write
    // "close lost connect 2000" and not "lost close connect 2000".
    QStringList parts;
    if (answer.close)
        parts << QStringLiteral("close");
    if (answer.stop)
        parts << QStringLiteral("stop");
    if (answer.tell != Tell::Nothing)
        parts << tellName(answer.tell);
    // Tests whether a wait is held, not whether it is above zero: a wait of 0 means connect at
    // once and is written "connect 0".
    if (answer.connectInMs)
        parts << QStringLiteral("connect %1").arg(*answer.connectInMs);
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(' ');
}

} // namespace

class TestFamilyLink : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with answers() by the "_data" suffix and runs answers() once per row, so
    // the two names must change together.
    void answers_data();
    void answers();
    void waitsAreSpread();
};

// Each row gets a FamilyLink of its own in answers(), so rows are independent, but within a row
// every event acts on the state the earlier ones left.
void TestFamilyLink::answers_data()
{
    // Events, separated by blanks; "@N" is the clock in seconds for those that read it:
    // join (the person connects), auto (connects at start, in the family since the last
    // end), open (the attempt's connection stands), greet, spoke (a message before the greeting), version (too new), lost, failed
    // (no connection), cert, giveup, retry, retry-noname, leave, moved (another server).
    // The random spread of the waits is 0 here.
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("answers"); // one per event, " | " between them

    QTest::newRow("joined, then lost: told and tried again after 2 s")
        << "join greet@0 lost@5" << "connect 0 | joined | lost connect 2000";
    // Compare the "auto failed" rows: the same failure is followed by a retry once the member
    // counts as in the family.
    QTest::newRow("the person's own attempt fails: told, not tried again")
        << "join failed" << "connect 0 | stop failed";
    QTest::newRow("closed before the greeting, at the person's attempt: nothing more, quietly")
        << "join open lost@1" << "connect 0 | - | stop";
    QTest::newRow("closed before the greeting, in the family: tried again")
        << "auto open lost@1" << "connect 0 | - | retrying connect 2000";
    // A retry coming due does not reset the wait; each failure in a row doubles it: 2000, 4000,
    // 8000.
    QTest::newRow("the attempt at start, in the family: quietly tried again, the waits doubling")
        << "auto failed retry failed retry failed" << "connect 0 | retrying connect 2000 | connect 0 | retrying connect 4000 | "
                                                       "connect 0 | retrying connect 8000";
    // Being greeted is not enough to reset the waits: each link here stands for one second only,
    // so the doubling goes on across the joins.
    QTest::newRow("a crash loop is met ever more slowly")
        << "join greet@0 lost@1 retry greet@3 lost@4 retry greet@9 lost@10"
        << "connect 0 | joined | lost connect 2000 | connect 0 | joined | lost connect 4000 | connect 0 | joined | lost connect 8000";
    // Greeted at 3 and lost at 63 is exactly 60 seconds, so this row also pins the boundary: a
    // full minute already counts.
    QTest::newRow("a link that stood a minute starts the waits anew")
        << "join greet@0 lost@1 retry greet@3 lost@63"
        << "connect 0 | joined | lost connect 2000 | connect 0 | joined | lost connect 2000";
    // The eighth failure waits 256000 ms; doubling again would give 512000, so the ninth is held
    // at 300000.
    QTest::newRow("the waits end at 5 minutes")
        << "auto failed retry failed retry failed retry failed retry failed retry failed retry failed retry failed retry failed"
        << "connect 0 | retrying connect 2000 | connect 0 | retrying connect 4000 | connect 0 | retrying connect 8000 | "
           "connect 0 | retrying connect 16000 | connect 0 | retrying connect 32000 | connect 0 | retrying connect 64000 | "
           "connect 0 | retrying connect 128000 | connect 0 | retrying connect 256000 | connect 0 | retrying connect 300000";
    QTest::newRow("a second greeting on the same link joins no more")
        << "join greet@0 greet@1" << "connect 0 | joined | -";
    // Being in the family does not help here: the words before the greeting turn the loss into a
    // stop, and the late retry finds nothing to do.
    QTest::newRow("turned away in words: nothing more is tried")
        << "auto open spoke lost@1 retry" << "connect 0 | - | - | stop turned away | -";
    QTest::newRow("a message after the greeting is no refusal")
        << "join greet@0 spoke lost@2" << "connect 0 | joined | - | lost connect 2000";
    QTest::newRow("a newer version stops everything") << "auto version retry" << "connect 0 | close stop | -";
    QTest::newRow("a certificate that fails its check stops, in the family too")
        << "join greet@0 lost@1 retry cert retry" << "connect 0 | joined | lost connect 2000 | connect 0 | stop certificate | -";
    QTest::newRow("a certificate refused at the person's attempt") << "join cert" << "connect 0 | stop certificate";
    // The lost@20 is the echo of the close that giving up asked for. Were it counted as another
    // failure, a second answer would come and the wait would double.
    QTest::newRow("no greeting in time: given up and waited for, in the family")
        << "auto giveup@20 lost@20" << "connect 0 | close retrying connect 2000 | -";
    QTest::newRow("no greeting in time at the person's attempt: told")
        << "join giveup@20 lost@20" << "connect 0 | close stop failed | -";
    // Having been greeted changes what is told: "lost" here, where the ungreeted link above gives
    // "retrying".
    QTest::newRow("a broken server let go of after the greeting: told as a loss")
        << "join greet@0 giveup@3 lost@3" << "connect 0 | joined | close lost connect 2000 | -";
    QTest::newRow("a retry with no name to introduce") << "auto failed retry-noname retry" << "connect 0 | retrying connect 2000 | stop no name | -";
    // The retry and the disconnect stand for events that were already on their way when the person
    // left; neither may bring the link back.
    QTest::newRow("leaving while a retry waits: nothing more")
        << "join greet@0 lost@1 leave retry lost@2" << "connect 0 | joined | lost connect 2000 | close stop | - | -";
    QTest::newRow("leaving a standing link: its disconnect is no news")
        << "join greet@0 leave lost@1" << "connect 0 | joined | close stop | -";
    QTest::newRow("after leaving, the waits start from the first again")
        << "auto failed retry failed leave join greet@0 lost@1" << "connect 0 | retrying connect 2000 | connect 0 | retrying connect 4000 | close stop | connect 0 | joined | lost connect 2000";
    QTest::newRow("a join while an attempt is under way is no second one") << "join join" << "connect 0 | -";
    QTest::newRow("events of no attempt are no news") << "lost@1 failed cert giveup@1 retry moved" << "- | - | - | - | - | -";
    // The person's own join made the member one of the family when it was greeted, and the move
    // keeps that, so the failure at the new server is retried instead of stopping.
    QTest::newRow("another server chosen while the link stands: there at once, still in the family")
        << "join greet@0 moved failed" << "connect 0 | joined | close connect 0 | retrying connect 2000";
    // Only "open" separates the two disconnects: lost@1 comes before the new connection stands and
    // is ignored, lost@2 after it and counts. It is told as "retrying" because the new server has
    // not greeted yet.
    QTest::newRow("the close of the link left for another server is no news, the new one's is")
        << "join greet@0 moved lost@1 open lost@2" << "connect 0 | joined | close connect 0 | - | - | retrying connect 2000";
    QTest::newRow("a disconnect before the attempt's own connection stood is an older one's")
        << "auto failed retry lost@5" << "connect 0 | retrying connect 2000 | connect 0 | -";
    // The move does not sit out the 2000 ms: the new server is tried at once.
    QTest::newRow("another server chosen while a retry waits") << "auto failed moved" << "connect 0 | retrying connect 2000 | close connect 0";
}

void TestFamilyLink::answers()
{
    QFETCH(QString, events);
    QFETCH(QString, answers);
    // A draw of 0 adds nothing to a wait, so the rows can give exact milliseconds.
    FamilyLink link([](int) { return 0; });
    const FamilyLink::Clock::time_point start{};
    QStringList got;
    for (const QString &event : events.split(' ')) {
        const QString name = event.section('@', 0, 0);
        // "lost@5" gives start + 5 s. An event without "@N" has an empty second section, which
        // toInt() reads as 0.
        const auto now = start + std::chrono::seconds(event.section('@', 1).toInt());
        // "open" and "spoke" return no answer, so this fresh one stays empty and describes as "-";
        // declared outside the loop, it would repeat the previous event's answer.
        FamilyLinkAnswer answer;
        if (name == "join")
            answer = link.Join(false);
        else if (name == "auto")
            answer = link.Join(true);
        else if (name == "open")
            link.Opened();
        else if (name == "greet")
            answer = link.Greeted(now);
        else if (name == "spoke")
            link.SpokeFirst();
        else if (name == "version")
            answer = link.VersionTooNew();
        else if (name == "lost")
            answer = link.Lost(now);
        else if (name == "failed")
            answer = link.ConnectFailed();
        else if (name == "cert")
            answer = link.CertificateRefused();
        else if (name == "giveup")
            answer = link.GiveUp(now);
        else if (name == "retry")
            answer = link.RetryDue(true);
        else if (name == "retry-noname")
            answer = link.RetryDue(false);
        else if (name == "leave")
            answer = link.Leave();
        else if (name == "moved")
            answer = link.ServerChanged();
        else
            QFAIL(qPrintable("unknown event " + event));
        got << describe(answer);
    }
    // The whole run is compared as one string, so a failure shows every answer up to the end, and
    // a row with too few or too many answers fails too.
    QCOMPARE(got.join(QStringLiteral(" | ")), answers);
}

void TestFamilyLink::waitsAreSpread()
{
    // Up to a quarter more, drawn: members of a relay that restarts come back spread out.
    int asked = 0;
    // Returns the largest value below n, so the test sees the longest wait the spread allows, and
    // keeps n to check the range asked for.
    FamilyLink link([&](int n) {
        asked = n;
        return n - 1;
    });
    // Joining as a member already in the family matters: a failed first attempt by the person
    // would stop without a wait, and nothing would be drawn.
    link.Join(true);
    // The first wait is 2000 ms and a quarter of it is 500; the draw of 501 - 1 = 500 gives 2500.
    QCOMPARE(link.ConnectFailed().connectInMs, 2000 + 500);
    // The bound is exclusive, so 501 lets the full quarter of 500 be drawn.
    QCOMPARE(asked, 501);
    QVERIFY(link.Waiting() && link.InFamily());
}

QTEST_GUILESS_MAIN(TestFamilyLink)
#include "tst_familylink.moc"
