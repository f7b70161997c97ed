// SPDX-License-Identifier: MIT
#pragma once
// Tests on eight bytes at once, so the passes over whole pages can copy the stretches they
// leave alone a word at a time.

#include <cstdint>

namespace bytescan {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

/// Non-zero when some byte of the word is zero (exact as a yes/no answer).
constexpr std::uint64_t HasZero(std::uint64_t word)
{
    return (word - kOnes) & ~word & kHighs;
}

/// Non-zero when some byte of the word equals `byte`.
constexpr std::uint64_t Has(std::uint64_t word, unsigned char byte)
{
    return HasZero(word ^ (kOnes * byte));
}

} // namespace bytescan
