// SPDX-License-Identifier: MIT
#pragma once
// The program's one pseudo-random generator, seeded once at start.

#include <cstdint>
#include <random>

class Random
{
public:
    explicit Random(std::uint32_t seed = 1) : m_engine(seed) {}

    void seed(std::uint32_t seed) { m_engine.seed(seed); }

    /// A uniform integer from 0 to n - 1; 0 when n is 0 or negative.
    int operator()(int n)
    {
        if (n <= 0)
            return 0;
        return std::uniform_int_distribution<int>(0, n - 1)(m_engine);
    }

private:
    std::mt19937 m_engine;
};
