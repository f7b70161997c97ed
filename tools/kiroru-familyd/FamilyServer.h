#pragma once
// The family relay: keeps the connected members, answers their requests and arranges
// talks between them. Nothing is kept on disk; talks themselves run between the members.

#include "app/Random.h"
#include "family/untCommuni.h"
#include "platform/Sockets.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct FamilyServerOptions
{
    std::string listen = "127.0.0.1";
    int port = 4194;
    std::string motd; ///< Shift_JIS; empty sends none
    int maxMembers = 1000;
};

class FamilyServer
{
public:
    /// No client sends a frame this long; one that grows past it closes its connection.
    static constexpr std::size_t kMaxFrame = 64 * 1024;
    /// Answers a member has not read that the server keeps for it before letting it go.
    static constexpr std::int64_t kMaxBacklog = 1024 * 1024;

    explicit FamilyServer(FamilyServerOptions options);
    ~FamilyServer();
    FamilyServer(const FamilyServer &) = delete;
    FamilyServer &operator=(const FamilyServer &) = delete;

    /// Starts listening; raises ESocketError when it cannot.
    void Start();
    /// Drops every member and stops listening.
    void Stop();
    int Port() const { return m_socket.LocalPort(); }

private:
    struct Member
    {
        TCustomWinSocket *socket = nullptr;
        std::uint32_t id = 0;
        std::string address; ///< dotted IPv4; empty when the peer has none
        FamilyFrameBuffer buffer;
        bool introduced = false;
        bool talking = false;
        bool closing = false;
        std::uint32_t partner = 0; ///< the member of the last talk arranged with this one
        std::size_t index = 0;     ///< its place in m_order
        std::string name;
        std::string comment;
        std::string info; ///< the identity hash
    };

    void OnConnect(TCustomWinSocket &socket);
    void OnRead(TCustomWinSocket &socket);
    void OnDisconnect(TCustomWinSocket &socket);
    void OnError(TCustomWinSocket &socket, TErrorEvent event, int &errorCode);

    void Handle(Member &member, std::string_view tag, std::string_view payload);
    void AnswerComment(Member &asker);
    void AnswerFamily(Member &asker);
    void ArrangeTalk(Member &asker, std::string_view payload);
    void RelayFailure(Member &sender, std::string_view payload);

    /// A member drawn at random among the others that fit, or none.
    template <typename Fits> Member *Draw(const Member &asker, Fits fits);
    Member *Find(TCustomWinSocket &socket);
    std::uint32_t NewID();
    void Send(Member &member, std::string_view tag, std::string_view payload);
    /// Marks a member to be let go: it may be the one whose frames are being handled,
    /// so it is closed once the current read is done.
    void Drop(Member &member, std::string reason);
    void CloseDropped();

    FamilyServerOptions m_options;
    TServerSocket m_socket;
    std::unordered_map<TCustomWinSocket *, std::unique_ptr<Member>> m_members;
    std::unordered_map<std::uint32_t, Member *> m_byID;
    std::vector<Member *> m_order; ///< every member, for drawing at random
    std::uint32_t m_lastID = 0;
    Random m_random;
    std::vector<Member *> m_candidates; ///< kept to save an allocation per draw
    std::vector<std::pair<std::uint32_t, std::string>> m_dropped; ///< identifier, reason
    std::string m_fullText;
    std::string m_noCommentText;
};

/// One line on standard error.
void Log(const std::string &line);
