// SPDX-License-Identifier: MIT
#include "bench/RelayProcess.h"

#include "family/untCommuni.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace bench {

// Reorders the caller's latencies, because nth_element works in place. The values go into the
// counter unconverted, so they have to be in microseconds already.
void reportRoundTrips(benchmark::State &state, std::vector<double> &latencies)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (latencies.empty())
        return;
    // The index stays below the size: 200 samples give 198, a single one gives 0.
    const auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), p99, latencies.end());
    state.counters["p99_us"] = *p99;
}

rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    const rlimit wide{65536, 65536};
    // Raising the hard limit needs privilege. Where that is refused, or the hard limit is already
    // high enough, the soft limit is lifted to the hard one instead: a hard limit of 4096 without
    // privilege yields 4096.
    if (limit.rlim_max < wide.rlim_max && setrlimit(RLIMIT_NOFILE, &wide) == 0)
        return wide.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// The caller owns the returned descriptor and must close it; -1 means no connection.
int connectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Without this, Nagle's algorithm could hold back small writes until earlier ones are
    // acknowledged, and the measured round trips would include that wait.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string &bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // whole benchmark by default.
        const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        at += static_cast<std::size_t>(sent);
    }
}

bool receiveFrames(int fd, int frames)
{
    char buffer[4096];
    while (frames > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        // One read may hold part of a frame or several, so end bytes are counted instead of reads.
        // Whatever follows the last awaited frame in the same read is dropped, so a caller should
        // await all the frames it has outstanding.
        frames -= static_cast<int>(std::count(buffer, buffer + got, kFrameEnd));
    }
    return true;
}

RelayProcess::RelayProcess(const std::vector<std::string> &options, const std::string &marker)
{
    char logPath[] = "/tmp/kiroru-bench-familyd-XXXXXX";
    const int log = mkstemp(logPath);
    if (log < 0)
        return;
    m_logPath = logPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to the temporary file, where the loop below looks for the
    // marker and the port after it.
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    std::vector<std::string> arguments{KIRORU_FAMILYD, "--port", "0", "--max-members", "100000"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char *> argv;
    // These pointers refer into the strings of arguments, which must not change or grow until the
    // spawn is done.
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, KIRORU_FAMILYD, &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(log);
    // Polls for about five seconds at most, 500 rounds of 10 ms; without the marker by then m_port
    // stays 0.
    for (int i = 0; i < 500 && m_pid > 0 && m_port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream file(m_logPath);
        std::stringstream text;
        text << file.rdbuf();
        if (const auto at = text.str().find(marker); at != std::string::npos)
            m_port = static_cast<std::uint16_t>(std::atoi(text.str().c_str() + at + marker.size()));
    }
}

RelayProcess::~RelayProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Reaps the child, so none is left as a zombie, and blocks until it has ended; the log is
        // removed only afterwards.
        waitpid(m_pid, nullptr, 0);
    }
    if (!m_logPath.empty())
        unlink(m_logPath.c_str());
}

ForkedServer::ForkedServer(const std::function<void(int listener)> &serve)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port lets the kernel pick a free port, which getsockname then reads back.
    // Listening before the fork means clients can connect at once and queue until the child
    // accepts them.
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(listener);
        return;
    }
    m_port = ntohs(address.sin_port);
    m_pid = fork();
    if (m_pid == 0) {
        serve(listener); // until the parent ends it
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(0);
    }
    // The parent drops its copy, so the port stops listening once the child has ended.
    close(listener);
}

ForkedServer::~ForkedServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

} // namespace bench
