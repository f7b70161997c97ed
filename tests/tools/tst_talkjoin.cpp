// SPDX-License-Identifier: MIT
// The relay's join of two talk connections, driven directly with its own clock.
#include "tools/kiroru-familyd/TalkJoin.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = TalkJoin::Clock;

constexpr std::uint32_t kAlice = 1, kBob = 2, kCarol = 3, kDave = 4;

/// What the join asked of the server, one line an answer.
class Recorder : public TalkJoin::Sink
{
public:
    void Deliver(TalkJoin::Connection to, std::string_view bytes) override
    {
        events << QString("deliver %1 %2")
                      .arg(to)
                      .arg(QString::fromLatin1(bytes.data(), qsizetype(bytes.size())));
        delivered[to] += bytes;
    }
    void Close(TalkJoin::Connection connection) override { events << QString("close %1").arg(connection); }
    void Tell(std::uint32_t member, std::uint32_t other, std::string_view reason) override
    {
        events << QString("tell %1 %2 %3")
                      .arg(member)
                      .arg(other)
                      .arg(QString::fromLatin1(reason.data(), qsizetype(reason.size())));
    }
    void Log(const std::string &line) override { logs << QString::fromStdString(line); }

    QStringList Take() { return std::exchange(events, {}); }

    QStringList events;
    QStringList logs;
    std::map<TalkJoin::Connection, std::string> delivered;
};

/// A join with one talk arranged between alice and bob at the start of its clock.
struct Fixture
{
    explicit Fixture(std::size_t maxTalks = 4, double rate = 32 * 1024) : join(maxTalks, rate, sink) {}
    TalkJoin::Tickets Arrange(std::uint32_t asker = kAlice, std::uint32_t asked = kBob)
    {
        TalkJoin::Refusal why{};
        const auto tickets = join.Arrange(asker, asked, now, why);
        return tickets.value_or(TalkJoin::Tickets{});
    }
    /// Alice on connection 10, bob on 20, both joined.
    TalkJoin::Tickets Running()
    {
        const auto tickets = Arrange();
        join.Join(10, tickets.asker, {}, now);
        join.Join(20, tickets.asked, {}, now);
        sink.Take();
        return tickets;
    }
    Recorder sink;
    TalkJoin join;
    Clock::time_point now = Clock::time_point() + 1h;
};

} // namespace

class TestTalkJoin : public QObject
{
    Q_OBJECT

private slots:
    void ticketsAreFreshAndHex();
    void joinedBothWays();
    void badTickets_data();
    void badTickets();
    void oneTalkPerMember();
    void full();
    void answerOnlyOnceAndOnlyToTheAsked();
    void endings_data();
    void endings();
    void idleTalkEnds();
    void rateAndBurst();
    void partnerThatLagsIsNotOverrun();
    void bytesStayInTheirTalk();
};

void TestTalkJoin::ticketsAreFreshAndHex()
{
    Fixture f(100);
    QSet<QString> seen;
    const QRegularExpression hex("^[0-9a-f]{64}$");
    for (std::uint32_t i = 0; i < 50; ++i) {
        const auto tickets = f.Arrange(100 + 2 * i, 101 + 2 * i);
        for (const std::string &ticket : {tickets.asker, tickets.asked}) {
            QVERIFY2(hex.match(QString::fromStdString(ticket)).hasMatch(), ticket.c_str());
            seen.insert(QString::fromStdString(ticket));
        }
    }
    QCOMPARE(seen.size(), 100);

    // The randomness comes from the seam: a source that gives the same bytes gives the same ticket.
    Recorder sink;
    TalkJoin fixed(4, 1000, sink,
                   [](unsigned char *bytes, std::size_t size) { std::fill(bytes, bytes + size, 0xa5); });
    TalkJoin::Refusal why{};
    std::string expected;
    for (std::size_t i = 0; i < kTalkTicketBytes; ++i)
        expected += "a5";
    QCOMPARE(fixed.Arrange(kAlice, kBob, Clock::now(), why)->asker, expected);
}

void TestTalkJoin::joinedBothWays()
{
    Fixture f;
    const auto tickets = f.Arrange();
    // What alice sends with her ticket waits for bob, and comes before what follows.
    QCOMPARE(f.join.Join(10, tickets.asker, "early", f.now), TalkJoin::Joined::waiting);
    QCOMPARE(f.join.Readable(10, 0, f.now).bytes, std::size_t(0));
    QVERIFY(!f.join.Partner(10));
    QVERIFY(!f.join.Relaying(kAlice));
    f.now += 2s;
    QCOMPARE(f.join.Join(20, tickets.asked, "hi", f.now), TalkJoin::Joined::running);
    QCOMPARE(f.sink.Take(), QStringList({"deliver 20 early", "deliver 10 hi"}));
    QCOMPARE(f.sink.logs, QStringList{"relayed talk between member 1 and member 2 started"});
    QVERIFY(f.join.Relaying(kAlice) && f.join.Relaying(kBob));
    QCOMPARE(*f.join.Partner(10), TalkJoin::Connection(20));
    QCOMPARE(*f.join.Partner(20), TalkJoin::Connection(10));

    QVERIFY(f.join.Readable(20, 0, f.now).bytes > 0);
    f.join.Carry(20, "line one", f.now);
    f.join.Carry(10, "line two", f.now);
    QCOMPARE(f.sink.Take(), QStringList({"deliver 10 line one", "deliver 20 line two"}));

    f.join.Closed(10);
    QCOMPARE(f.sink.Take(), QStringList({"close 20", "tell 2 1 ended"}));
    // The counts, never the content.
    QCOMPARE(f.sink.logs.last(), "relayed talk between member 1 and member 2 ended (a connection closed): 13 "
                                 "bytes from the first, 10 from the second");
    QVERIFY(!f.sink.logs.join('\n').contains("line"));
    QCOMPARE(f.join.Talks(), std::size_t(0));
}

void TestTalkJoin::badTickets_data()
{
    QTest::addColumn<QString>("row");
    for (const char *row :
         {"made up", "used twice", "one ticket on two connections", "expired before it was swept",
          "expired and swept", "of a talk that gave way", "of a member that left",
          "a connection that joined already", "upper-case copy of a real one", "empty"})
        QTest::newRow(row) << row;
}

void TestTalkJoin::badTickets()
{
    QFETCH(QString, row);
    Fixture f;
    auto tickets = f.Arrange();
    std::string ticket = tickets.asked;
    TalkJoin::Connection connection = 20;
    if (row == "made up")
        ticket = std::string(64, '7');
    else if (row == "used twice" || row == "one ticket on two connections") {
        QCOMPARE(f.join.Join(20, ticket, {}, f.now), TalkJoin::Joined::waiting);
        f.join.Closed(20);
        if (row == "one ticket on two connections") {
            // Still in use on its first connection.
            tickets = f.Arrange();
            ticket = tickets.asked;
            QCOMPARE(f.join.Join(20, ticket, {}, f.now), TalkJoin::Joined::waiting);
            connection = 21;
        }
    } else if (row == "expired before it was swept")
        f.now += TalkJoin::kTicketLife;
    else if (row == "expired and swept") {
        f.now += TalkJoin::kTicketLife;
        f.join.Expire(f.now);
    } else if (row == "of a talk that gave way")
        f.Arrange(kBob, kCarol);
    else if (row == "of a member that left")
        f.join.Left(kAlice);
    else if (row == "a connection that joined already") {
        QCOMPARE(f.join.Join(20, tickets.asker, {}, f.now), TalkJoin::Joined::waiting);
    } else if (row == "upper-case copy of a real one")
        std::transform(ticket.begin(), ticket.end(), ticket.begin(),
                       [](char c) { return char(std::toupper(c)); });
    else if (row == "empty")
        ticket.clear();

    QCOMPARE(f.join.Join(connection, ticket, "bytes", f.now), TalkJoin::Joined::bad);
    QCOMPARE(f.join.Readable(connection, 0, f.now).bytes, std::size_t(0));
    QVERIFY(!f.sink.events.join('\n').contains("deliver"));
    QVERIFY(!f.join.Relaying(kBob));
}

void TestTalkJoin::oneTalkPerMember()
{
    Fixture f;
    // A talk that did not come to run gives way to the member's next one, on either side.
    const auto first = f.Arrange(kAlice, kBob);
    QCOMPARE(f.join.Join(10, first.asker, {}, f.now), TalkJoin::Joined::waiting);
    const auto second = f.Arrange(kCarol, kAlice);
    QCOMPARE(f.sink.Take(), QStringList{"close 10"}); // nobody is told of a talk that never ran
    QCOMPARE(f.join.Talks(), std::size_t(1));
    QCOMPARE(f.join.Join(20, first.asked, {}, f.now), TalkJoin::Joined::bad);
    QCOMPARE(f.join.Join(30, second.asker, {}, f.now), TalkJoin::Joined::waiting);
    QCOMPARE(f.join.Join(11, second.asked, {}, f.now), TalkJoin::Joined::running);

    // A running talk is not given up: both its members are busy.
    for (auto [asker, asked] :
         {std::pair{kDave, kAlice}, std::pair{kCarol, kDave}, std::pair{kAlice, kBob}}) {
        TalkJoin::Refusal why = TalkJoin::Refusal::full;
        QVERIFY(!f.join.Arrange(asker, asked, f.now, why));
        QCOMPARE(why, TalkJoin::Refusal::busy);
    }
    QVERIFY(f.join.Relaying(kCarol));
    TalkJoin::Refusal why{};
    QVERIFY(f.join.Arrange(kBob, kDave, f.now, why));
}

void TestTalkJoin::full()
{
    Fixture f(2);
    f.Arrange(kAlice, kBob);
    f.Arrange(kCarol, kDave);
    TalkJoin::Refusal why = TalkJoin::Refusal::busy;
    QVERIFY(!f.join.Arrange(5, 6, f.now, why));
    QCOMPARE(why, TalkJoin::Refusal::full);
    // A place comes free when a talk's tickets run out.
    f.now += TalkJoin::kTicketLife;
    f.join.Expire(f.now);
    QCOMPARE(f.join.Talks(), std::size_t(0));
    QVERIFY(f.join.Arrange(5, 6, f.now, why));

    Fixture none(0);
    QVERIFY(!none.join.Arrange(kAlice, kBob, none.now, why));
    QCOMPARE(why, TalkJoin::Refusal::full);
}

void TestTalkJoin::answerOnlyOnceAndOnlyToTheAsked()
{
    Fixture f;
    const auto tickets = f.Arrange(kAlice, kBob);
    QVERIFY(!f.join.Answer(kAlice, kBob)); // the asker cannot answer its own request
    QVERIFY(!f.join.Answer(kBob, kCarol));
    QVERIFY(!f.join.Answer(kCarol, kAlice));
    QCOMPARE(f.join.Answer(kBob, kAlice), tickets.asker);
    QVERIFY(!f.join.Answer(kBob, kAlice));
}

void TestTalkJoin::endings_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("logged");

    QTest::newRow("alice's connection closes")
        << "close 10" << true << QStringList({"close 20", "tell 2 1 ended"}) << true;
    QTest::newRow("bob's connection closes")
        << "close 20" << true << QStringList({"close 10", "tell 1 2 ended"}) << true;
    QTest::newRow("alice leaves the family")
        << "leave 1" << true << QStringList({"close 10", "close 20", "tell 2 1 left"}) << true;
    QTest::newRow("bob leaves the family")
        << "leave 2" << true << QStringList({"close 10", "close 20", "tell 1 2 left"}) << true;
    QTest::newRow("waiting alice closes: she went on without the relay")
        << "close 10" << false << QStringList{} << false;
    QTest::newRow("waiting alice leaves")
        << "leave 1" << false << QStringList({"close 10", "tell 2 1 left"}) << false;
    QTest::newRow("bob leaves while alice waits")
        << "leave 2" << false << QStringList({"close 10", "tell 1 2 left"}) << false;
    QTest::newRow("bob's ticket runs out while alice waits")
        << "expire" << false << QStringList{"close 10"} << false;
}

void TestTalkJoin::endings()
{
    QFETCH(QString, how);
    QFETCH(bool, running);
    QFETCH(QStringList, events);
    QFETCH(bool, logged);
    Fixture f;
    const auto tickets = f.Arrange();
    f.join.Join(10, tickets.asker, {}, f.now);
    if (running)
        f.join.Join(20, tickets.asked, {}, f.now);
    f.sink.Take();
    f.sink.logs.clear();

    const QStringList words = how.split(' ');
    if (words[0] == "close")
        f.join.Closed(words[1].toUInt());
    else if (words[0] == "leave")
        f.join.Left(words[1].toUInt());
    else {
        f.now += TalkJoin::kTicketLife;
        f.join.Expire(f.now);
    }
    QCOMPARE(f.sink.Take(), events);
    QCOMPARE(f.sink.logs.size(), logged ? 1 : 0);
    QCOMPARE(f.join.Talks(), std::size_t(0));
    QVERIFY(!f.join.Relaying(kAlice) && !f.join.Relaying(kBob));
    // What ended is forgotten: the same connections and members start afresh.
    f.join.Closed(10);
    f.join.Left(kBob);
    QCOMPARE(f.sink.Take(), QStringList{});
    TalkJoin::Refusal why{};
    QVERIFY(f.join.Arrange(kAlice, kBob, f.now, why));
}

void TestTalkJoin::idleTalkEnds()
{
    Fixture f;
    f.Running();
    // A running talk no longer ends when its tickets would have run out.
    f.now += TalkJoin::kTicketLife + 1s;
    f.join.Expire(f.now);
    QVERIFY(f.join.Relaying(kAlice));
    // A byte moves the end on, whichever way it goes.
    f.now += 9min;
    f.join.Carry(20, "x", f.now);
    f.now += 9min;
    QVERIFY(*f.join.NextDue() <= f.now + 1min);
    f.join.Expire(f.now);
    QVERIFY(f.join.Relaying(kAlice));
    QCOMPARE(f.sink.Take(), QStringList{"deliver 10 x"});
    f.now += 1min - 1ms;
    f.join.Expire(f.now);
    QVERIFY(f.join.Relaying(kAlice));
    f.now += 1ms;
    QVERIFY(*f.join.NextDue() <= f.now);
    f.join.Expire(f.now);
    QCOMPARE(f.sink.Take(), QStringList({"close 10", "close 20", "tell 1 2 ended", "tell 2 1 ended"}));
    QCOMPARE(f.sink.logs.last(),
             "relayed talk between member 1 and member 2 ended (no byte for 10 minutes): 0 bytes "
             "from the first, 1 from the second");
    QVERIFY(!f.join.NextDue() || f.join.Talks() == 0);
}

void TestTalkJoin::rateAndBurst()
{
    constexpr double kRate = 1000;
    Fixture f(4, kRate);
    f.Running();
    // A burst at once, in reads of at most kMaxRead, then nothing until the rate refills.
    const auto drain = [&] {
        std::size_t drained = 0;
        for (auto allowed = f.join.Readable(10, 0, f.now); allowed.bytes > 0;
             allowed = f.join.Readable(10, 0, f.now)) {
            f.join.Carry(10, std::string(allowed.bytes, 'b'), f.now);
            drained += allowed.bytes;
        }
        return drained;
    };
    std::size_t burst = 0;
    for (;;) {
        const auto allowed = f.join.Readable(10, 0, f.now);
        if (allowed.bytes == 0) {
            QVERIFY(allowed.retry);
            // Asked again once a kResume's worth has come in at the rate.
            QCOMPARE(std::chrono::round<std::chrono::milliseconds>(*allowed.retry - f.now).count(),
                     qint64(TalkJoin::kResume * 1000 / kRate));
            break;
        }
        QVERIFY(allowed.bytes <= TalkJoin::kMaxRead);
        f.join.Carry(10, std::string(allowed.bytes, 'b'), f.now);
        burst += allowed.bytes;
    }
    QCOMPARE(burst, TalkJoin::kBurst);
    // The other direction has its own allowance.
    QCOMPARE(f.join.Readable(20, 0, f.now).bytes, TalkJoin::kMaxRead);

    // Over ten seconds, no more than the rate lets through.
    std::size_t later = 0;
    for (int step = 0; step < 1000; ++step) {
        f.now += 10ms;
        const auto allowed = f.join.Readable(10, 0, f.now);
        f.join.Carry(10, std::string(allowed.bytes, 'b'), f.now);
        later += allowed.bytes;
    }
    QVERIFY2(later >= 9000 && later <= 10000, qPrintable(QString::number(later)));
    // A quiet while refills the burst, never more.
    f.now += 1h;
    QCOMPARE(drain(), TalkJoin::kBurst);
    QCOMPARE(f.sink.delivered[20].size(), burst + later + TalkJoin::kBurst);
}

void TestTalkJoin::partnerThatLagsIsNotOverrun()
{
    Fixture f;
    f.Running();
    // What may be read keeps the partner's unwritten bytes under the bound; none at the bound,
    // and no time to come back at: the partner catching up is what frees the side.
    QCOMPARE(f.join.Readable(10, TalkJoin::kMaxUnwritten - 100, f.now).bytes, std::size_t(100));
    const auto blocked = f.join.Readable(10, TalkJoin::kMaxUnwritten, f.now);
    QCOMPARE(blocked.bytes, std::size_t(0));
    QVERIFY(!blocked.retry);
    QCOMPARE(f.join.Readable(10, 10 * TalkJoin::kMaxUnwritten, f.now).bytes, std::size_t(0));
    // The lag of one direction does not hold the other.
    QCOMPARE(f.join.Readable(20, 0, f.now).bytes, TalkJoin::kMaxRead);
}

void TestTalkJoin::bytesStayInTheirTalk()
{
    Fixture f;
    const auto ab = f.Arrange(kAlice, kBob);
    const auto cd = f.Arrange(kCarol, kDave);
    // Joined in a crossed order: bob, carol, alice, dave.
    f.join.Join(20, ab.asked, "B", f.now);
    f.join.Join(30, cd.asker, "C", f.now);
    f.join.Join(10, ab.asker, "A", f.now);
    f.join.Join(40, cd.asked, "D", f.now);
    for (TalkJoin::Connection from : {10, 20, 30, 40})
        f.join.Carry(from, std::string(1, char('a' + from / 10 - 1)), f.now);
    QCOMPARE(f.sink.delivered[10], "Bb");
    QCOMPARE(f.sink.delivered[20], "Aa");
    QCOMPARE(f.sink.delivered[30], "Dd");
    QCOMPARE(f.sink.delivered[40], "Cc");
    // One ending leaves the other talk as it was.
    f.join.Closed(10);
    QVERIFY(f.join.Relaying(kCarol));
    f.join.Carry(30, "still", f.now);
    QCOMPARE(f.sink.delivered[40], "Ccstill");
    f.join.Carry(20, "to nobody", f.now);
    QCOMPARE(f.sink.delivered[10], "Bb");
}

QTEST_GUILESS_MAIN(TestTalkJoin)
#include "tst_talkjoin.moc"
