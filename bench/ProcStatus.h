// SPDX-License-Identifier: MIT
#pragma once
// Figures the kernel keeps for a process in /proc/PID/status, read the same way by every
// benchmark that measures a process's memory.

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

/// The value of field ("VmHWM", "VmRSS", ...) of process ("self" or a pid) in KiB; 0 when
/// it cannot be read (the process is gone, or the field is missing).
inline long StatusKiB(const std::string &process, const std::string &field)
{
    std::ifstream status("/proc/" + process + "/status");
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

/// Time on a processor of the process's main thread so far, in seconds (to the
/// nanosecond, where the clock ticks of /proc/PID/stat count only hundredths); -1 when it
/// cannot be read.
inline double ProcessorSeconds(const std::string &process)
{
    std::ifstream schedstat("/proc/" + process + "/schedstat");
    double nanoseconds = -1e9;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
}

} // namespace bench
