// SPDX-License-Identifier: MIT
// The family relay under load: 1,000 members connected on loopback ask for a comment in
// turn, then all at once, then while one more member floods the server with requests; and
// 10,000 members, of whom one in a hundred has a comment, so that a draw that looked at
// every member would show. The peer is the floor any relay stands on: a minimal epoll
// server in a process of its own, like the relay, that answers each request with a fixed
// frame, over the same kind of connections and the same client loop. It holds each member
// to the relay's request rate the way the relay does, so that the row with a flooder
// compares like with like: both stop reading a member that has used its allowance up.
//
// Over TLS the peer is the relay in plain behind stunnel, the usual TLS terminator, in the
// same run: one request at a time, 10,000 members that all connect again at once as after
// a restart, and the memory each TLS member costs.
#include "bench/ProcStatus.h"
#include "bench/RelayProcess.h"
#include "bench/Summary.h"
#include "bench/TestCa.h"
#include "family/untCommuni.h"
#include "tools/kiroru-familyd/FamilyServer.h"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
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
#include <cstring>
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
using bench::reportRoundTrips;
using bench::RelayProcess;
using bench::sendAll;

/// The benchmark's CA and the certificate the servers present; members do not check it,
/// so that both servers are measured with the same client work.
const bench::TestCa &Ca()
{
    static const bench::TestCa ca;
    return ca;
}

SSL_CTX *ClientContext()
{
    static SSL_CTX *const context = [] {
        SSL_CTX *made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        // Every connection a full handshake, as after a restart of the server.
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        return made;
    }();
    return context;
}

/// Reads over TLS until `frames` end markers have arrived; false when the session ends first.
bool receiveFrames(SSL *session, int frames)
{
    char buffer[4096];
    while (frames > 0) {
        const int got = SSL_read(session, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        frames -= static_cast<int>(std::count(buffer, buffer + got, kFrameEnd));
    }
    return true;
}

/// A family: members connected and introduced to a server, whichever it is, in plain or
/// over TLS (a session for each member).
struct Family
{
    std::vector<int> members;
    std::vector<SSL *> sessions;
    std::size_t next = 0;

    /// Every commentEvery-th member has a comment.
    bool Join(std::uint16_t port, int greetingFrames, int count, int commentEvery, SSL_CTX *tls)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                return false;
            members.push_back(fd);
            if (tls) {
                sessions.push_back(SSL_new(tls));
                SSL_set_fd(sessions.back(), fd);
                if (SSL_connect(sessions.back()) != 1)
                    return false;
            }
            if (!Receive(members.size() - 1, greetingFrames))
                return false;
            const std::string n = std::to_string(i);
            Send(members.size() - 1, FamilyFrame("#DSPNAME#", "member" + n) +
                                         FamilyFrame("#COMMENT#", i % commentEvery == 0 ? "comment " + n : "") +
                                         FamilyFrame("#SETHASH#", "0123456789abcdef0123456789abcdef"));
        }
        return true;
    }
    void Send(std::size_t member, const std::string &bytes)
    {
        if (sessions.empty())
            sendAll(members[member], bytes);
        else
            SSL_write(sessions[member], bytes.data(), static_cast<int>(bytes.size()));
    }
    bool Receive(std::size_t member, int frames)
    {
        return sessions.empty() ? receiveFrames(members[member], frames) : receiveFrames(sessions[member], frames);
    }
    ~Family()
    {
        for (SSL *session : sessions)
            SSL_free(session);
        for (int fd : members)
            close(fd);
    }
};

void roundTrips(benchmark::State &state, Family &family)
{
    const std::string request = FamilyFrame("#GETCMNT#");
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const std::size_t member = family.next++ % family.members.size();
        const auto start = std::chrono::steady_clock::now();
        family.Send(member, request);
        if (!family.Receive(member, 1)) {
            state.SkipWithError("the server closed a connection");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportRoundTrips(state, latencies);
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
    reportRoundTrips(state, latencies);
}

/// kiroru-familyd serving TLS, with the benchmark CA's certificate; Port() is the TLS one.
struct TlsRelayProcess : RelayProcess
{
    TlsRelayProcess()
        : RelayProcess({"--tls-port", "0", "--tls-cert", Ca().Certificate(), "--tls-key", Ca().Key()},
                       "listening for TLS on 127.0.0.1:")
    {
    }
    /// The processes that serve the members.
    std::vector<pid_t> Pids() const { return {Pid()}; }
};

/// The port process pid listens on: of its sockets, the one /proc lists as listening.
std::uint16_t ListeningPort(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> sockets;
    if (DIR *descriptors = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(descriptors)) {
            char target[64] = {};
            const std::string path = folder + "/" + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:[", 0) == 0)
                sockets.emplace_back(target + 8, std::strlen(target) - 9);
        }
        closedir(descriptors);
    }
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && std::find(sockets.begin(), sockets.end(), inode) != sockets.end())
            return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return 0;
}

/// The peer over TLS: stunnel, Debian's TLS terminator, in front of the relay in plain,
/// with the same certificate.
class StunnelRelay
{
public:
    StunnelRelay()
    {
        if (m_relay.Port() == 0)
            return;
        m_config = Ca().dir + "/stunnel-" + std::to_string(m_relay.Port()) + ".conf";
        std::ofstream(m_config) << "foreground = yes\npid =\ndebug = 3\n[family]\naccept = 127.0.0.1:0\n"
                                << "connect = 127.0.0.1:" << m_relay.Port() << "\ncert = " << Ca().Certificate()
                                << "\nkey = " << Ca().Key() << "\n";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const char *argv[] = {"stunnel4", m_config.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "stunnel4", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && m_pid > 0 && m_port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_port = ListeningPort(m_pid);
        }
    }
    ~StunnelRelay()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_config.empty())
            unlink(m_config.c_str());
    }
    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    /// The processes that serve the members.
    std::vector<pid_t> Pids() const { return {m_pid, m_relay.Pid()}; }

private:
    RelayProcess m_relay;
    std::string m_config;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

/// The servers members reach over TLS.
template <typename Server> constexpr bool kOverTls = false;
template <> constexpr bool kOverTls<TlsRelayProcess> = true;
template <> constexpr bool kOverTls<StunnelRelay> = true;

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
    virtual bool Tls() const = 0;
    Family members;
    bool joined = false;
};
template <typename Server> struct SetupOf : Setup
{
    Server server;
    std::uint16_t Port() const override { return server.Port(); }
    pid_t Pid() const override { return server.Pid(); }
    bool Tls() const override { return kOverTls<Server>; }
};

/// Kept setups by server and size.
std::map<std::string, std::unique_ptr<Setup>> &keptSetups()
{
    static std::map<std::string, std::unique_ptr<Setup>> kept;
    return kept;
}

/// Two families of 10,000 do not fit in one process's descriptors, so a family that does
/// not fit beside the others lets them go first.
Setup *setup(const std::string &kind, int members, int commentEvery, std::unique_ptr<Setup> (*make)())
{
    std::map<std::string, std::unique_ptr<Setup>> &kept = keptSetups();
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
    made.joined =
        made.Port() != 0 && made.members.Join(made.Port(), 2, members, commentEvery, made.Tls() ? ClientContext() : nullptr);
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

/// What the processes serving the members hold in memory, in KiB.
long residentKiB(const std::vector<pid_t> &pids)
{
    long total = 0;
    for (pid_t pid : pids)
        total += bench::StatusKiB(std::to_string(pid), "VmRSS");
    return total;
}

/// Members that connect at once over TLS and wait for their greeting, driven by one
/// thread; false when a connection fails or stalls.
bool greetAll(std::uint16_t port, int count, std::vector<std::pair<int, SSL *>> &connections)
{
    struct Member
    {
        int fd = -1;
        SSL *session = nullptr;
        int frames = 0;
    };
    std::vector<Member> members(static_cast<std::size_t>(count));
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < members.size(); ++i) {
        Member &member = members[i];
        member.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(member.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        member.session = SSL_new(ClientContext());
        SSL_set_fd(member.session, member.fd);
        SSL_set_connect_state(member.session);
        connections.emplace_back(member.fd, member.session);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, member.fd, &event);
    }
    // A member's session goes on as its socket allows: SSL_read does the handshake first,
    // then reads the greeting's two frames.
    int greeted = 0;
    epoll_event ready[256];
    char buffer[4096];
    while (greeted < count) {
        const int ready_count = epoll_wait(epoll, ready, 256, 30000);
        if (ready_count <= 0)
            break;
        for (int r = 0; r < ready_count; ++r) {
            Member &member = members[ready[r].data.u64];
            int got = 0;
            while ((got = SSL_read(member.session, buffer, sizeof buffer)) > 0)
                member.frames += static_cast<int>(std::count(buffer, buffer + got, kFrameEnd));
            const int error = SSL_get_error(member.session, got);
            if (member.frames >= 2) {
                ++greeted;
                epoll_ctl(epoll, EPOLL_CTL_DEL, member.fd, nullptr);
            } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                epoll_event event{};
                event.events = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
                event.data.u64 = ready[r].data.u64;
                epoll_ctl(epoll, EPOLL_CTL_MOD, member.fd, &event);
            } else {
                close(epoll);
                return false;
            }
        }
    }
    close(epoll);
    return greeted == count;
}

/// 10,000 members that all connect again at once, as after a restart of the server (which
/// is started afresh for each run, outside the time): each iteration is the time from the
/// first connect until every member has its greeting over TLS. The members are spread over
/// a few threads, as they would be over many machines, so that the client's own handshakes
/// do not set the pace. Then the memory the server's processes hold for each member, all
/// of them connected.
template <typename Server> void greetedAfterRestart(benchmark::State &state)
{
    constexpr int kMembers = 10000;
    constexpr int kThreads = 8;
    keptSetups().clear(); // their descriptors, for these
    raiseDescriptorLimit();
    double perMember = 0;
    for (auto _ : state) {
        auto server = std::make_unique<Server>();
        if (server->Port() == 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        const long before = residentKiB(server->Pids());
        std::vector<std::vector<std::pair<int, SSL *>>> connections(kThreads);
        std::atomic<int> failed{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (!greetAll(server->Port(), kMembers / kThreads, connections[static_cast<std::size_t>(t)]))
                    ++failed;
            });
        for (std::thread &thread : threads)
            thread.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        perMember = static_cast<double>(residentKiB(server->Pids()) - before) / kMembers;
        for (const auto &share : connections)
            for (const auto &[fd, session] : share) {
                SSL_free(session);
                close(fd);
            }
        if (failed != 0) {
            state.SkipWithError("not every member was greeted");
            return;
        }
    }
    state.counters["kib_per_member"] = perMember;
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
// Over TLS: the relay's own, and the relay in plain behind stunnel.
BENCHMARK(relay<TlsRelayProcess, 1000, inTurn>)
    ->Name("familyd/kiroru-tls/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(relay<StunnelRelay, 1000, inTurn>)
    ->Name("familyd/stunnel/one-at-a-time")->UseRealTime()->Iterations(20000);
BENCHMARK(greetedAfterRestart<TlsRelayProcess>)
    ->Name("familyd/kiroru-tls/10000/greeted-after-restart")->UseManualTime()->Iterations(3);
BENCHMARK(greetedAfterRestart<StunnelRelay>)
    ->Name("familyd/stunnel/10000/greeted-after-restart")->UseManualTime()->Iterations(3);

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
    const std::string tls = "one-at-a-time/iterations:20000/real_time";
    bench::ComparePeer("familyd/kiroru-tls/" + tls, "familyd/stunnel/" + tls);
    bench::CompareCounter("familyd/kiroru-tls/" + tls, "familyd/stunnel/" + tls, "p99_us");
    const std::string storm = "10000/greeted-after-restart/iterations:3/manual_time";
    bench::ComparePeer("familyd/kiroru-tls/" + storm, "familyd/stunnel/" + storm);
    bench::CompareCounter("familyd/kiroru-tls/" + storm, "familyd/stunnel/" + storm, "kib_per_member");
    // What the flood adds to the others' round trips, each server against itself.
    for (const std::string server : {"familyd/kiroru/", "familyd/epoll-floor/"})
        bench::CompareCounter(server + flooding, server + "one-at-a-time/iterations:20000/real_time", "p99_us");
    return true;
}();

} // namespace
