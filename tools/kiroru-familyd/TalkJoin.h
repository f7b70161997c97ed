// SPDX-License-Identifier: MIT
#pragma once
// The relay's join of two members' connections for a talk that no direct link carries:
// the one-time tickets, the pairing of the two connections that show them, and the bytes
// between them, each direction held to a rate. It is fed events and bytes and says what
// to do through its sink, so tests and the fuzzer drive it without sockets; the server
// only moves the bytes and carries out its answers.

#include "family/untCommuni.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class TalkJoin
{
public:
    using Clock = std::chrono::steady_clock;
    /// The server's name for a connection; never 0.
    using Connection = std::uint64_t;

    /// A ticket is good for one join within this time of being made.
    static constexpr std::chrono::seconds kTicketLife{60};
    /// A relayed talk that carries no byte either way this long ends.
    static constexpr std::chrono::minutes kIdle{10};
    /// Bytes one direction may carry at once after a quiet while.
    static constexpr std::size_t kBurst = 256 * 1024;
    /// A side is not read while its partner has this much not yet written to it.
    static constexpr std::size_t kMaxUnwritten = 64 * 1024;
    /// Most bytes taken from a side in one read.
    static constexpr std::size_t kMaxRead = 64 * 1024;
    /// A side that has used its rate up is read again once this much has refilled.
    static constexpr std::size_t kResume = 1024;

    /// What the server does for the join.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        /// Bytes for the connection, in order, after those delivered before.
        virtual void Deliver(Connection to, std::string_view bytes) = 0;
        /// The connection's part in a talk is over: it is closed once its output is written.
        virtual void Close(Connection connection) = 0;
        /// The member is told over its family link that its relayed talk with other is
        /// over, in one of the protocol's reason words ("ended", "left").
        virtual void Tell(std::uint32_t member, std::uint32_t other, std::string_view reason) = 0;
        virtual void Log(const std::string &line) = 0;
    };
    /// Fills the bytes with randomness fit for secrets.
    using RandomFill = std::function<void(unsigned char *bytes, std::size_t size)>;
    static void SystemRandom(unsigned char *bytes, std::size_t size);

    /// maxTalks: talks arranged or running at once; rate: bytes a second per direction.
    TalkJoin(std::size_t maxTalks, double rate, Sink &sink, RandomFill random = SystemRandom);

    enum class Refusal
    {
        busy,
        full
    };
    struct Tickets
    {
        std::string asker, asked; ///< lower-case hex
    };
    /// A talk between asker and asked, each with its ticket. A member has one talk in the
    /// join: one not yet running gives way to the new one; one running refuses it (busy),
    /// as do maxTalks talks (full).
    std::optional<Tickets> Arrange(std::uint32_t asker, std::uint32_t asked, Clock::time_point now,
                                   Refusal &why);
    /// The asker's ticket when asked has a talk from asker not answered yet; it is answered then.
    std::optional<std::string> Answer(std::uint32_t asked, std::uint32_t asker);
    /// In a relayed talk that runs.
    bool Relaying(std::uint32_t member) const;

    enum class Joined
    {
        bad,
        waiting,
        running
    };
    /// A connection shows its ticket, with the bytes it sent behind it. Unknown, used and
    /// expired tickets are bad. The second side's join starts the talk.
    Joined Join(Connection connection, std::string_view ticket, std::string_view early,
                Clock::time_point now);

    struct Allowance
    {
        std::size_t bytes = 0;                  ///< may be read now
        std::optional<Clock::time_point> retry; ///< when none may be read for the rate: ask again then
    };
    /// What may be read from the connection now, with unwritten bytes its partner has not
    /// taken yet. None while the talk does not run, nor while the partner lags behind (ask
    /// again once it has caught up).
    Allowance Readable(Connection connection, std::size_t unwritten, Clock::time_point now);
    /// Bytes read from the connection (no more than Readable allowed) go to its partner.
    void Carry(Connection from, std::string_view bytes, Clock::time_point now);
    /// The connection has closed: its talk ends.
    void Closed(Connection connection);
    /// The member has left the family: its talk ends, and the other member is told.
    void Left(std::uint32_t member);
    /// Ends talks whose tickets or idle time ran out.
    void Expire(Clock::time_point now);
    /// When Expire may next have something to do.
    std::optional<Clock::time_point> NextDue() const;
    /// The other connection of a running talk.
    std::optional<Connection> Partner(Connection connection) const;
    std::size_t Talks() const { return m_talks.size(); }

private:
    struct Side
    {
        std::uint32_t member = 0;
        std::string ticket;        ///< empty once used
        Connection connection = 0; ///< 0 until joined
        std::string held;          ///< bytes sent before the other side joined
        std::uint64_t carried = 0; ///< bytes from this side to the other
        double tokens = kBurst;
        Clock::time_point filledAt;
    };
    struct Talk
    {
        std::uint64_t serial = 0;
        Side sides[2]; ///< asker, asked
        bool answered = false;
        bool running = false;
        Clock::time_point expires;  ///< while not running
        Clock::time_point lastByte; ///< while running
    };
    using Place = std::pair<std::uint64_t, int>; ///< talk, side

    Talk *Find(std::uint64_t serial);
    Talk *TalkOf(std::uint32_t member);
    std::string NewTicket();
    void Start(Talk &talk, Clock::time_point now);
    /// Ends the talk: its connections but gone close, the members of the sides in told
    /// (bit 0 the asker, bit 1 the asked) hear reason, and a running talk's end is logged.
    void End(std::uint64_t serial, const char *why, std::string_view reason, unsigned told,
             Connection gone = 0);
    Clock::time_point Due(const Talk &talk) const;

    std::size_t m_maxTalks;
    double m_rate;
    Sink &m_sink;
    RandomFill m_random;
    std::uint64_t m_lastSerial = 0;
    std::unordered_map<std::uint64_t, Talk> m_talks;
    std::unordered_map<std::uint32_t, std::uint64_t> m_byMember;
    std::unordered_map<std::string, Place> m_byTicket;
    std::unordered_map<Connection, Place> m_byConnection;
    /// Each talk once, at or before its due time: a talk that carries bytes moves its own
    /// due time on, and is put back at the new one when the old comes up.
    using Timer = std::pair<Clock::time_point, std::uint64_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> m_due;
};
