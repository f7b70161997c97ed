#include "tools/kiroru-familyd/FamilyServer.h"

#include "platform/Text.h"

#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace {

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

bool IsIdentityHash(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

/// The dotted IPv4 address a member's talk peer connects to; the IPv6 loopback is the
/// IPv4 one, any other IPv6 peer has none.
std::string TalkAddress(const std::string &remote)
{
    if (remote.find(':') == std::string::npos)
        return remote;
    return remote == "::1" ? "127.0.0.1" : std::string();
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

} // namespace

void Log(const std::string &line)
{
    std::fprintf(stderr, "kiroru-familyd: %s\n", line.c_str());
}

FamilyServer::FamilyServer(FamilyServerOptions options)
    : m_options(std::move(options)),
      m_random(std::random_device{}()),
      m_fullText(Sjis("ふぁみりーは満員です。しばらくしてからまた接続してください。")),
      m_noCommentText(Sjis("いまコメントしているふぁみりーはいません。"))
{
    m_socket.OnClientConnect = [this](TCustomWinSocket &socket) { OnConnect(socket); };
    m_socket.OnClientRead = [this](TCustomWinSocket &socket) { OnRead(socket); };
    m_socket.OnClientDisconnect = [this](TCustomWinSocket &socket) { OnDisconnect(socket); };
    m_socket.OnClientError = [this](TCustomWinSocket &socket, TErrorEvent event, int &code) {
        OnError(socket, event, code);
    };
}

FamilyServer::~FamilyServer()
{
    Stop();
}

void FamilyServer::Start()
{
    m_socket.SetAddress(m_options.listen);
    m_socket.SetPort(m_options.port);
    m_socket.Open();
}

void FamilyServer::Stop()
{
    m_socket.Close();
    m_byID.clear();
    m_order.clear();
    m_members.clear();
}

FamilyServer::Member *FamilyServer::Find(TCustomWinSocket &socket)
{
    const auto it = m_members.find(&socket);
    return it == m_members.end() ? nullptr : it->second.get();
}

std::uint32_t FamilyServer::NewID()
{
    // Counts up, skipping 0 (no member) and, after a wrap, identifiers still in use.
    do
        ++m_lastID;
    while (m_lastID == 0 || m_byID.contains(m_lastID));
    return m_lastID;
}

void FamilyServer::Send(Member &member, std::string_view tag, std::string_view payload)
{
    if (member.closing)
        return;
    member.socket->SendText(FamilyFrame(tag, payload));
    // A member that asks and never reads would make the server hold its answers without end.
    if (member.socket->BytesToWrite() > kMaxBacklog)
        Drop(member, "it does not read its answers");
}

void FamilyServer::Drop(Member &member, std::string reason)
{
    if (member.closing)
        return;
    member.closing = true;
    m_dropped.emplace_back(member.id, std::move(reason));
}

void FamilyServer::CloseDropped()
{
    for (const auto &[id, reason] : std::exchange(m_dropped, {})) {
        if (const auto it = m_byID.find(id); it != m_byID.end()) {
            Log("member " + WriteMemberID(id) + " closed: " + reason);
            it->second->socket->Close(); // its disconnect notification removes the member
        }
    }
}

void FamilyServer::OnConnect(TCustomWinSocket &socket)
{
    const std::string remote = socket.RemoteAddress();
    if (m_members.size() >= static_cast<std::size_t>(m_options.maxMembers)) {
        Log("connection from " + remote + " refused: the family is full");
        socket.SendText(FamilyFrame("#MESSAGE#", m_fullText));
        socket.Close();
        return;
    }
    auto member = std::make_unique<Member>();
    member->socket = &socket;
    member->id = NewID();
    member->address = TalkAddress(remote);
    Member &added = *member;
    m_byID[added.id] = &added;
    added.index = m_order.size();
    m_order.push_back(&added);
    m_members[&socket] = std::move(member);
    Log("member " + WriteMemberID(added.id) + " connected from " + remote);

    Send(added, "#VERSION#", std::to_string(kFamilyProtocolVersion));
    Send(added, "#IDENTIF#", WriteMemberID(added.id));
    if (!m_options.motd.empty())
        Send(added, "#MESSAGE#", m_options.motd);
}

void FamilyServer::OnRead(TCustomWinSocket &socket)
{
    const std::string bytes = socket.ReceiveText();
    Member *member = Find(socket);
    if (!member || member->closing)
        return;
    member->buffer.Append(bytes);
    const std::string tooLong = "a frame longer than " + std::to_string(kMaxFrame) + " bytes";
    member->buffer.Extract([&](std::string_view tag, std::string_view payload) {
        if (member->closing)
            return;
        if (payload.size() > kMaxFrame)
            Drop(*member, tooLong);
        else
            Handle(*member, tag, payload);
    });
    if (member->buffer.Pending().size() > kMaxFrame)
        Drop(*member, tooLong);
    CloseDropped();
}

void FamilyServer::OnDisconnect(TCustomWinSocket &socket)
{
    const auto it = m_members.find(&socket);
    if (it == m_members.end())
        return;
    Log("member " + WriteMemberID(it->second->id) + " disconnected");
    Member &gone = *it->second;
    m_byID.erase(gone.id);
    m_order[gone.index] = m_order.back();
    m_order[gone.index]->index = gone.index;
    m_order.pop_back();
    m_members.erase(it);
}

void FamilyServer::OnError(TCustomWinSocket &socket, TErrorEvent event, int &errorCode)
{
    const int code = std::exchange(errorCode, 0);
    if (event == TErrorEvent::eeAccept) {
        Log("accepting a connection failed: socket error " + std::to_string(code));
        return;
    }
    if (Member *member = Find(socket)) {
        Log("member " + WriteMemberID(member->id) + ": socket error " + std::to_string(code));
        socket.Close();
    }
}

void FamilyServer::Handle(Member &member, std::string_view tag, std::string_view payload)
{
    if (tag == "#DSPNAME#") {
        // An empty name would make records start with an empty field; the old one stays.
        if (!payload.empty()) {
            member.name = RecordText(payload);
            member.introduced = true;
        }
        return;
    }
    if (!member.introduced) {
        // Until it has a name, a member can ask for nothing; a talk request is refused
        // aloud, so that its talk window does not wait for an answer.
        if (tag == "#LETSTLK#") {
            Log("talk refused: member " + WriteMemberID(member.id) + " has not introduced itself");
            Send(member, "#TLKDNAL#", {});
        }
        return;
    }
    if (tag == "#COMMENT#")
        member.comment = RecordText(payload);
    else if (tag == "#SETHASH#") {
        if (IsIdentityHash(payload))
            member.info = payload;
    } else if (tag == "#TLKFLAG#") {
        if (payload == "1" || payload == "0")
            member.talking = payload == "1";
    } else if (tag == "#GETCMNT#")
        AnswerComment(member);
    else if (tag == "#REQFMLY#")
        AnswerFamily(member);
    else if (tag == "#LETSTLK#")
        ArrangeTalk(member, payload);
    else if (tag == "#TFAILED#")
        RelayFailure(member, payload);
}

template <typename Fits> FamilyServer::Member *FamilyServer::Draw(const Member &asker, Fits fits)
{
    const auto fitting = [&](const Member &m) { return &m != &asker && m.introduced && fits(m); };
    // A few uniform draws among all members find one that fits at once when most do;
    // when they miss, a draw among all that fit. Either way each is equally likely.
    const int count = static_cast<int>(m_order.size());
    for (int attempt = 0; attempt < 8 && count > 1; ++attempt)
        if (Member *m = m_order[static_cast<std::size_t>(m_random(count))]; fitting(*m))
            return m;
    m_candidates.clear();
    for (Member *m : m_order)
        if (fitting(*m))
            m_candidates.push_back(m);
    if (m_candidates.empty())
        return nullptr;
    return m_candidates[static_cast<std::size_t>(m_random(static_cast<int>(m_candidates.size())))];
}

void FamilyServer::AnswerComment(Member &asker)
{
    // A record with an empty comment would lose its last field, so only members with a
    // comment are drawn.
    const Member *other = Draw(asker, [](const Member &m) { return !m.comment.empty(); });
    if (other)
        Send(asker, "#COMMENT#", Join({other->name, other->comment}));
    else
        Send(asker, "#MESSAGE#", m_noCommentText);
}

void FamilyServer::AnswerFamily(Member &asker)
{
    const Member *other = Draw(asker, [](const Member &m) { return !m.talking && !m.info.empty(); });
    if (other)
        Send(asker, "#REQFMLY#", Join({other->name, other->comment, WriteMemberID(other->id), other->info}));
    else
        Send(asker, "#REQFMLY#", "not found");
}

void FamilyServer::ArrangeTalk(Member &asker, std::string_view payload)
{
    const auto id = ReadMemberID(payload);
    const auto it = id ? m_byID.find(*id) : m_byID.end();
    Member *target = it == m_byID.end() ? nullptr : it->second;
    const char *refusal = nullptr;
    if (!target)
        refusal = "no such member";
    else if (target == &asker)
        refusal = "asked itself";
    else if (!target->introduced)
        refusal = "not introduced";
    else if (target->talking)
        refusal = "already talking";
    else if (asker.address.empty())
        refusal = "the asker has no IPv4 address";
    const std::string who = "member " + WriteMemberID(asker.id) + " asked " +
                            (target ? "member " + WriteMemberID(target->id) : std::string("an unknown member"));
    if (refusal) {
        Log("talk refused: " + who + " (" + refusal + ")");
        Send(asker, "#TLKDNAL#", {});
        return;
    }
    Log("talk arranged: " + who);
    asker.partner = target->id;
    target->partner = asker.id;
    Send(*target, "#LETSTLK#",
         Join({asker.name, asker.comment, WriteMemberID(asker.id), asker.info, asker.address}));
    Send(asker, "#TLKACPT#", {});
}

void FamilyServer::RelayFailure(Member &sender, std::string_view payload)
{
    // Only between members a talk was arranged for: anyone else could end a stranger's talk.
    const auto id = ReadMemberID(payload);
    const auto it = id ? m_byID.find(*id) : m_byID.end();
    if (it == m_byID.end())
        return;
    Member &peer = *it->second;
    if (sender.partner == peer.id || peer.partner == sender.id)
        Send(peer, "#TFAILED#", WriteMemberID(sender.id));
}
