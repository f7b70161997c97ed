// SPDX-License-Identifier: MIT
#pragma once
// kiroru-familyd run by the benchmarks in its own process, and the plain blocking socket
// calls their members make to it and to the peers beside it.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace benchmark {
class State;
}

namespace bench {

/// Requests answered per second and the 99th percentile of their round trips (µs).
void reportRoundTrips(benchmark::State &state, std::vector<double> &latencies);

/// This process's descriptor limit, raised to the hard one (and the hard one too, where
/// that is allowed): 10,000 members need more than the usual soft limit, and stunnel in
/// front of the relay two descriptors for each.
rlim_t raiseDescriptorLimit();
/// A blocking connection to the port on 127.0.0.1, without delay; -1 when it fails.
int connectTo(std::uint16_t port);
void sendAll(int fd, const std::string &bytes);
/// Reads until `frames` end markers have arrived; false when the connection ends first.
bool receiveFrames(int fd, int frames);

/// kiroru-familyd in its own process, its log in a temporary file.
class RelayProcess
{
public:
    /// With room for 100,000 members, and the given options besides; Port() is the one of
    /// the log's listening line that begins with marker.
    explicit RelayProcess(const std::vector<std::string> &options = {},
                          const std::string &marker = "listening on 127.0.0.1:");
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;
    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_logPath;
};

/// A peer server of a benchmark: a forked copy of this process that serves a listening
/// socket on an ephemeral port of 127.0.0.1 until it is ended.
class ForkedServer
{
public:
    /// serve runs in the child with the listening socket, and does not return.
    explicit ForkedServer(const std::function<void(int listener)> &serve);
    ~ForkedServer();
    ForkedServer(const ForkedServer &) = delete;
    ForkedServer &operator=(const ForkedServer &) = delete;
    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

} // namespace bench
