// SPDX-License-Identifier: MIT
// Talks joined through the relay: a line's round trip over one joined talk, and 1,000
// joined talks at once, each with a line in flight both ways, where the relay's memory
// per talk and its processor time per relayed byte show. The peer is a bare epoll splice
// in a process of its own, written for this benchmark: it joins each two connections in
// the order they come and moves bytes between them with no tickets, rates or bounds but
// the one every splice needs (a side is not read while its partner's output waits). The
// relay runs with a rate far above the lines' (the rows measure the join, not the rate).
#include "bench/ProcStatus.h"
#include "bench/RelayProcess.h"
#include "bench/Summary.h"
#include "family/untCommuni.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::connectTo;
using bench::reportRoundTrips;
using bench::sendAll;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLine = 64; ///< a typed line, sealed: somewhat over its text
const std::string kKey(64, 'a');

/// The payloads of the next `count` frames on the connection; fewer when it ends first.
std::vector<std::string> readFrames(int fd, std::size_t count)
{
    FamilyFrameBuffer buffer;
    std::vector<std::string> frames;
    char bytes[4096];
    while (frames.size() < count) {
        // One byte at a time once a frame is near: nothing past the last frame is taken.
        const ssize_t got = recv(fd, bytes, 1, 0);
        if (got <= 0)
            break;
        buffer.Append(std::string_view(bytes, 1));
        buffer.Extract([&](std::string_view, std::string_view payload) { frames.emplace_back(payload); });
    }
    return frames;
}

bool receiveBytes(int fd, std::size_t size)
{
    char bytes[4096];
    while (size > 0) {
        const ssize_t got = recv(fd, bytes, std::min(sizeof bytes, size), 0);
        if (got <= 0)
            return false;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

/// The last field of a record.
std::string lastField(const std::string &record)
{
    const auto at = record.rfind(kFieldSeparator);
    return at == std::string::npos ? std::string() : record.substr(at + kFieldSeparator.size());
}

/// Joined talks through some server: the two sides' connections of each.
struct Talks
{
    virtual ~Talks()
    {
        for (int fd : held)
            close(fd);
    }
    virtual pid_t Pid() const = 0;
    /// Connects what a server needs before its talks: the relay's members.
    virtual bool Prepare(std::size_t) { return true; }
    /// Opens `count` talks; false when the server took one no further.
    virtual bool Open(std::size_t count) = 0;
    std::vector<std::pair<int, int>> sides;
    std::vector<int> held; ///< every descriptor, closed at the end
};

/// Two members of kiroru-familyd that can talk through it, their talk arranged and joined.
struct RelayedTalks : Talks
{
    bench::RelayProcess relay{{"--max-talks", "1000", "--talk-rate", "1048576"}};
    pid_t Pid() const override { return relay.Pid(); }

    int member(const std::string &name, std::string &id)
    {
        const int fd = connectTo(relay.Port());
        if (fd < 0)
            return -1;
        held.push_back(fd);
        const auto greeting = readFrames(fd, 2); // #VERSION#, #IDENTIF#
        if (greeting.size() != 2)
            return -1;
        id = greeting[1];
        sendAll(fd, FamilyFrame("#DSPNAME#", name) + FamilyFrame("#ABILITY#", "talk-relay"));
        return readFrames(fd, 1) == std::vector<std::string>{"talk-relay"} ? fd : -1;
    }
    int side(const std::string &ticket)
    {
        const int fd = connectTo(relay.Port());
        if (fd < 0)
            return -1;
        held.push_back(fd);
        sendAll(fd, FamilyFrame("#JOINTLK#", ticket));
        const auto answer = readFrames(fd, 3); // the greeting, then the answer
        return answer.size() == 3 && answer[2] == "ok" ? fd : -1;
    }
    struct Pair
    {
        int asker, asked;
        std::string askerID, askedID;
    };
    std::vector<Pair> pairs;

    bool Prepare(std::size_t count) override
    {
        while (pairs.size() < count) {
            Pair pair;
            const std::string n = std::to_string(pairs.size());
            pair.asker = member("asker" + n, pair.askerID);
            pair.asked = member("asked" + n, pair.askedID);
            if (pair.asker < 0 || pair.asked < 0)
                return false;
            pairs.push_back(pair);
        }
        return true;
    }
    bool Open(std::size_t count) override
    {
        if (!Prepare(count))
            return false;
        for (const auto &[asker, asked, askerID, askedID] : pairs) {
            sendAll(asker, FamilyFrame("#TALKREQ#", askedID + "%%%" + kKey + "%%%1"));
            const auto ask = readFrames(asked, 1);
            sendAll(asked, FamilyFrame("#TALKANS#", askerID + "%%%" + kKey + "%%%1"));
            const auto ack = readFrames(asker, 1);
            if (ask.empty() || ack.empty())
                return false;
            const int askerSide = side(lastField(ack[0]));
            const int askedSide = side(lastField(ask[0]));
            if (askerSide < 0 || askedSide < 0)
                return false;
            sides.emplace_back(askerSide, askedSide);
        }
        return true;
    }
};

/// The peer: joins each two connections in turn and moves bytes between them.
class BareSplice
{
public:
    std::uint16_t Port() const { return m_server.Port(); }
    pid_t Pid() const { return m_server.Pid(); }

private:
    struct Connection
    {
        int peer = -1;
        std::string output; ///< what its peer sent that it has not taken yet
        std::uint32_t watched = 0;
    };

    void Run(int listener)
    {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener;
        epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
        std::vector<Connection> connections;
        int waiting = -1;
        const auto watch = [&](int fd) {
            // Read only while the peer's output is written; write interest only while one
            // waits; the poll set is changed only when that changes.
            Connection &c = connections[static_cast<std::size_t>(fd)];
            const std::uint32_t events =
                (c.peer >= 0 && connections[static_cast<std::size_t>(c.peer)].output.empty() ? EPOLLIN : 0u) |
                (c.output.empty() ? 0u : EPOLLOUT);
            if (events == c.watched)
                return;
            c.watched = events;
            epoll_event e{};
            e.data.fd = fd;
            e.events = events;
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
        };
        const auto flush = [&](int fd) {
            Connection &c = connections[static_cast<std::size_t>(fd)];
            const ssize_t sent = send(fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                c.output.erase(0, static_cast<std::size_t>(sent));
            watch(fd);
            watch(c.peer);
        };
        epoll_event ready[256];
        char bytes[64 * 1024];
        for (;;) {
            const int count = epoll_wait(epoll, ready, 256, -1);
            for (int i = 0; i < count; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener) {
                    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (accepted < 0)
                        continue;
                    const int one = 1;
                    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    if (connections.size() <= static_cast<std::size_t>(accepted))
                        connections.resize(static_cast<std::size_t>(accepted) + 1);
                    connections[static_cast<std::size_t>(accepted)] = Connection();
                    epoll_event e{};
                    e.data.fd = accepted;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &e);
                    if (waiting < 0) {
                        waiting = accepted;
                        continue;
                    }
                    connections[static_cast<std::size_t>(accepted)].peer = waiting;
                    connections[static_cast<std::size_t>(waiting)].peer = accepted;
                    watch(accepted);
                    watch(waiting);
                    waiting = -1;
                    continue;
                }
                Connection &c = connections[static_cast<std::size_t>(fd)];
                if (ready[i].events & EPOLLOUT)
                    flush(fd);
                if (!(ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || c.peer < 0)
                    continue;
                const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
                if (got <= 0) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    c.peer = -1;
                    continue;
                }
                connections[static_cast<std::size_t>(c.peer)].output.append(bytes,
                                                                            static_cast<std::size_t>(got));
                flush(c.peer);
            }
        }
    }

    bench::ForkedServer m_server{[this](int listener) { Run(listener); }};
};

struct SplicedTalks : Talks
{
    BareSplice splice;
    pid_t Pid() const override { return splice.Pid(); }
    bool Open(std::size_t count) override
    {
        while (sides.size() < count) {
            const int first = connectTo(splice.Port());
            const int second = connectTo(splice.Port());
            if (first < 0 || second < 0)
                return false;
            held.push_back(first);
            held.push_back(second);
            // The splice pairs in the order it accepts: the first line shows the pair stands.
            sendAll(first, "x");
            if (!receiveBytes(second, 1))
                return false;
            sides.emplace_back(first, second);
        }
        return true;
    }
};

/// A line from the asker's side to the asked one's and back, one at a time.
template <typename Kind> void lineRoundTrip(benchmark::State &state)
{
    bench::raiseDescriptorLimit();
    Kind talks;
    if (!talks.Open(1)) {
        state.SkipWithError("the talk did not stand");
        return;
    }
    const auto [asker, asked] = talks.sides[0];
    const std::string line(kLine, 'l');
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        sendAll(asker, line);
        if (!receiveBytes(asked, kLine)) {
            state.SkipWithError("the talk ended");
            return;
        }
        sendAll(asked, line);
        if (!receiveBytes(asker, kLine)) {
            state.SkipWithError("the talk ended");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportRoundTrips(state, latencies);
}

/// 1,000 talks at once, each side answering every line of the other with one of its own;
/// each iteration is one line delivered. Counters: the server's resident memory per talk
/// (over what it held before the talks opened) and its processor time per relayed byte.
template <typename Kind> void thousandTalks(benchmark::State &state)
{
    constexpr std::size_t kTalks = 1000;
    bench::raiseDescriptorLimit();
    Kind talks;
    const std::string pid = std::to_string(talks.Pid());
    // What the relay holds for its members it holds whether they talk or not.
    if (!talks.Prepare(kTalks)) {
        state.SkipWithError("the members were not all taken");
        return;
    }
    const long before = bench::StatusKiB(pid, "VmRSS");
    if (!talks.Open(kTalks)) {
        state.SkipWithError("the talks did not all stand");
        return;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (const auto &[asker, asked] : talks.sides)
        for (int fd : {asker, asked}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(fds.size());
            fds.push_back(fd);
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    const std::string line(kLine, 'l');
    for (const auto &talk : talks.sides)
        sendAll(talk.first, line);
    std::vector<std::size_t> got(fds.size(), 0);
    epoll_event ready[256];
    int readyCount = 0, readyAt = 0;
    char bytes[4096];
    const double processor = bench::ProcessorSeconds(pid);
    std::int64_t delivered = 0;
    for (auto _ : state) {
        // One line delivered: read until some side has a whole one, and answer it.
        for (bool whole = false; !whole;) {
            if (readyAt == readyCount) {
                readyCount = epoll_wait(epoll, ready, 256, 5000);
                readyAt = 0;
                if (readyCount <= 0) {
                    state.SkipWithError("no line within 5 s");
                    close(epoll);
                    return;
                }
            }
            const std::uint32_t at = ready[readyAt++].data.u32;
            const ssize_t n = recv(fds[at], bytes, sizeof bytes, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            got[at] += static_cast<std::size_t>(n);
            if (got[at] >= kLine) {
                got[at] -= kLine;
                sendAll(fds[at], line);
                whole = true;
            }
        }
        ++delivered;
    }
    const double used = bench::ProcessorSeconds(pid) - processor;
    const long after = bench::StatusKiB(pid, "VmRSS");
    close(epoll);
    state.SetItemsProcessed(state.iterations());
    state.counters["server_ns_per_byte"] =
        used * 1e9 / static_cast<double>(delivered * static_cast<std::int64_t>(kLine));
    state.counters["memory_per_talk_KiB"] = static_cast<double>(after - before) / kTalks;
}

BENCHMARK(lineRoundTrip<RelayedTalks>)
    ->Name("talkjoin/kiroru/line-round-trip")
    ->UseRealTime()
    ->Iterations(20000);
BENCHMARK(lineRoundTrip<SplicedTalks>)
    ->Name("talkjoin/bare-splice/line-round-trip")
    ->UseRealTime()
    ->Iterations(20000);
BENCHMARK(thousandTalks<RelayedTalks>)->Name("talkjoin/kiroru/1000-talks")->UseRealTime()->Iterations(200000);
BENCHMARK(thousandTalks<SplicedTalks>)
    ->Name("talkjoin/bare-splice/1000-talks")
    ->UseRealTime()
    ->Iterations(200000);

const bool compared = [] {
    const std::string roundTrip = "line-round-trip/iterations:20000/real_time";
    bench::ComparePeer("talkjoin/kiroru/" + roundTrip, "talkjoin/bare-splice/" + roundTrip);
    bench::CompareCounter("talkjoin/kiroru/" + roundTrip, "talkjoin/bare-splice/" + roundTrip, "p99_us");
    const std::string thousand = "1000-talks/iterations:200000/real_time";
    bench::ComparePeer("talkjoin/kiroru/" + thousand, "talkjoin/bare-splice/" + thousand);
    for (const char *counter : {"server_ns_per_byte", "memory_per_talk_KiB"})
        bench::CompareCounter("talkjoin/kiroru/" + thousand, "talkjoin/bare-splice/" + thousand, counter);
    return true;
}();

} // namespace
