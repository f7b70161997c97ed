// SPDX-License-Identifier: MIT
#pragma once
// The rules of the family link: when to connect, when to connect again and after how long,
// when to tell the person and when to give up. It is fed what happened and answers what to
// do; the main form carries the answers out on its socket, its timers and its balloons.

#include "family/Reconnect.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

/// What the form does after an event of the link.
struct FamilyLinkAnswer
{
    /// What the person or the log is told.
    enum class Tell {
        Nothing,
        Joined,     ///< greeted: the person is in the family, now and at the next start
        Lost,       ///< a link that stood is gone; another attempt follows
        Retrying,   ///< an attempt of the program's own failed; another follows (the log only)
        Failed,     ///< the attempt the person asked for failed
        Certificate, ///< the server's certificate failed its check: the person must act
        TurnedAway, ///< the server said why before greeting (the family is full)
        NoName,     ///< a retry is due but there is no display name to introduce
    };

    /// Connect after this many milliseconds, 0 for at once; none for no attempt.
    std::optional<int> connectInMs = std::nullopt;
    Tell tell = Tell::Nothing;
    /// Let go of the connection standing or being made; its disconnect is then no news.
    bool close = false;
    /// No attempt follows until the person connects again: the wait and the time-out end.
    bool stop = false;

    bool operator==(const FamilyLinkAnswer &) const = default;
};

class FamilyLink
{
public:
    using Clock = std::chrono::steady_clock;
    /// A server that has not greeted by then, from the start of the attempt, will not: the
    /// system's own connect time-out is minutes.
    static constexpr int ConnectTimeoutMs = 20000;
    /// A link that stood this long was no crash loop: the next loss starts the waits anew.
    static constexpr auto StableLink = std::chrono::minutes(1);

    /// random(n) draws from 0 to n - 1, for the spread of the waits.
    explicit FamilyLink(std::function<int(int)> random) : m_random(std::move(random)) {}

    /// The person connects; inFamily: they were in the family when the program last ended,
    /// so a failure is retried as after a loss.
    FamilyLinkAnswer Join(bool inFamily);
    /// The person disconnects: nothing is tried again.
    FamilyLinkAnswer Leave();
    /// The connection of the attempt stands (the server has yet to greet).
    void Opened();
    /// The server greeted with a version this program speaks.
    FamilyLinkAnswer Greeted(Clock::time_point now);
    /// The server spoke before it greeted: it turns this member away.
    void SpokeFirst();
    /// The server speaks a newer version: every attempt would be refused the same way.
    FamilyLinkAnswer VersionTooNew();
    /// The connection ended, whoever closed it.
    FamilyLinkAnswer Lost(Clock::time_point now);
    /// The connection could not be made.
    FamilyLinkAnswer ConnectFailed();
    /// The server's certificate failed its check, or the trust to check it by is unreadable.
    FamilyLinkAnswer CertificateRefused();
    /// The form lets go of the connection: no greeting in time, or a broken server.
    FamilyLinkAnswer GiveUp(Clock::time_point now);
    /// The wait before the next attempt is over, or the network came back during it.
    FamilyLinkAnswer RetryDue(bool hasName);
    /// The person chose another server: a link standing, being made or waited for goes there.
    FamilyLinkAnswer ServerChanged();

    /// The person is in the family: a loss is made good by itself.
    bool InFamily() const { return m_inFamily; }
    /// The next attempt is being waited for.
    bool Waiting() const { return m_phase == Phase::Waiting; }
    /// An attempt is under way: the server has not greeted yet.
    bool Attempting() const { return m_phase == Phase::Attempt; }

private:
    enum class Phase { Off, Attempt, Greeted, Waiting };
    /// A new attempt begins: connect at once.
    FamilyLinkAnswer Attempt();
    /// The attempt or the link is over: the next one is waited for, in the family; told, else.
    FamilyLinkAnswer Over(Clock::time_point now, FamilyLinkAnswer::Tell outside);
    FamilyLinkAnswer Stopped(FamilyLinkAnswer::Tell tell);

    std::function<int(int)> m_random;
    ReconnectSchedule m_waits;
    Phase m_phase = Phase::Off;
    bool m_inFamily = false;
    bool m_turnedAway = false;
    /// The attempt's own connection has stood: a disconnect before is an older one's, let go of.
    bool m_opened = false;
    Clock::time_point m_greetedAt;
};
