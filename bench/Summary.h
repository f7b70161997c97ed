// SPDX-License-Identifier: MIT
#pragma once
// Ratios printed after all benchmarks have run, so each figure is read against a peer
// measured in the same run rather than as an absolute number of this machine.

#include <string>

namespace bench {

/// Registers a line "ours / peer": the throughput of run ours over that of run peer
/// (run names as the benchmark output prints them; 1 is as fast as the peer).
bool ComparePeer(std::string ours, std::string peer);
/// Registers a line "large / small": the cost per processed byte or item of run large
/// over that of run small (1 is flat scaling).
bool CompareScale(std::string small, std::string large);
/// Registers a line "ours / peer" of one counter of the two runs (a latency, a processor
/// share: 1 is as much as the peer's, below 1 is less).
bool CompareCounter(std::string ours, std::string peer, std::string counter);

} // namespace bench
