// SPDX-License-Identifier: MIT
#pragma once
// The waits between the attempts that bring a lost family connection back.

#include <algorithm>
#include <functional>

/// 2 s, doubling up to 5 minutes, each wait with up to a quarter more drawn at random, so
/// that the members of a relay that restarts do not all come back in the same second.
class ReconnectSchedule
{
public:
    static constexpr int FirstWaitMs = 2000;
    static constexpr int LongestWaitMs = 300000;

    /// The wait before the next attempt; random(n) draws from 0 to n - 1.
    int NextWaitMs(const std::function<int(int)> &random)
    {
        const int wait = m_base + random(m_base / 4 + 1);
        m_base = std::min(m_base * 2, LongestWaitMs);
        return wait;
    }
    /// The next wait is the first again.
    void Reset() { m_base = FirstWaitMs; }

private:
    int m_base = FirstWaitMs;
};
