// SPDX-License-Identifier: MIT
// The family relay under load: 1,000 members connected on loopback ask for a comment in
// turn, then all at once, then while one more member floods the server with requests; and
// 10,000 members, of whom one in a hundred has a comment, so that a draw that looked at
// every member would show. The peer is the floor any relay stands on: a minimal epoll
// server in a process of its own, like the relay, that answers each request with a fixed
// frame, over the same kind of connections and the same client loop. It holds each member
// to the relay's request rate the way the relay does, so that the row with a flooder
// compares like with like: both stop reading a member that has used its allowance up.
#include "bench/ProcStatus.h"
#include "bench/RelayProcess.h"
#include "bench/Summary.h"
#include "family/untCommuni.h"
#include "tools/kiroru-familyd/FamilyServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

extern char **environ;

namespace {

using bench::connectTo;
using bench::raiseDescriptorLimit;
using bench::receiveFrames;
using bench::RelayProcess;
using bench::sendAll;

/// A family: members connected and introduced to a server, whichever it is.
struct Family
{
    std::vector<int> members;
    std::size_t next = 0;

    /// Every commentEvery-th member has a comment.
    bool Join(std::uint16_t port, int greetingFrames, int count, int commentEvery)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd < 0 || !receiveFrames(fd, greetingFrames))
                return false;
            const std::string n = std::to_string(i);
            sendAll(fd, FamilyFrame("#DSPNAME#", "member" + n) +
                            FamilyFrame("#COMMENT#", i % commentEvery == 0 ? "comment " + n : "") +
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

/// The peer: answers every request it receives with one fixed comment frame, within the
/// relay's request rate.
class EchoRelay
{
public:
    std::uint16_t Port() const { return m_server.Port(); }
    pid_t Pid() const { return m_server.Pid(); }

private:
    using Clock = std::chrono::steady_clock;
    /// A member's allowance of requests and the bytes of its unfinished frame.
    struct Budget
    {
        double allowance = FamilyServer::kRequestsPerSecond;
        Clock::time_point at = Clock::now();
        std::string pending;
    };

    void Run(int listener)
    {
        const std::string greeting = FamilyFrame("#VERSION#", "1") + FamilyFrame("#IDENTIF#", "1");
        const std::string answer = FamilyFrame("#COMMENT#", "member7%%%comment 7");
        const std::string request = FamilyFrame("#GETCMNT#");
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener;
        epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
        std::vector<Budget> budgets;
        using Resumption = std::pair<Clock::time_point, int>;
        std::priority_queue<Resumption, std::vector<Resumption>, std::greater<>> paused;
        epoll_event ready[64];
        char buffer[4096];
        for (;;) {
            int waitMs = -1;
            if (!paused.empty())
                waitMs = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(paused.top().first - Clock::now()).count()));
            const int count = epoll_wait(epoll, ready, 64, waitMs);
            const auto now = Clock::now();
            for (; !paused.empty() && paused.top().first <= now; paused.pop()) {
                event.data.fd = paused.top().second;
                epoll_ctl(epoll, EPOLL_CTL_MOD, event.data.fd, &event);
            }
            for (int i = 0; i < count; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener) {
                    const int member = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    const int one = 1;
                    setsockopt(member, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    sendAll(member, greeting);
                    if (budgets.size() <= static_cast<std::size_t>(member))
                        budgets.resize(static_cast<std::size_t>(member) + 1);
                    budgets[static_cast<std::size_t>(member)] = Budget();
                    event.data.fd = member;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, member, &event);
                    continue;
                }
                // A connection that has gone is reported whatever the poll set asks for: let go
                // of it, or it would be reported again at once until its allowance refills.
                if (ready[i].events & (EPOLLHUP | EPOLLERR)) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    continue;
                }
                // As the relay does: read no more frames than the allowance lets through, none
                // at all once it is used up, until it has refilled a turn's worth.
                Budget &budget = budgets[static_cast<std::size_t>(fd)];
                budget.allowance = std::min(FamilyServer::kRequestsPerSecond,
                                            budget.allowance + std::chrono::duration<double>(now - budget.at).count() *
                                                                   FamilyServer::kRequestsPerSecond);
                budget.at = now;
                const std::size_t wanted =
                    std::min(sizeof buffer, static_cast<std::size_t>(budget.allowance) * request.size());
                if (wanted == 0) {
                    epoll_event none{};
                    none.data.fd = fd;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &none);
                    const std::chrono::duration<double> refill(
                        (FamilyServer::kResumeAllowance - budget.allowance) / FamilyServer::kRequestsPerSecond);
                    paused.emplace(now + std::chrono::ceil<Clock::duration>(refill), fd);
                    continue;
                }
                const ssize_t got = recv(fd, buffer, wanted, 0);
                if (got <= 0) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    continue;
                }
                // Every frame takes from the allowance; only requests are answered, not the
                // members' introductions, as the relay does.
                budget.pending.append(buffer, static_cast<std::size_t>(got));
                std::size_t from = 0;
                for (auto end = budget.pending.find(kFrameEnd); end != std::string::npos;
                     end = budget.pending.find(kFrameEnd, from)) {
                    if (budget.allowance >= 1) {
                        budget.allowance -= 1;
                        if (std::string_view(budget.pending).substr(from, end + 1 - from) == request)
                            sendAll(fd, answer);
                    }
                    from = end + 1;
                }
                budget.pending.erase(0, from);
            }
        }
    }

    bench::ForkedServer m_server{[this](int listener) { Run(listener); }};
};

/// A server and its family, set up once and kept for every run of the benchmark.
struct Setup
{
    virtual ~Setup() = default;
    virtual std::uint16_t Port() const = 0;
    virtual pid_t Pid() const = 0;
    Family members;
    bool joined = false;
};
template <typename Server> struct SetupOf : Setup
{
    Server server;
    std::uint16_t Port() const override { return server.Port(); }
    pid_t Pid() const override { return server.Pid(); }
};

/// Kept setups by server and size. Two families of 10,000 do not fit in one process's
/// descriptors, so a family that does not fit beside the others lets them go first.
Setup *setup(const std::string &kind, int members, int commentEvery, std::unique_ptr<Setup> (*make)())
{
    static std::map<std::string, std::unique_ptr<Setup>> kept;
    static const rlim_t limit = raiseDescriptorLimit();
    const std::string key = kind + "/" + std::to_string(members);
    if (const auto it = kept.find(key); it != kept.end())
        return it->second->joined ? it->second.get() : nullptr;
    std::size_t held = 0;
    for (const auto &[name, other] : kept)
        held += other->members.members.size();
    if (held + static_cast<std::size_t>(members) + 100 > limit)
        kept.clear();
    Setup &made = *(kept[key] = make());
    // The relay greets with "#VERSION#" and "#IDENTIF#"; so does the peer.
    made.joined = made.Port() != 0 && made.members.Join(made.Port(), 2, members, commentEvery);
    return made.joined ? &made : nullptr;
}

template <typename Server, int Members, void (*Run)(benchmark::State &, Setup &)>
void relay(benchmark::State &state)
{
    // In the large family one member in a hundred has a comment.
    Setup *family = setup(typeid(Server).name(), Members, Members > 1000 ? 100 : 1,
                          [] { return std::unique_ptr<Setup>(std::make_unique<SetupOf<Server>>()); });
    if (!family) {
        state.SkipWithError("the server did not start or took no members");
        return;
    }
    Run(state, *family);
}

void inTurn(benchmark::State &state, Setup &family)
{
    roundTrips(state, family.members);
}

void allAsking(benchmark::State &state, Setup &family)
{
    concurrentRoundTrips(state, family.members);
}

/// One more member asks as fast as the server takes its requests, and reads what it gets,
/// while the others ask in turn: their round trips while it floods, the server's processor
/// time in cores during the flood alone (half a second before the others start) and while
/// the others ask too, and how many answers the flooder got a second.
void inTurnWhileOneFloods(benchmark::State &state, Setup &family)
{
    const int fd = connectTo(family.Port());
    if (fd < 0 || !receiveFrames(fd, 2)) {
        state.SkipWithError("the flooding member was not taken");
        return;
    }
    sendAll(fd, FamilyFrame("#DSPNAME#", "flooder"));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> answered{0};
    std::thread flooder([&] {
        std::string requests;
        while (requests.size() < 64 * 1024)
            requests += FamilyFrame("#GETCMNT#");
        std::size_t at = 0;
        char answers[64 * 1024];
        while (!done) {
            pollfd wanted{fd, POLLIN | POLLOUT, 0};
            if (poll(&wanted, 1, 100) <= 0)
                continue;
            if (wanted.revents & POLLIN) {
                const ssize_t got = recv(fd, answers, sizeof answers, 0);
                if (got == 0)
                    break;
                if (got > 0)
                    answered += std::count(answers, answers + got, kFrameEnd);
            }
            if (wanted.revents & POLLOUT) {
                const ssize_t sent = send(fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
                if (sent > 0)
                    at = (at + static_cast<std::size_t>(sent)) % requests.size();
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the flood under way
    const std::string server = std::to_string(family.Pid());
    auto start = std::chrono::steady_clock::now();
    double processor = bench::ProcessorSeconds(server);
    const auto cores = [&] {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        return (bench::ProcessorSeconds(server) - processor) / seconds.count();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["flood_alone_cores"] = cores();
    start = std::chrono::steady_clock::now();
    processor = bench::ProcessorSeconds(server);
    const std::int64_t answeredBefore = answered;
    roundTrips(state, family.members);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    state.counters["server_cores"] = cores();
    state.counters["flooder_answers_per_s"] = static_cast<double>(answered - answeredBefore) / seconds.count();
    done = true;
    flooder.join();
    close(fd);
}

// One request at a time: the round trip alone, where a server's cost per wake-up shows.
BENCHMARK(relay<RelayProcess, 1000, inTurn>)->Name("familyd/kiroru/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<EchoRelay, 1000, inTurn>)->Name("familyd/epoll-floor/one-at-a-time")->UseRealTime()->Iterations(20000);
// All 1,000 members asking, each again once answered.
BENCHMARK(relay<RelayProcess, 1000, allAsking>)
    ->Name("familyd/kiroru/all-members-asking")->UseRealTime()->Iterations(200000);
BENCHMARK(relay<EchoRelay, 1000, allAsking>)
    ->Name("familyd/epoll-floor/all-members-asking")->UseRealTime()->Iterations(200000);
// In turn again, while one member floods.
BENCHMARK(relay<RelayProcess, 1000, inTurnWhileOneFloods>)
    ->Name("familyd/kiroru/one-at-a-time-one-flooding")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<EchoRelay, 1000, inTurnWhileOneFloods>)
    ->Name("familyd/epoll-floor/one-at-a-time-one-flooding")->UseRealTime()->Iterations(20000);
// 10,000 members: the relay's rows first, then the floor's, as both families do not fit at once.
BENCHMARK(relay<RelayProcess, 10000, inTurn>)
    ->Name("familyd/kiroru/10000/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<RelayProcess, 10000, allAsking>)
    ->Name("familyd/kiroru/10000/all-members-asking")->UseRealTime()->Iterations(200000);
BENCHMARK(relay<EchoRelay, 10000, inTurn>)
    ->Name("familyd/epoll-floor/10000/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<EchoRelay, 10000, allAsking>)
    ->Name("familyd/epoll-floor/10000/all-members-asking")->UseRealTime()->Iterations(200000);

const bool compared = [] {
    for (const char *row : {"one-at-a-time/iterations:20000", "all-members-asking/iterations:200000",
                            "one-at-a-time-one-flooding/iterations:20000", "10000/one-at-a-time/iterations:20000",
                            "10000/all-members-asking/iterations:200000"}) {
        const std::string ours = std::string("familyd/kiroru/") + row + "/real_time";
        const std::string peer = std::string("familyd/epoll-floor/") + row + "/real_time";
        bench::ComparePeer(ours, peer);
        bench::CompareCounter(ours, peer, "p99_us");
    }
    const std::string flooding = "one-at-a-time-one-flooding/iterations:20000/real_time";
    for (const char *counter : {"flood_alone_cores", "server_cores"})
        bench::CompareCounter("familyd/kiroru/" + flooding, "familyd/epoll-floor/" + flooding, counter);
    // What the flood adds to the others' round trips, each server against itself.
    for (const std::string server : {"familyd/kiroru/", "familyd/epoll-floor/"})
        bench::CompareCounter(server + flooding, server + "one-at-a-time/iterations:20000/real_time", "p99_us");
    return true;
}();

} // namespace
