// SPDX-License-Identifier: MIT
#include "family/FamilyLink.h"

using Tell = FamilyLinkAnswer::Tell;

FamilyLinkAnswer FamilyLink::Join(bool inFamily)
{
    if (m_phase != Phase::Off)
        return {};
    m_inFamily = inFamily;
    return Attempt();
}

FamilyLinkAnswer FamilyLink::Leave()
{
    FamilyLinkAnswer answer = Stopped(Tell::Nothing);
    answer.close = true;
    return answer;
}

void FamilyLink::Opened()
{
    if (m_phase == Phase::Attempt)
        m_opened = true;
}

FamilyLinkAnswer FamilyLink::Greeted(Clock::time_point now)
{
    // Every greeting is answered; only the first of a connection joins.
    if (m_phase != Phase::Attempt)
        return {};
    m_phase = Phase::Greeted;
    m_inFamily = true;
    m_greetedAt = now;
    return {.tell = Tell::Joined};
}

void FamilyLink::SpokeFirst()
{
    if (m_phase == Phase::Attempt)
        m_turnedAway = true;
}

FamilyLinkAnswer FamilyLink::VersionTooNew()
{
    FamilyLinkAnswer answer = Stopped(Tell::Nothing);
    answer.close = true;
    return answer;
}

FamilyLinkAnswer FamilyLink::Lost(Clock::time_point now)
{
    if (m_phase == Phase::Greeted)
        return Over(now, Tell::Failed);
    // Closed from this side: given up, left, or let go of for another server.
    if (m_phase != Phase::Attempt || !m_opened)
        return {};
    // Turned away in words: an attempt would be turned away too.
    if (m_turnedAway)
        return Stopped(Tell::TurnedAway);
    // Outside the family a connection closed before the greeting ends quietly, as any other.
    return Over(now, Tell::Nothing);
}

FamilyLinkAnswer FamilyLink::ConnectFailed()
{
    if (m_phase != Phase::Attempt)
        return {};
    return Over({}, Tell::Failed);
}

FamilyLinkAnswer FamilyLink::CertificateRefused()
{
    // A certificate does not mend itself, and the link is never made without its check.
    if (m_phase != Phase::Attempt)
        return {};
    return Stopped(Tell::Certificate);
}

FamilyLinkAnswer FamilyLink::GiveUp(Clock::time_point now)
{
    if (m_phase != Phase::Attempt && m_phase != Phase::Greeted)
        return {};
    FamilyLinkAnswer answer = Over(now, Tell::Failed);
    answer.close = true;
    return answer;
}

FamilyLinkAnswer FamilyLink::RetryDue(bool hasName)
{
    if (m_phase != Phase::Waiting)
        return {};
    // Nobody to introduce: the person connects by hand once a name is set.
    if (!hasName)
        return Stopped(Tell::NoName);
    return Attempt();
}

FamilyLinkAnswer FamilyLink::ServerChanged()
{
    if (m_phase == Phase::Off)
        return {};
    FamilyLinkAnswer answer = Attempt();
    answer.close = true;
    return answer;
}

FamilyLinkAnswer FamilyLink::Attempt()
{
    m_phase = Phase::Attempt;
    m_turnedAway = false;
    m_opened = false;
    return {.connectInMs = 0};
}

FamilyLinkAnswer FamilyLink::Over(Clock::time_point now, Tell outside)
{
    const bool stood = m_phase == Phase::Greeted;
    if (!m_inFamily) {
        m_phase = Phase::Off;
        return {.tell = outside, .stop = true};
    }
    // A crash loop greets and closes at once: only a link that stood a while starts the
    // waits anew, so such a server is met ever more slowly.
    if (stood && now - m_greetedAt >= StableLink)
        m_waits.Reset();
    m_phase = Phase::Waiting;
    return {.connectInMs = m_waits.NextWaitMs(m_random), .tell = stood ? Tell::Lost : Tell::Retrying};
}

FamilyLinkAnswer FamilyLink::Stopped(Tell tell)
{
    m_phase = Phase::Off;
    m_inFamily = false;
    m_waits.Reset();
    return {.tell = tell, .stop = true};
}
