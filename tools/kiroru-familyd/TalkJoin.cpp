// SPDX-License-Identifier: MIT
#include "tools/kiroru-familyd/TalkJoin.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace {

std::string MemberName(std::uint32_t member)
{
    return "member " + std::to_string(member);
}

} // namespace

void TalkJoin::SystemRandom(unsigned char *bytes, std::size_t size)
{
    // The kernel's generator: blocks only before it is seeded at boot, and never runs short.
    for (std::size_t at = 0; at < size;) {
        // A call may fill only part of what was asked, so each round goes on behind the bytes
        // already written. An interrupted call is repeated; any other error throws, so a partly
        // filled buffer is never used as a ticket.
        const ssize_t got = getrandom(bytes + at, size - at, 0);
        if (got < 0 && errno != EINTR)
            throw std::runtime_error("no randomness for a talk ticket");
        if (got > 0)
            at += static_cast<std::size_t>(got);
    }
}

TalkJoin::TalkJoin(std::size_t maxTalks, double rate, Sink &sink, RandomFill random)
    : m_maxTalks(maxTalks), m_rate(rate), m_sink(sink), m_random(std::move(random))
{
}

TalkJoin::Talk *TalkJoin::Find(std::uint64_t serial)
{
    // The pointer stays good while other talks are added, since an unordered_map does not move its
    // elements, but not past the End of this talk.
    const auto it = m_talks.find(serial);
    return it == m_talks.end() ? nullptr : &it->second;
}

TalkJoin::Talk *TalkJoin::TalkOf(std::uint32_t member)
{
    const auto it = m_byMember.find(member);
    return it == m_byMember.end() ? nullptr : Find(it->second);
}

std::string TalkJoin::NewTicket()
{
    unsigned char bytes[kTalkTicketBytes];
    m_random(bytes, sizeof bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string ticket;
    ticket.reserve(2 * kTalkTicketBytes);
    for (unsigned char byte : bytes) {
        // High half first, two digits a byte: 0xa7 becomes "a7".
        ticket += kDigits[byte >> 4];
        ticket += kDigits[byte & 15];
    }
    return ticket;
}

bool TalkJoin::Relaying(std::uint32_t member) const
{
    const auto it = m_byMember.find(member);
    // The lookup by at cannot miss, because End takes a talk out of m_byMember together with
    // m_talks.
    return it != m_byMember.end() && m_talks.at(it->second).running;
}

std::optional<TalkJoin::Tickets> TalkJoin::Arrange(std::uint32_t asker, std::uint32_t asked,
                                                   Clock::time_point now, Refusal &why)
{
    // Both members are checked before anything changes, so a busy answer leaves a waiting talk of
    // either one as it was.
    if (Relaying(asker) || Relaying(asked)) {
        why = Refusal::busy;
        return std::nullopt;
    }
    // A talk that never came to run is given up when either member arranges another: the
    // member has gone on, by a direct link or not at all.
    for (std::uint32_t member : {asker, asked})
        if (const Talk *old = TalkOf(member))
            End(old->serial, "given way", {}, 0);
    // Ending an old talk above has freed its place, so a member who asks again at the limit can
    // take over the place of its own earlier talk.
    if (m_talks.size() >= m_maxTalks) {
        why = Refusal::full;
        return std::nullopt;
    }
    // Serials start at 1 and are not used again, so an entry left in m_due by an ended talk cannot
    // hit a later one.
    const std::uint64_t serial = ++m_lastSerial;
    Talk &talk = m_talks[serial];
    talk.serial = serial;
    talk.expires = now + kTicketLife;
    // Side 0 is the asker and side 1 the asked; everywhere else the partner is found as 1 - side.
    for (int side = 0; side < 2; ++side) {
        Side &s = talk.sides[side];
        s.member = side == 0 ? asker : asked;
        s.ticket = NewTicket();
        s.filledAt = now;
        m_byTicket[s.ticket] = {serial, side};
        m_byMember[s.member] = serial;
    }
    // This is the talk's one timer entry. It stays at the ticket's end even if the talk starts
    // sooner, and Expire then moves it.
    m_due.emplace(talk.expires, serial);
    return Tickets{talk.sides[0].ticket, talk.sides[1].ticket};
}

std::optional<std::string> TalkJoin::Answer(std::uint32_t asked, std::uint32_t asker)
{
    Talk *talk = TalkOf(asked);
    // Only the asked side may answer, once, and only while the asker has not yet used its ticket,
    // since Join empties it.
    if (!talk || talk->answered || talk->sides[1].member != asked || talk->sides[0].member != asker ||
        talk->sides[0].ticket.empty())
        return std::nullopt;
    talk->answered = true;
    return talk->sides[0].ticket;
}

TalkJoin::Joined TalkJoin::Join(Connection connection, std::string_view ticket, std::string_view early,
                                Clock::time_point now)
{
    const auto it = m_byTicket.find(std::string(ticket));
    // Zero marks a side that has not joined, and a connection can hold one place only. These
    // checks come before the ticket is used up, so a refusal for the connection leaves the ticket
    // valid.
    if (connection == 0 || m_byConnection.contains(connection) || it == m_byTicket.end())
        return Joined::bad;
    // The place is copied out because erasing the entry on the next line destroys it.
    const auto [serial, side] = it->second;
    m_byTicket.erase(it);
    Talk &talk = m_talks.at(serial);
    // Expire may not have come round yet; a ticket past its time is as good as gone.
    if (now >= talk.expires) {
        // A partner that was already waiting is closed by End. This connection is not entered in
        // the talk yet, so the caller has to deal with it on the bad answer.
        End(serial, "expired", {}, 0);
        return Joined::bad;
    }
    Side &s = talk.sides[side];
    // An empty ticket tells Answer that it can no longer be handed out, and End that there is no
    // index entry to remove.
    s.ticket.clear();
    s.connection = connection;
    s.held = early;
    m_byConnection[connection] = {serial, side};
    // The first side waits with its early bytes held; the second one to arrive, asker or asked,
    // starts the talk.
    if (!talk.sides[1 - side].connection)
        return Joined::waiting;
    Start(talk, now);
    return Joined::running;
}

void TalkJoin::Start(Talk &talk, Clock::time_point now)
{
    talk.running = true;
    // The idle time counts from the start, so a talk in which nobody sends a byte also ends.
    talk.lastByte = now;
    m_sink.Log("relayed talk between " + MemberName(talk.sides[0].member) + " and " +
               MemberName(talk.sides[1].member) + " started");
    // What either side sent with its ticket comes first, charged to its rate.
    for (int side = 0; side < 2; ++side) {
        Side &s = talk.sides[side];
        if (!s.held.empty()) {
            const std::string held = std::move(s.held);
            s.held.clear();
            s.carried += held.size();
            // The count may fall below zero: 300000 held bytes against a full burst of 262144
            // leave -37856, which must refill before this side is read again.
            s.tokens -= static_cast<double>(held.size());
            m_sink.Deliver(talk.sides[1 - side].connection, held);
        }
    }
}

TalkJoin::Allowance TalkJoin::Readable(Connection connection, std::size_t unwritten, Clock::time_point now)
{
    const auto it = m_byConnection.find(connection);
    if (it == m_byConnection.end())
        return {};
    Talk &talk = m_talks.at(it->second.first);
    // No retry time is given here, because waiting does not help: the talk has to start or the
    // partner's output has to drain first.
    if (!talk.running || unwritten >= kMaxUnwritten)
        return {};
    Side &s = talk.sides[it->second.second];
    if (now > s.filledAt) {
        const std::chrono::duration<double> since = now - s.filledAt;
        // The refill follows the time passed: 2 seconds at a rate of 1000 add 2000 tokens, but
        // never beyond kBurst, so a long silence does not save up more.
        s.tokens = std::min<double>(kBurst, s.tokens + since.count() * m_rate);
        s.filledAt = now;
    }
    // A negative double must not be cast to an unsigned type, so anything below one whole byte
    // becomes 0 first.
    const std::size_t tokens = s.tokens < 1 ? 0 : static_cast<std::size_t>(s.tokens);
    // The smallest limit wins: with 100000 tokens and 60000 bytes unwritten, 65536 - 60000 allows
    // 5536. The check on unwritten above keeps the subtraction from wrapping.
    const std::size_t bytes = std::min({tokens, kMaxUnwritten - unwritten, kMaxRead});
    if (tokens == 0) {
        // The wait aims at kResume tokens rather than one, so a side is not woken for single
        // bytes. From -976 tokens, 2000 are wanted, which at a rate of 1000 takes 2 seconds; ceil
        // keeps the retry from coming too early.
        const double wanted = static_cast<double>(std::min(kResume, kBurst)) - s.tokens;
        const std::chrono::duration<double> wait(wanted / m_rate);
        return {0, now + std::chrono::ceil<Clock::duration>(wait)};
    }
    return {bytes, std::nullopt};
}

void TalkJoin::Carry(Connection from, std::string_view bytes, Clock::time_point now)
{
    const auto it = m_byConnection.find(from);
    if (it == m_byConnection.end() || bytes.empty())
        return;
    Talk &talk = m_talks.at(it->second.first);
    Side &s = talk.sides[it->second.second];
    if (!talk.running) {
        // Held bytes are not counted or charged here; Start does both when it delivers them.
        s.held += bytes;
        return;
    }
    s.carried += bytes.size();
    s.tokens -= static_cast<double>(bytes.size());
    // The later time is kept, so an older now cannot bring the idle end forward.
    talk.lastByte = std::max(talk.lastByte, now);
    m_sink.Deliver(talk.sides[1 - it->second.second].connection, bytes);
}

void TalkJoin::Closed(Connection connection)
{
    const auto it = m_byConnection.find(connection);
    if (it == m_byConnection.end())
        return;
    const auto [serial, side] = it->second;
    // The member on the other side of a running talk hears of it; the one whose connection
    // closed knows. One that closes while it waits has gone on without the relay.
    const bool running = m_talks.at(serial).running;
    // The mask names the other side: if the asker (side 0) closed, 2 sets bit 1 for the asked. The
    // closed connection is passed as gone so that End does not close it again.
    End(serial, "a connection closed", "ended", running ? (side == 0 ? 2u : 1u) : 0u, connection);
}

void TalkJoin::Left(std::uint32_t member)
{
    const Talk *talk = TalkOf(member);
    if (!talk)
        return;
    // Unlike Closed, this tells the other member even when the talk has not started.
    End(talk->serial, "a member left", "left", talk->sides[0].member == member ? 2u : 1u);
}

TalkJoin::Clock::time_point TalkJoin::Due(const Talk &talk) const
{
    // A waiting talk has a fixed end, while that of a running one moves with each byte, which is
    // why timer entries can be out of date.
    return talk.running ? talk.lastByte + kIdle : talk.expires;
}

void TalkJoin::Expire(Clock::time_point now)
{
    // An entry is only a reminder to look again. If one comes up at minute 10 and the last byte
    // passed at minute 7, it goes back in for minute 17. What goes back is later than now, so the
    // loop ends.
    while (!m_due.empty() && m_due.top().first <= now) {
        const std::uint64_t serial = m_due.top().second;
        m_due.pop();
        const Talk *talk = Find(serial);
        // The talk ended in some other way, and its entry is simply dropped.
        if (!talk)
            continue;
        if (const auto due = Due(*talk); due > now)
            m_due.emplace(due, serial);
        else if (talk->running)
            End(serial, "no byte for 10 minutes", "ended", 3u);
        else
            End(serial, "expired", {}, 0);
    }
}

std::optional<TalkJoin::Clock::time_point> TalkJoin::NextDue() const
{
    if (m_due.empty())
        return std::nullopt;
    // This may belong to a talk that has ended or moved on; Expire then does nothing but tidy the
    // queue.
    return m_due.top().first;
}

std::optional<TalkJoin::Connection> TalkJoin::Partner(Connection connection) const
{
    const auto it = m_byConnection.find(connection);
    if (it == m_byConnection.end())
        return std::nullopt;
    const Talk &talk = m_talks.at(it->second.first);
    if (!talk.running)
        return std::nullopt;
    return talk.sides[1 - it->second.second].connection;
}

void TalkJoin::End(std::uint64_t serial, const char *why, std::string_view reason, unsigned told,
                   Connection gone)
{
    const auto it = m_talks.find(serial);
    if (it == m_talks.end())
        return;
    // Out of every index before the sink hears of it, so that what the sink does in turn
    // (closing a connection, which reports it closed) finds the talk gone.
    const Talk talk = std::move(it->second);
    m_talks.erase(it);
    for (const Side &s : talk.sides) {
        // Only tickets not yet used are still in the index.
        if (!s.ticket.empty())
            m_byTicket.erase(s.ticket);
        if (s.connection)
            m_byConnection.erase(s.connection);
        // The member's entry goes only if it still names this talk, so an entry for another talk
        // stays.
        if (const auto member = m_byMember.find(s.member);
            member != m_byMember.end() && member->second == serial)
            m_byMember.erase(member);
    }
    if (talk.running)
        m_sink.Log("relayed talk between " + MemberName(talk.sides[0].member) + " and " +
                   MemberName(talk.sides[1].member) + " ended (" + why +
                   "): " + std::to_string(talk.sides[0].carried) + " bytes from the first, " +
                   std::to_string(talk.sides[1].carried) + " from the second");
    for (const Side &s : talk.sides)
        if (s.connection && s.connection != gone)
            m_sink.Close(s.connection);
    // Bit 0 stands for the asker and bit 1 for the asked, so 3 tells both and 0 nobody. Each hears
    // the other's number.
    for (int side = 0; side < 2; ++side)
        if (told >> side & 1)
            m_sink.Tell(talk.sides[side].member, talk.sides[1 - side].member, reason);
}
