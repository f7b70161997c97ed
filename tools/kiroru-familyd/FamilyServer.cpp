// SPDX-License-Identifier: MIT
#include "tools/kiroru-familyd/FamilyServer.h"

#include "web/Utf8ToCp932.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <ranges>
#include <stdexcept>

namespace {

// Epoll tags of the descriptors that are not members; a member's tag is its address.
constexpr std::uint64_t kListenerTag = 0; ///< the plain listener; the TLS one is the next
constexpr std::uint64_t kSignalTag = 2;
/// Descriptors the server needs besides its members: standard streams, epoll, listeners,
/// the signals, one for a connection it accepts only to turn away, and the certificate
/// files while they are read again.
constexpr rlim_t kOwnDescriptors = 10;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
/// Connections waiting to be accepted: a family that connects again all at once after a
/// restart waits in the kernel's queue rather than having its connections dropped and
/// tried again a second later (the system caps it at net.core.somaxconn).
constexpr int kBacklog = 65535;
constexpr int kAcceptsPerTurn = 64;

/// A member's own text as it goes into a record. A "%" becomes the full-width "％" (a
/// Shift_JIS trail byte is never 0x25, so only real percent signs change): otherwise a
/// name holding "%%%" would shift the fields behind it, and a crafted one could put an
/// address of its choosing where the receiver takes the address to connect to.
std::string RecordText(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == '%')
            clean += "\x81\x93";
        else if (c != kFrameStart)
            clean += c;
    }
    return clean;
}

/// Lower-case hex of the given length: an identity hash, a talk's public key.
bool IsHex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string Join(std::initializer_list<std::string_view> fields)
{
    std::string record;
    bool first = true;
    for (std::string_view field : fields) {
        if (!std::exchange(first, false))
            record += kFieldSeparator;
        record += field;
    }
    return record;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

/// The peer's address as the log shows it, and the dotted IPv4 address its talk peer
/// connects to: an IPv4 peer on an IPv6 socket is that IPv4 address, the IPv6 loopback
/// is the IPv4 one, any other IPv6 peer has none.
std::pair<std::string, std::string> PeerAddress(const sockaddr_storage &peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text, sizeof text);
        return {text, text};
    }
    const in6_addr &address = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        return {text, text};
    }
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return {text, IN6_IS_ADDR_LOOPBACK(&address) ? "127.0.0.1" : ""};
}

/// The source a connection is counted under: its IPv4 address, or its IPv6 /64, since one
/// household or one customer of a carrier is handed a whole /64.
std::string OriginOf(const sockaddr_storage &peer, const std::string &remote)
{
    if (peer.ss_family != AF_INET6)
        return remote;
    in6_addr address = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return remote;
    std::fill(address.s6_addr + 8, address.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return std::string(text) + "/64";
}

} // namespace

void Log(const std::string &line)
{
    std::fprintf(stderr, "kiroru-familyd: %s\n", line.c_str());
}

FamilyServer::FamilyServer(FamilyServerOptions options)
    : m_options(std::move(options)),
      // Connections that have said nothing are kept to half of the places (all of a
      // family of sixteen or fewer); past that the oldest of them makes room for a newcomer.
      m_unintroducedLimit(std::min(m_options.maxMembers, std::max(16, m_options.maxMembers / 2))),
      m_random(std::random_device{}()),
      m_fullText(Utf8ToCp932("ふぁみりーは満員です。しばらくしてからまた接続してください。")),
      m_noCommentText(Utf8ToCp932("いまコメントしているふぁみりーはいません。")),
      m_maxTalks(m_options.maxTalks < 0 ? m_options.maxMembers / 2 : m_options.maxTalks),
      m_join(static_cast<std::size_t>(m_maxTalks), m_options.talkRate, *this)
{
}

FamilyServer::~FamilyServer()
{
    Stop();
}

void FamilyServer::Start()
{
    // Each member holds a descriptor: take as many as the system lets this process have.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Each joined talk holds two connections besides its members' own.
        const auto members = static_cast<rlim_t>(m_options.maxMembers);
        const auto joined = 2 * static_cast<rlim_t>(m_maxTalks);
        if (limit.rlim_cur != RLIM_INFINITY && members + joined + kOwnDescriptors > limit.rlim_cur)
            Log("--max-members " + std::to_string(members) +
                (m_maxTalks > 0 ? " with --max-talks " + std::to_string(m_maxTalks) : "") +
                " cannot fit in the descriptor limit of " + std::to_string(limit.rlim_cur) + ": about " +
                std::to_string(limit.rlim_cur > kOwnDescriptors ? limit.rlim_cur - kOwnDescriptors : 0) +
                " members at once, more wait until some leave");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (const int error = getaddrinfo(m_options.listen.c_str(), nullptr, &hints, &found); error != 0)
        throw std::runtime_error("port " + std::to_string(m_options.port) + ": " + gai_strerror(error));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> address(found, &freeaddrinfo);
    auto *port = address->ai_family == AF_INET ? &reinterpret_cast<sockaddr_in *>(address->ai_addr)->sin_port
                                               : &reinterpret_cast<sockaddr_in6 *>(address->ai_addr)->sin6_port;

    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw std::runtime_error(ErrorText(errno));
    const bool serves[2] = {m_options.plain, m_identity.context != nullptr};
    const int ports[2] = {m_options.port, m_options.tlsPort};
    for (int kind = 0; kind < 2; ++kind) {
        if (!serves[kind])
            continue;
        Listener &listener = m_listeners[kind];
        listener.tls = kind == 1;
        *port = htons(static_cast<std::uint16_t>(ports[kind]));
        listener.fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listener.fd < 0 || bind(listener.fd, address->ai_addr, address->ai_addrlen) != 0 ||
            listen(listener.fd, kBacklog) != 0) {
            const int error = errno;
            Stop();
            throw std::runtime_error((kind == 1 ? "TLS port " : "port ") + std::to_string(ports[kind]) + ": " +
                                     ErrorText(error));
        }
    }
    Listen(true);
    if (m_identity.context)
        WatchExpiry();
}

void FamilyServer::Listen(bool on)
{
    for (int kind = 0; kind < 2; ++kind) {
        if (m_listeners[kind].fd < 0)
            continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerTag + static_cast<std::uint64_t>(kind);
        epoll_ctl(m_epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_listeners[kind].fd, &event);
    }
    m_listening = on;
}

void FamilyServer::LoadCertificate()
{
    m_identity = LoadTlsIdentity(m_options.tlsCertificate, m_options.tlsKey);
}

void FamilyServer::ReloadCertificate()
{
    if (!m_identity.context) {
        Log("SIGHUP: this relay serves no TLS, so there is no certificate to read again");
        return;
    }
    try {
        // Sessions already made keep the context they were made with; newcomers get this one.
        m_identity = LoadTlsIdentity(m_options.tlsCertificate, m_options.tlsKey);
    } catch (const std::runtime_error &error) {
        Log(std::string("SIGHUP: ") + error.what() + "; the certificate read before stays in use");
        return;
    }
    Log("SIGHUP: read the certificate " + m_options.tlsCertificate + " again (" + m_identity.subject +
        ", valid until " + UtcText(m_identity.notAfter) + ")");
    WatchExpiry();
}

void FamilyServer::WatchExpiry()
{
    const auto left = m_identity.notAfter - std::chrono::system_clock::now();
    m_expiresAt.reset();
    if (left <= decltype(left)::zero()) {
        Log("the certificate " + m_options.tlsCertificate + " expired at " + UtcText(m_identity.notAfter) +
            ": members cannot check it; renew it and send SIGHUP");
        return;
    }
    // One a century away is not watched: the clock's arithmetic would overflow.
    if (left < std::chrono::hours(24 * 365 * 100))
        m_expiresAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

namespace {

int PortOf(int listener)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

} // namespace

int FamilyServer::Port() const
{
    return PortOf(m_listeners[0].fd);
}

int FamilyServer::TlsPort() const
{
    return PortOf(m_listeners[1].fd);
}

void FamilyServer::Stop()
{
    for (auto &[id, member] : m_members)
        close(member->fd);
    m_members.clear();
    for (auto &list : m_lists)
        list.clear();
    m_origins.clear();
    m_silent.clear();
    m_paused = {};
    m_backlog.clear();
    m_dirty.clear();
    m_dropped.clear();
    for (int *fd : {&m_listeners[0].fd, &m_listeners[1].fd, &m_epoll})
        if (*fd >= 0)
            close(std::exchange(*fd, -1));
    m_listening = false;
}

int FamilyServer::Run(int signalDescriptor)
{
    epoll_event signals{};
    signals.events = EPOLLIN;
    signals.data.u64 = kSignalTag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, signalDescriptor, &signals);

    epoll_event ready[256];
    int stoppedBy = 0;
    while (stoppedBy == 0) {
        const int count = epoll_wait(m_epoll, ready, 256, m_backlog.empty() ? WaitMs() : 0);
        m_now = Clock::now();
        ++m_turn;
        // Connections that had more frames than one turn's share take their next share,
        // after those that are ready now (which may be among them).
        m_queued.swap(m_backlog);
        for (std::uint32_t id : m_queued)
            if (Member *member = Find(id))
                member->queued = false;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = ready[i].data.u64;
            if (tag == kSignalTag) {
                signalfd_siginfo info{};
                if (read(signalDescriptor, &info, sizeof info) != sizeof info)
                    continue;
                if (info.ssi_signo == SIGHUP)
                    ReloadCertificate();
                else
                    stoppedBy = static_cast<int>(info.ssi_signo);
            } else if (tag == kListenerTag || tag == kListenerTag + 1) {
                Accept(m_listeners[tag - kListenerTag]);
            } else {
                Member &member = *reinterpret_cast<Member *>(tag);
                if (member.closing)
                    continue;
                // A TLS session may wait for the socket's other direction.
                const std::uint32_t events = ready[i].events;
                const bool canRead = member.transport.CanRead(events);
                if (member.transport.CanWrite(events))
                    Flush(member);
                if (!member.closing && canRead)
                    Serve(member, true, events & (EPOLLHUP | EPOLLERR));
            }
        }
        for (std::uint32_t id : m_queued)
            if (Member *member = Find(id); member && !member->closing && member->servedIn != m_turn)
                Serve(*member, member->transport.Buffered(), false);
        m_queued.clear();
        for (std::uint32_t id : m_dirty)
            if (Member *member = Find(id); member && member->dirty)
                Flush(*member);
        m_dirty.clear();
        Resume();
        ExpireSilent();
        m_join.Expire(m_now);
        if (m_expiresAt && m_now >= *m_expiresAt)
            WatchExpiry();
        if (!m_listening && m_epoll >= 0 && m_now >= m_acceptAgain)
            Listen(true);
        CloseDropped();
    }
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, signalDescriptor, nullptr);
    return stoppedBy;
}

int FamilyServer::WaitMs() const
{
    std::optional<Clock::time_point> due;
    const auto earliest = [&due](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
    if (!m_silent.empty())
        earliest(m_silent.front()->connectedAt + m_options.introduction);
    if (!m_paused.empty())
        earliest(m_paused.top().first);
    if (!m_listening)
        earliest(m_acceptAgain);
    if (m_expiresAt)
        earliest(*m_expiresAt);
    if (const auto talks = m_join.NextDue())
        earliest(*talks);
    if (!due)
        return -1;
    // Rounded up, so that the wait never ends just before it is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60 * 60 * 1000));
}

void FamilyServer::Accept(const Listener &listener)
{
    for (int i = 0; i < kAcceptsPerTurn && m_listening; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener.fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Every waiting connection taken: a shortage, if there was one, is over.
                if (std::exchange(m_acceptTrouble, false))
                    Log("accepting connections again");
                return;
            }
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                PauseAccepting(error);
            // Anything else concerns only the connection that was to be taken.
            if (!m_listening)
                return;
            continue;
        }
        auto [remote, address] = PeerAddress(peer);
        const std::string origin = OriginOf(peer, remote);
        Admit(fd, listener.tls, std::move(remote), std::move(address), origin);
    }
}

void FamilyServer::PauseAccepting(int error)
{
    // The waiting connection stays ready, so trying again at once would only spin: out of
    // the poll set for a moment, while members leave and descriptors come free.
    if (!std::exchange(m_acceptTrouble, true))
        Log("cannot accept connections: " + ErrorText(error) + "; trying again every 100 ms");
    Listen(false);
    m_acceptAgain = m_now + kAcceptPause;
}

void FamilyServer::Admit(int fd, bool tls, std::string remote, std::string address, const std::string &originName)
{
    const auto [at, made] = m_origins.try_emplace(originName);
    Origin &origin = at->second;
    if (made)
        origin.name = originName;
    // The newcomer counts from here on, so that making room, which may let go of every
    // other connection of its address, never lets go of the address's entry.
    ++origin.connections;
    if (!MakeRoom(origin, remote)) {
        // Over TLS the message would need a handshake first; the newcomer is only closed.
        if (!tls) {
            const std::string frame = FamilyFrame("#MESSAGE#", m_fullText);
            [[maybe_unused]] const auto sent = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        close(fd);
        if (--origin.connections == 0)
            m_origins.erase(at);
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto owned = std::make_unique<Member>();
    Member &member = *owned;
    member.fd = fd;
    member.transport = Transport(fd, tls ? m_identity.context.get() : nullptr);
    member.id = NewID();
    member.address = std::move(address);
    member.connectedAt = member.allowanceAt = m_now;
    member.origin = &origin;
    member.silentAt = m_silent.insert(m_silent.end(), &member);
    member.originSilentAt = origin.silent.insert(origin.silent.end(), &member);
    m_members.emplace(member.id, std::move(owned));
    epoll_event event{};
    event.events = member.watched = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = reinterpret_cast<std::uint64_t>(&member);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    Log("member " + WriteMemberID(member.id) + " connected from " + remote + (tls ? " over TLS" : ""));

    Send(member, "#VERSION#", std::to_string(kFamilyProtocolVersion));
    Send(member, "#IDENTIF#", WriteMemberID(member.id));
    if (!m_options.motd.empty())
        Send(member, "#MESSAGE#", m_options.motd);
}

bool FamilyServer::MakeRoom(Origin &origin, const std::string &remote)
{
    // Within its address first, then among all: the oldest connection that has not
    // introduced itself goes. A mascot introduces itself as soon as it is greeted, so only
    // a silent one is ever old; a crowd of them cannot keep anyone out.
    if (m_options.perAddress > 0 && origin.connections > m_options.perAddress) {
        if (origin.silent.empty()) {
            TellOverLimit(origin, "a newcomer is refused, as all of them have introduced themselves");
            return false;
        }
        TellOverLimit(origin, "the oldest that has not introduced itself makes room for a newcomer");
        Drop(*origin.silent.front(), "room for a newcomer from its address");
    }
    if (static_cast<int>(m_silent.size()) >= m_unintroducedLimit || Connections() >= m_options.maxMembers) {
        if (m_silent.empty()) {
            Log("connection from " + remote + " refused: the family is full");
            return false;
        }
        Drop(*m_silent.front(), "room for a newcomer");
    }
    return true;
}

void FamilyServer::TellOverLimit(Origin &origin, const char *what)
{
    // Once a minute for an address, however many of its connections come and go.
    if (origin.told && m_now - origin.toldAt < std::chrono::minutes(1))
        return;
    origin.told = true;
    origin.toldAt = m_now;
    Log("connections from " + origin.name + " at --per-address " + std::to_string(m_options.perAddress) + ": " +
        what + " (said once a minute)");
}

int FamilyServer::Connections() const
{
    // Those dropped this turn are closed at its end, but no longer hold a place; nor do
    // joined connections, which the join holds to its own limit.
    return static_cast<int>(m_members.size() - m_dropped.size()) - m_joinedConnections;
}

void FamilyServer::Serve(Member &member, bool readable, bool hungUp)
{
    member.servedIn = m_turn;
    if (member.joined) {
        ServeJoined(member, hungUp);
        return;
    }
    bool ended = false;
    // What is buffered is bounded: more is read only once the frames read before have been
    // handled, and no more than the member's allowance lets it ask for (every frame is at
    // least a start marker, a tag and an end marker). One that has used its allowance up is
    // not read until it refills, so that a flood waits on the flooder's side of the
    // connection. A connection that has hung up is read to its end.
    if (readable && !member.framesWaiting && member.buffer.Pending().size() <= kMaxFrame) {
        static char bytes[64 * 1024];
        constexpr std::size_t kSmallestFrame = kTagLength + 2;
        Refill(member);
        const std::size_t wanted =
            hungUp ? sizeof bytes : std::min(sizeof bytes, static_cast<std::size_t>(member.allowance) * kSmallestFrame);
        if (wanted == 0) {
            Pause(member);
            return;
        }
        const Transport::Result got = member.transport.Read(bytes, wanted);
        if (got.status == Transport::Status::kFailed && member.transport.Secure()) {
            Drop(member, member.transport.Error());
            return;
        }
        ended = got.status == Transport::Status::kEnded || got.status == Transport::Status::kFailed;
        if (got.bytes > 0 && !std::exchange(member.heard, true) && !member.transport.Secure() &&
            bytes[0] == kTlsHandshakeRecord) {
            Drop(member, TlsPort() != 0 ? "it speaks TLS to the plain port; TLS is on port " + std::to_string(TlsPort())
                                        : std::string("it speaks TLS, which this relay does not serve"));
            return;
        }
        member.buffer.Append(std::string_view(bytes, got.bytes));
    }
    static const std::string tooLong = "a frame longer than " + std::to_string(kMaxFrame) + " bytes";
    // A member that has hung up gets the rest of its frames handled at once.
    m_serving = &member;
    const bool more = member.buffer.Extract(
        [&](std::string_view tag, std::string_view payload) {
            if (member.closing)
                return;
            if (payload.size() > kMaxFrame)
                Drop(member, tooLong);
            else if (Allowed(member))
                Handle(member, tag, payload);
        },
        ended ? SIZE_MAX : kFramesPerTurn);
    m_serving = nullptr;
    if (member.closing)
        return;
    member.framesWaiting = more;
    if (!more && member.buffer.Pending().size() > kMaxFrame) {
        Drop(member, tooLong);
        return;
    }
    if (more && !std::exchange(member.queued, true))
        m_backlog.push_back(member.id);
    QueueBuffered(member);
    Flush(member);
    if (ended)
        Lost(member);
}

void FamilyServer::ServeJoined(Member &member, bool hungUp)
{
    // Read only what the join lets through now: the rest waits on the sender's side of its
    // connection, until the rate refills or the partner has taken what it was sent.
    const auto partner = m_join.Partner(member.id);
    const Member *other = partner ? Find(static_cast<std::uint32_t>(*partner)) : nullptr;
    const auto allowed = m_join.Readable(member.id, other ? other->output.size() : 0, m_now);
    if (allowed.bytes == 0) {
        if (hungUp) {
            Lost(member);
            return;
        }
        member.paused = true;
        if (allowed.retry)
            m_paused.emplace(*allowed.retry, member.id);
        Watch(member);
        return;
    }
    static char bytes[TalkJoin::kMaxRead];
    const Transport::Result got = member.transport.Read(bytes, std::min(sizeof bytes, allowed.bytes));
    if (got.status == Transport::Status::kFailed && member.transport.Secure())
        Drop(member, member.transport.Error());
    else if (got.bytes > 0)
        m_join.Carry(member.id, std::string_view(bytes, got.bytes), m_now);
    else if (got.status != Transport::Status::kWait)
        Lost(member);
    if (!member.closing)
        QueueBuffered(member);
}

void FamilyServer::QueueBuffered(Member &member)
{
    // What the TLS session has read from the socket and not handed over yet is not
    // signalled again: it is read in the next turn.
    if (member.transport.Buffered() && !member.paused && !std::exchange(member.queued, true))
        m_backlog.push_back(member.id);
}

void FamilyServer::ResumePartner(Member &member)
{
    const auto partner = m_join.Partner(member.id);
    Member *other = partner ? Find(static_cast<std::uint32_t>(*partner)) : nullptr;
    if (other && other->paused && !other->closing) {
        other->paused = false;
        Watch(*other);
        QueueBuffered(*other);
    }
}

void FamilyServer::Refill(Member &member)
{
    const std::chrono::duration<double> since = m_now - member.allowanceAt;
    member.allowanceAt = m_now;
    member.allowance = std::min(kRequestsPerSecond, member.allowance + since.count() * kRequestsPerSecond);
}

bool FamilyServer::Allowed(Member &member)
{
    // Only what was read past the allowance, as from a connection that hung up, is dropped.
    Refill(member);
    if (member.allowance < 1)
        return false;
    member.allowance -= 1;
    return true;
}

void FamilyServer::Pause(Member &member)
{
    if (!std::exchange(member.overRate, true))
        Log("member " + WriteMemberID(member.id) + ": more than " + std::to_string(int(kRequestsPerSecond)) +
            " requests a second; the rest wait until it may ask again");
    member.paused = true;
    const std::chrono::duration<double> refill((kResumeAllowance - member.allowance) / kRequestsPerSecond);
    m_paused.emplace(m_now + std::chrono::ceil<Clock::duration>(refill), member.id);
    Watch(member);
}

void FamilyServer::Resume()
{
    while (!m_paused.empty() && m_paused.top().first <= m_now) {
        Member *member = Find(m_paused.top().second);
        m_paused.pop();
        if (member && !member->closing) {
            member->paused = false;
            Watch(*member);
            QueueBuffered(*member);
        }
    }
}

void FamilyServer::Send(Member &member, std::string_view tag, std::string_view payload)
{
    SendFrame(member, FamilyFrame(tag, payload));
}

void FamilyServer::SendFrame(Member &member, std::string_view frame)
{
    if (member.closing)
        return;
    member.output += frame;
    // The member being served writes its answers when its turn ends; others at the end of the turn.
    if (&member != m_serving && !std::exchange(member.dirty, true))
        m_dirty.push_back(member.id);
}

void FamilyServer::Flush(Member &member)
{
    member.dirty = false;
    if (member.closing || member.output.empty())
        return;
    const Transport::Result sent = member.transport.Write(member.output.data(), member.output.size());
    if (sent.status == Transport::Status::kFailed && member.transport.Secure()) {
        Drop(member, member.transport.Error());
        return;
    }
    if (sent.status == Transport::Status::kFailed || sent.status == Transport::Status::kEnded) {
        Lost(member);
        return;
    }
    member.output.erase(0, sent.bytes);
    // A member that asks and never reads would make the server hold its answers without end.
    if (member.output.size() > kMaxBacklog) {
        Drop(member, "it does not read its answers");
        return;
    }
    Watch(member);
    if (member.joined && sent.bytes > 0 && member.output.size() < TalkJoin::kMaxUnwritten)
        ResumePartner(member);
}

void FamilyServer::Watch(Member &member)
{
    const std::uint32_t events = member.transport.Events(!member.paused, !member.output.empty());
    if (member.watched == events)
        return;
    member.watched = events;
    epoll_event event{};
    event.events = events;
    event.data.u64 = reinterpret_cast<std::uint64_t>(&member);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, member.fd, &event);
}

void FamilyServer::ExpireSilent()
{
    while (!m_silent.empty() && m_silent.front()->connectedAt + m_options.introduction <= m_now) {
        Member &member = *m_silent.front();
        // A handshake whose next bytes wait unread has been kept waiting by the relay, busy
        // with the handshakes of a family that connected again all at once: its time starts
        // again, behind the others'.
        if (member.transport.Handshaking() && member.transport.Unread()) {
            member.connectedAt = m_now;
            m_silent.splice(m_silent.end(), m_silent, member.silentAt);
            continue;
        }
        Drop(member, member.transport.Handshaking() ? "its TLS handshake did not finish in time"
                                                    : "it did not introduce itself in time");
    }
}

void FamilyServer::Unsilence(Member &member)
{
    m_silent.erase(member.silentAt);
    member.origin->silent.erase(member.originSilentAt);
}

void FamilyServer::Leave(Member &member)
{
    if (member.joined) {
        --m_joinedConnections;
        m_join.Closed(member.id);
    } else {
        if (!member.introduced)
            Unsilence(member);
        m_join.Left(member.id);
    }
    if (--member.origin->connections == 0) {
        const std::string name = member.origin->name; // the key goes with the entry
        m_origins.erase(name);
    }
    member.origin = nullptr;
    Refit(member);
}

FamilyServer::Member *FamilyServer::Find(std::uint32_t id)
{
    const auto it = m_members.find(id);
    return it == m_members.end() ? nullptr : it->second.get();
}

std::uint32_t FamilyServer::NewID()
{
    // Counts up, skipping 0 (no member) and, after a wrap, identifiers still in use.
    do
        ++m_lastID;
    while (m_lastID == 0 || m_members.contains(m_lastID));
    return m_lastID;
}

void FamilyServer::Drop(Member &member, const std::string &reason)
{
    if (std::exchange(member.closing, true))
        return;
    Log("member " + WriteMemberID(member.id) + " closed: " + reason);
    m_dropped.emplace_back(member.id, true);
    Leave(member);
}

void FamilyServer::Lost(Member &member)
{
    if (std::exchange(member.closing, true))
        return;
    Log("member " + WriteMemberID(member.id) + " disconnected");
    m_dropped.emplace_back(member.id, false);
    Leave(member);
}

void FamilyServer::Finish(Member &member, const std::string &reason)
{
    Flush(member);
    if (std::exchange(member.closing, true))
        return;
    Log("member " + WriteMemberID(member.id) + " closed: " + reason);
    m_dropped.emplace_back(member.id, false);
    Leave(member);
}

void FamilyServer::CloseDropped()
{
    for (const auto &[id, reset] : m_dropped) {
        const auto it = m_members.find(id);
        if (it == m_members.end())
            continue;
        Member &member = *it->second;
        if (reset) {
            // Whatever waits to be sent goes with the connection, at once.
            const linger abort{1, 0};
            setsockopt(member.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(member.fd);
        m_members.erase(it);
    }
    m_dropped.clear();
}

void FamilyServer::Recomment(Member &member)
{
    // The answer that carries this member's comment is made once, not at every request
    // that draws it. A record with an empty comment would lose its last field: none then.
    member.commentFrame =
        member.comment.empty() ? std::string() : FamilyFrame("#COMMENT#", Join({member.name, member.comment}));
    Refit(member);
}

void FamilyServer::Refit(Member &member)
{
    const bool fits[kLists] = {
        member.introduced && !member.closing && !member.commentFrame.empty(),
        member.introduced && !member.closing && !member.talking && !member.info.empty(),
    };
    for (int list = 0; list < kLists; ++list) {
        std::vector<Member *> &members = m_lists[list];
        std::size_t &place = member.place[list];
        if (fits[list] && place == kNowhere) {
            place = members.size();
            members.push_back(&member);
        } else if (!fits[list] && place != kNowhere) {
            members[place] = members.back();
            members[place]->place[list] = place;
            members.pop_back();
            place = kNowhere;
        }
    }
}

FamilyServer::Member *FamilyServer::Draw(List list, const Member &asker)
{
    // Each of the others on the list is equally likely: the asker's own place is skipped.
    const std::vector<Member *> &members = m_lists[list];
    const std::size_t own = asker.place[list];
    const std::size_t others = members.size() - (own == kNowhere ? 0 : 1);
    if (others == 0)
        return nullptr;
    auto at = static_cast<std::size_t>(m_random(static_cast<int>(others)));
    if (own != kNowhere && at >= own)
        ++at;
    return members[at];
}

void FamilyServer::Handle(Member &member, std::string_view tag, std::string_view payload)
{
    if (tag == "#DSPNAME#") {
        // An empty name would make records start with an empty field; the old one stays.
        if (!payload.empty()) {
            member.name = RecordText(payload);
            if (!std::exchange(member.introduced, true))
                Unsilence(member);
            Recomment(member);
        }
        return;
    }
    if (!member.introduced) {
        // Until it has a name, a member can ask for nothing; a talk request is refused
        // aloud, so that its talk window does not wait for an answer. A connection that
        // shows a talk ticket instead is one side of a talk the relay joins.
        if (tag == "#LETSTLK#") {
            Log("talk refused: member " + WriteMemberID(member.id) + " has not introduced itself");
            Send(member, "#TLKDNAL#", {});
        } else if (tag == "#JOINTLK#")
            JoinTalk(member, payload);
        return;
    }
    if (tag == "#COMMENT#") {
        member.comment = RecordText(payload);
        Recomment(member);
    } else if (tag == "#SETHASH#") {
        if (IsHex(payload, 32)) {
            member.info = payload;
            Refit(member);
        }
    } else if (tag == "#TLKFLAG#") {
        if (payload == "1" || payload == "0") {
            member.talking = payload == "1";
            Refit(member);
        }
    } else if (tag == "#GETCMNT#")
        AnswerComment(member);
    else if (tag == "#REQFMLY#")
        AnswerFamily(member);
    else if (tag == "#LETSTLK#")
        ArrangeTalk(member, payload);
    else if (tag == "#TFAILED#")
        RelayFailure(member, payload);
    else if (tag == "#ABILITY#") {
        // The latest announcement counts; words this relay does not know are passed over.
        member.talkRelay = false;
        for (const std::string_view word :
             std::views::split(payload, ',') |
                 std::views::transform([](auto w) { return std::string_view(w.begin(), w.end()); }))
            member.talkRelay = member.talkRelay || word == "talk-relay";
        if (member.talkRelay && m_maxTalks > 0)
            Send(member, "#ABILITY#", "talk-relay");
    } else if (m_maxTalks > 0 && member.talkRelay && tag == "#TALKREQ#")
        RequestTalk(member, payload);
    else if (m_maxTalks > 0 && member.talkRelay && tag == "#TALKANS#")
        AnswerTalk(member, payload);
}

void FamilyServer::AnswerComment(Member &asker)
{
    const Member *other = Draw(kCommenting, asker);
    if (other)
        SendFrame(asker, other->commentFrame);
    else
        Send(asker, "#MESSAGE#", m_noCommentText);
}

void FamilyServer::AnswerFamily(Member &asker)
{
    const Member *other = Draw(kFree, asker);
    if (other)
        Send(asker, "#REQFMLY#", Join({other->name, other->comment, WriteMemberID(other->id), other->info}));
    else
        Send(asker, "#REQFMLY#", "not found");
}

const char *FamilyServer::TalkRefusal(const Member &asker, const Member *target) const
{
    if (!target)
        return "no such member";
    if (target == &asker)
        return "asked itself";
    if (!target->introduced)
        return "not introduced";
    if (target->talking || m_join.Relaying(target->id))
        return "already talking";
    if (m_join.Relaying(asker.id))
        return "the asker is in a relayed talk";
    return nullptr;
}

void FamilyServer::OfferDirectTalk(Member &asker, Member &target)
{
    asker.partner = target.id;
    target.partner = asker.id;
    Send(target, "#LETSTLK#",
         Join({asker.name, asker.comment, WriteMemberID(asker.id), asker.info, asker.address}));
}

void FamilyServer::ArrangeTalk(Member &asker, std::string_view payload)
{
    const auto id = ReadMemberID(payload);
    Member *target = id ? Find(*id) : nullptr;
    if (target && target->closing)
        target = nullptr;
    const char *refusal = TalkRefusal(asker, target);
    if (!refusal && asker.address.empty())
        refusal = "the asker has no IPv4 address";
    const std::string who = "member " + WriteMemberID(asker.id) + " asked " +
                            (target ? "member " + WriteMemberID(target->id) : std::string("an unknown member"));
    if (refusal) {
        Log("talk refused: " + who + " (" + refusal + ")");
        Send(asker, "#TLKDNAL#", {});
        return;
    }
    Log("talk arranged: " + who);
    OfferDirectTalk(asker, *target);
    Send(asker, "#TLKACPT#", {});
}

void FamilyServer::RequestTalk(Member &asker, std::string_view payload)
{
    // The member's id, its public key for this talk, and whether it wants the relay only.
    const std::vector<std::string> fields = SplitFields(payload);
    const auto id = fields.empty() ? std::nullopt : ReadMemberID(fields[0]);
    Member *target = id ? Find(*id) : nullptr;
    if (target && target->closing)
        target = nullptr;
    const bool wellFormed =
        fields.size() == 3 && IsHex(fields[1], 64) && (fields[2] == "1" || fields[2] == "0");
    const char *refusal = wellFormed ? TalkRefusal(asker, target) : "a malformed request";
    const bool relayOnly = wellFormed && fields[2] == "1";
    const std::string peer = id ? WriteMemberID(*id) : std::string();
    const std::string who =
        "member " + WriteMemberID(asker.id) + " asked " +
        (target ? "member " + WriteMemberID(target->id) : std::string("an unknown member"));
    const auto refuse = [&](const char *why, std::string_view reason) {
        Log("talk refused: " + who + " (" + why + ")");
        Send(asker, "#TALKERR#", Join({peer, reason}));
    };
    if (refusal)
        return refuse(refusal, "refused");

    if (!target->talkRelay) {
        // A member that speaks only the original talk gets its request, and the asker
        // listens as it always has; unless the asker keeps its address to itself.
        if (relayOnly)
            return refuse("the member asked talks only directly, and the asker asked for the relay only",
                          "plain-peer");
        if (asker.address.empty())
            return refuse("the asker has no IPv4 address", "refused");
        Log("talk arranged: " + who + " (direct only)");
        OfferDirectTalk(asker, *target);
        Send(asker, "#TALKACK#", Join({peer, "plain"}));
        return;
    }
    TalkJoin::Refusal why{};
    const auto tickets = m_join.Arrange(asker.id, target->id, m_now, why);
    if (!tickets) {
        if (why == TalkJoin::Refusal::full)
            return refuse(("the relay joins " + std::to_string(m_maxTalks) + " talks already").c_str(),
                          "full");
        return refuse("already talking", "refused");
    }
    Log("talk arranged: " + who + " (through the relay if need be)");
    asker.partner = target->id;
    target->partner = asker.id;
    // The member asked learns no address of an asker that keeps it to itself.
    Send(*target, "#TALKASK#",
         Join({asker.name, asker.comment, WriteMemberID(asker.id), asker.info, relayOnly ? "" : asker.address,
               fields[1], tickets->asked}));
}

void FamilyServer::AnswerTalk(Member &asked, std::string_view payload)
{
    // The asker's id, the answering member's public key, and whether it wants the relay
    // only; only an answer to a request made to this member is passed on.
    const std::vector<std::string> fields = SplitFields(payload);
    const auto id = fields.empty() ? std::nullopt : ReadMemberID(fields[0]);
    if (!id || fields.size() != 3 || !IsHex(fields[1], 64) || (fields[2] != "1" && fields[2] != "0"))
        return;
    Member *asker = Find(*id);
    if (!asker || asker->closing)
        return;
    if (const auto ticket = m_join.Answer(asked.id, *id))
        Send(*asker, "#TALKACK#", Join({WriteMemberID(asked.id), fields[1], *ticket}));
}

void FamilyServer::JoinTalk(Member &connection, std::string_view ticket)
{
    // What the connection sent behind its ticket is the start of its talk, not frames.
    const std::size_t before = connection.output.size();
    const std::string early = connection.buffer.Release();
    const TalkJoin::Joined joined = m_join.Join(connection.id, ticket, early, m_now);
    if (joined == TalkJoin::Joined::bad) {
        Send(connection, "#TALKERR#", Join({{}, "bad-ticket"}));
        Finish(connection, "a talk ticket that is unknown, used or expired");
        return;
    }
    connection.joined = true;
    ++m_joinedConnections;
    Unsilence(connection);
    // The answer goes before the partner's first bytes, which the join may have delivered.
    // Once it is written, the partner, held while it waited, is read again (Flush).
    connection.output.insert(before, FamilyFrame("#JOINTLK#", "ok"));
}

void FamilyServer::RelayFailure(Member &sender, std::string_view payload)
{
    // Only between members a talk was arranged for: anyone else could end a stranger's talk.
    const auto id = ReadMemberID(payload);
    Member *peer = id ? Find(*id) : nullptr;
    if (peer && (sender.partner == peer->id || peer->partner == sender.id))
        Send(*peer, "#TFAILED#", WriteMemberID(sender.id));
}

void FamilyServer::Deliver(TalkJoin::Connection to, std::string_view bytes)
{
    if (Member *member = Find(static_cast<std::uint32_t>(to)))
        SendFrame(*member, bytes);
}

void FamilyServer::Close(TalkJoin::Connection connection)
{
    if (Member *member = Find(static_cast<std::uint32_t>(connection)))
        Finish(*member, "its talk ended");
}

void FamilyServer::Tell(std::uint32_t member, std::uint32_t other, std::string_view reason)
{
    if (Member *told = Find(member); told && !told->joined)
        Send(*told, "#TALKERR#", Join({WriteMemberID(other), reason}));
}

void FamilyServer::Log(const std::string &line)
{
    ::Log(line);
}
