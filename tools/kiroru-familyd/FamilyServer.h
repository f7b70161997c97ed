// SPDX-License-Identifier: MIT
#pragma once
// The family relay: keeps the connected members, answers their requests and arranges
// talks between them. Nothing is kept on disk. Talks run between the members, or, for
// members that can join through the relay, over two connections the relay joins.
//
// It runs its own epoll loop over plain non-blocking sockets rather than the platform's
// socket classes: a request costs one read and one write, write interest is asked for only
// while an answer waits, and no connection's flood can hold up the others' turns. Members
// come in on a plain port, a TLS port or both, into one family; each connection's bytes
// pass through its Transport, so that nothing above it depends on which.

#include "app/Random.h"
#include "family/untCommuni.h"
#include "tools/kiroru-familyd/TalkJoin.h"
#include "tools/kiroru-familyd/TlsIdentity.h"
#include "tools/kiroru-familyd/Transport.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct FamilyServerOptions
{
    std::string listen = "127.0.0.1";
    int port = kFamilyPort; ///< the plain port; 0 picks a free one
    bool plain = true;
    /// With both files, TLS is served on tlsPort (0 picks a free one).
    std::string tlsCertificate;
    std::string tlsKey;
    int tlsPort = kFamilyTlsPort;
    std::string motd; ///< Shift_JIS; empty sends none
    int maxMembers = 1000;
    /// Connections of one source address (an IPv4 address, an IPv6 /64); 0 is no limit.
    int perAddress = 0;
    /// A connection that has sent no display name by then is let go.
    std::chrono::milliseconds introduction{10000};
    /// Talks joined through the relay at once (arranged or running); below 0, half of
    /// maxMembers; 0 joins none, and the relay does not say it can.
    int maxTalks = -1;
    /// Bytes a second each direction of a joined talk carries.
    double talkRate = 32 * 1024;
};

class FamilyServer : private TalkJoin::Sink
{
public:
    /// No client sends a frame this long; one that grows past it closes its connection.
    static constexpr std::size_t kMaxFrame = 64 * 1024;
    /// Answers a member has not read that the server keeps for it before letting it go.
    static constexpr std::size_t kMaxBacklog = 1024 * 1024;
    /// Frames of one connection handled in one turn before the others get theirs.
    static constexpr std::size_t kFramesPerTurn = 64;
    /// Requests a member may make in a second, on average; it may ask a second's worth at once.
    static constexpr double kRequestsPerSecond = 1000;
    /// A member that has used up its allowance is read again once it has this many requests.
    static constexpr double kResumeAllowance = kFramesPerTurn;

    explicit FamilyServer(FamilyServerOptions options);
    ~FamilyServer() override;
    FamilyServer(const FamilyServer &) = delete;
    FamilyServer &operator=(const FamilyServer &) = delete;

    /// Reads the TLS certificate and key; throws std::runtime_error naming the file that
    /// cannot be used.
    void LoadCertificate();
    /// Raises the descriptor limit and starts listening; throws std::runtime_error when it cannot.
    void Start();
    /// Serves until a signal other than SIGHUP arrives on signalDescriptor (a signalfd), and
    /// returns it; SIGHUP reads the TLS certificate and key again.
    int Run(int signalDescriptor);
    /// Drops every member and stops listening.
    void Stop();
    /// The ports listened on; 0 for one not listened on.
    int Port() const;
    int TlsPort() const;

private:
    using Clock = std::chrono::steady_clock;
    enum List { kCommenting, kFree, kLists }; ///< the members each kind of request draws from
    static constexpr std::size_t kNowhere = SIZE_MAX;

    struct Member;
    /// The connections of one source address.
    struct Origin
    {
        std::string name; ///< as the log shows it
        int connections = 0;
        std::list<Member *> silent; ///< those not introduced, oldest first
        Clock::time_point toldAt;   ///< when the log last said it was over its limit
        bool told = false;
    };

    struct Listener
    {
        int fd = -1;
        bool tls = false;
    };

    struct Member
    {
        int fd = -1;
        Transport transport;
        std::uint32_t id = 0;
        std::string address; ///< dotted IPv4; empty when the peer has none
        FamilyFrameBuffer buffer;
        std::string output; ///< answers the system has not taken yet
        bool introduced = false;
        bool heard = false; ///< its first bytes have arrived
        bool talking = false;
        bool talkRelay = false; ///< said it can talk through the relay
        bool joined = false;    ///< a connection of a talk the relay joins, no longer a member's
        bool closing = false;
        std::uint32_t watched = 0; ///< the events asked of the poll set
        bool dirty = false;   ///< in m_dirty: answers to write at the end of the turn
        bool queued = false;  ///< in m_backlog: frames may wait in its buffer
        bool overRate = false;
        bool framesWaiting = false; ///< its last turn ended with frames left in its buffer
        bool paused = false;        ///< not read until its allowance refills
        std::uint64_t servedIn = 0; ///< the turn it was last served in
        std::uint32_t partner = 0; ///< the member of the last talk arranged with this one
        std::size_t place[kLists] = {kNowhere, kNowhere};
        Clock::time_point connectedAt;
        double allowance = kRequestsPerSecond;
        Clock::time_point allowanceAt;
        std::string name;
        std::string comment;
        std::string commentFrame; ///< the answer to a request that draws it; empty without a comment
        std::string info;         ///< the identity hash
        Origin *origin = nullptr;
        std::list<Member *>::iterator silentAt, originSilentAt; ///< while not introduced
    };

    void Accept(const Listener &listener);
    void PauseAccepting(int error);
    void Listen(bool on);
    void ReloadCertificate();
    /// Says once that the certificate has expired, when it does while the relay runs.
    void WatchExpiry();
    void Admit(int fd, bool tls, std::string remote, std::string address, const std::string &origin);
    /// Makes room for a newcomer from the origin; false when it is to be refused.
    bool MakeRoom(Origin &origin, const std::string &remote);
    void TellOverLimit(Origin &origin, const char *what);
    void Serve(Member &member, bool readable, bool hungUp);
    /// Moves what the join lets through from a joined connection to its partner.
    void ServeJoined(Member &member, bool hungUp);
    /// Queued for the next turn when its TLS session holds bytes the socket will not signal.
    void QueueBuffered(Member &member);
    void Refill(Member &member);
    bool Allowed(Member &member);
    void Pause(Member &member);
    void Resume();
    void Flush(Member &member);
    /// Asks the poll set for what the member waits for now.
    void Watch(Member &member);
    void ExpireSilent();
    /// The member has said who it is, or is going.
    void Unsilence(Member &member);
    /// Closing: it no longer takes a place.
    void Leave(Member &member);
    int Connections() const;
    int WaitMs() const;

    void Handle(Member &member, std::string_view tag, std::string_view payload);
    void AnswerComment(Member &asker);
    void AnswerFamily(Member &asker);
    void ArrangeTalk(Member &asker, std::string_view payload);
    /// Why the asker cannot talk to the target, or nullptr when it can.
    const char *TalkRefusal(const Member &asker, const Member *target) const;
    /// The original talk: the target is sent the asker's record and address.
    void OfferDirectTalk(Member &asker, Member &target);
    void RequestTalk(Member &asker, std::string_view payload);
    void AnswerTalk(Member &asked, std::string_view payload);
    void JoinTalk(Member &connection, std::string_view ticket);
    void RelayFailure(Member &sender, std::string_view payload);

    /// After its name or comment changed.
    void Recomment(Member &member);
    /// Puts a member into or out of the lists it fits, after any change of what it fits.
    void Refit(Member &member);
    /// A member drawn at random among the others on a list, or none.
    Member *Draw(List list, const Member &asker);
    Member *Find(std::uint32_t id);
    std::uint32_t NewID();
    void Send(Member &member, std::string_view tag, std::string_view payload);
    void SendFrame(Member &member, std::string_view frame);
    /// The member is let go, or has gone: it may be the one whose frames are being
    /// handled, so it is closed at the end of the turn. With a reason, its pending output
    /// is dropped and the connection reset.
    void Drop(Member &member, const std::string &reason);
    /// The member is let go once what waits for it has been written, as far as it takes it.
    void Finish(Member &member, const std::string &reason);
    void Lost(Member &member);
    void CloseDropped();
    /// A joined connection held back while its partner lagged is read again.
    void ResumePartner(Member &member);

    void Deliver(TalkJoin::Connection to, std::string_view bytes) override;
    void Close(TalkJoin::Connection connection) override;
    void Tell(std::uint32_t member, std::uint32_t other, std::string_view reason) override;
    void Log(const std::string &line) override;

    FamilyServerOptions m_options;
    int m_unintroducedLimit;
    int m_epoll = -1;
    Listener m_listeners[2]; ///< plain, TLS
    TlsIdentity m_identity;
    std::optional<Clock::time_point> m_expiresAt; ///< while the expiry is still to be told
    bool m_listening = false; ///< the listener is in the poll set
    bool m_acceptTrouble = false;
    Clock::time_point m_acceptAgain;
    Clock::time_point m_now;
    std::uint64_t m_turn = 0;
    std::unordered_map<std::uint32_t, std::unique_ptr<Member>> m_members;
    std::unordered_map<std::string, Origin> m_origins;
    std::list<Member *> m_silent; ///< the connections not introduced, oldest first
    using Resumption = std::pair<Clock::time_point, std::uint32_t>;
    std::priority_queue<Resumption, std::vector<Resumption>, std::greater<>> m_paused;
    std::vector<Member *> m_lists[kLists];
    std::vector<std::uint32_t> m_backlog;
    std::vector<std::uint32_t> m_queued; ///< the backlog a turn works through
    Member *m_serving = nullptr;          ///< the member whose frames are being handled
    std::vector<std::uint32_t> m_dirty;
    std::vector<std::pair<std::uint32_t, bool>> m_dropped; ///< member, reset
    std::uint32_t m_lastID = 0;
    Random m_random;
    std::string m_fullText;
    std::string m_noCommentText;
    int m_maxTalks;
    TalkJoin m_join;
    int m_joinedConnections = 0; ///< they take no member's place
};

/// One line on standard error.
void Log(const std::string &line);
