// The family relay under load: 1,000 members connected on loopback ask for a comment in
// turn. The peer is the floor any relay stands on: a minimal epoll server in a process of
// its own, like the relay, that answers each request with a fixed frame, over the same
// kind of connections and the same client loop.
#include "bench/Summary.h"
#include "family/untCommuni.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr int kMembers = 1000;

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int connectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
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
        const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        at += static_cast<std::size_t>(sent);
    }
}

/// Reads until `frames` end markers have arrived; false when the connection ends first.
bool receiveFrames(int fd, int frames)
{
    char buffer[4096];
    while (frames > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        frames -= static_cast<int>(std::count(buffer, buffer + got, kFrameEnd));
    }
    return true;
}

/// A family: members connected and introduced to a server, whichever it is.
struct Family
{
    std::vector<int> members;
    std::size_t next = 0;

    bool Join(std::uint16_t port, int greetingFrames)
    {
        for (int i = 0; i < kMembers; ++i) {
            const int fd = connectTo(port);
            if (fd < 0 || !receiveFrames(fd, greetingFrames))
                return false;
            const std::string n = std::to_string(i);
            sendAll(fd, FamilyFrame("#DSPNAME#", "member" + n) + FamilyFrame("#COMMENT#", "comment " + n) +
                            FamilyFrame("#SETHASH#", "0123456789abcdef0123456789abcdef"));
            members.push_back(fd);
        }
        return true;
    }
    ~Family()
    {
        for (int fd : members)
            close(fd);
    }
};

/// Requests answered per second and the 99th percentile of their round trips.
void reportRequests(benchmark::State &state, std::vector<double> &latencies)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (latencies.empty())
        return;
    const auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), p99, latencies.end());
    state.counters["p99_us"] = *p99;
}

void roundTrips(benchmark::State &state, Family &family)
{
    const std::string request = FamilyFrame("#GETCMNT#");
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const int fd = family.members[family.next++ % family.members.size()];
        const auto start = std::chrono::steady_clock::now();
        sendAll(fd, request);
        if (!receiveFrames(fd, 1)) {
            state.SkipWithError("the server closed a connection");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportRequests(state, latencies);
}

/// Every member keeps one request in flight: it asks again as soon as its answer is in.
/// Each iteration is one answer; the round trip includes the wait behind other members.
void concurrentRoundTrips(benchmark::State &state, Family &family)
{
    using Clock = std::chrono::steady_clock;
    const std::string request = FamilyFrame("#GETCMNT#");
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Clock::time_point> sent(family.members.size());
    for (std::size_t i = 0; i < family.members.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, family.members[i], &event);
        sent[i] = Clock::now();
        sendAll(family.members[i], request);
    }
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    epoll_event ready[256];
    int readyCount = 0, readyAt = 0;
    char buffer[4096];
    for (auto _ : state) {
        if (readyAt == readyCount) {
            readyCount = epoll_wait(epoll, ready, 256, 5000);
            readyAt = 0;
            if (readyCount <= 0) {
                state.SkipWithError("no answer within 5 s");
                break;
            }
        }
        const std::size_t i = ready[readyAt++].data.u64;
        const int fd = family.members[i];
        // One request in flight per member, so a read holds at most its one answer; an
        // answer split over two reads is taken whole here.
        int frames = 0;
        while (frames == 0) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                state.SkipWithError("the server closed a connection");
                break;
            }
            frames += static_cast<int>(std::count(buffer, buffer + got, kFrameEnd));
        }
        const auto now = Clock::now();
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
        sent[i] = now;
        sendAll(fd, request);
    }
    // Take the answers still in flight, so the next run starts from quiet connections.
    for (int fd : family.members) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        receiveFrames(fd, 1);
    }
    close(epoll);
    reportRequests(state, latencies);
}

/// kiroru-familyd in its own process, its log in a temporary file.
class RelayProcess
{
public:
    RelayProcess()
    {
        char logPath[] = "/tmp/kiroru-bench-familyd-XXXXXX";
        const int log = mkstemp(logPath);
        if (log < 0)
            return;
        m_logPath = logPath;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        const char *argv[] = {KIRORU_FAMILYD, "--port", "0", "--max-members", "100000", nullptr};
        if (posix_spawn(&m_pid, KIRORU_FAMILYD, &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(log);
        for (int i = 0; i < 500 && m_pid > 0 && m_port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream file(m_logPath);
            std::stringstream text;
            text << file.rdbuf();
            const std::string marker = "listening on 127.0.0.1:";
            if (const auto at = text.str().find(marker); at != std::string::npos)
                m_port = static_cast<std::uint16_t>(std::atoi(text.str().c_str() + at + marker.size()));
        }
    }
    ~RelayProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_logPath.empty())
            unlink(m_logPath.c_str());
    }
    std::uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_logPath;
};

/// The peer: answers every end marker it receives with one fixed comment frame.
class EchoRelay
{
public:
    EchoRelay()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            listen(m_listener, 1024) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_pid = fork();
        if (m_pid == 0) {
            Run(); // until the parent ends it
            _exit(0);
        }
        close(m_listener);
    }
    ~EchoRelay()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::uint16_t Port() const { return m_port; }

private:
    void Run()
    {
        const std::string greeting = FamilyFrame("#VERSION#", "1") + FamilyFrame("#IDENTIF#", "1");
        const std::string answer = FamilyFrame("#COMMENT#", "member7%%%comment 7");
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        epoll_ctl(epoll, EPOLL_CTL_ADD, m_listener, &event);
        epoll_event ready[64];
        char buffer[4096];
        for (;;) {
            const int count = epoll_wait(epoll, ready, 64, -1);
            for (int i = 0; i < count; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == m_listener) {
                    const int member = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    const int one = 1;
                    setsockopt(member, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    sendAll(member, greeting);
                    event.data.fd = member;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, member, &event);
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                for (auto n = std::count(buffer, buffer + got, kFrameEnd); n > 0; --n)
                    sendAll(fd, answer);
            }
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

/// Sets up a family once and keeps it for every run of the benchmark.
template <typename Server> Family *family()
{
    static Server server;
    static Family members;
    static const bool joined = [] {
        raiseDescriptorLimit();
        // The relay greets with "#VERSION#" and "#IDENTIF#"; so does the peer.
        return server.Port() != 0 && members.Join(server.Port(), 2);
    }();
    return joined ? &members : nullptr;
}

template <typename Server, void (*Run)(benchmark::State &, Family &)> void relay(benchmark::State &state)
{
    Family *members = family<Server>();
    if (!members) {
        state.SkipWithError("the server did not start or took no members");
        return;
    }
    Run(state, *members);
}

// One request at a time: the round trip alone, where a server's cost per wake-up shows.
BENCHMARK(relay<RelayProcess, roundTrips>)->Name("familyd/kiroru/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<EchoRelay, roundTrips>)->Name("familyd/epoll-floor/one-at-a-time")->UseRealTime()->Iterations(20000);
// All 1,000 members asking, each again once answered.
BENCHMARK(relay<RelayProcess, concurrentRoundTrips>)
    ->Name("familyd/kiroru/all-members-asking")->UseRealTime()->Iterations(200000);
BENCHMARK(relay<EchoRelay, concurrentRoundTrips>)
    ->Name("familyd/epoll-floor/all-members-asking")->UseRealTime()->Iterations(200000);

const bool compared =
    bench::ComparePeer("familyd/kiroru/one-at-a-time/iterations:20000/real_time",
                       "familyd/epoll-floor/one-at-a-time/iterations:20000/real_time") &&
    bench::ComparePeer("familyd/kiroru/all-members-asking/iterations:200000/real_time",
                       "familyd/epoll-floor/all-members-asking/iterations:200000/real_time");

} // namespace
