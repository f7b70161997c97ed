// SPDX-License-Identifier: MIT
#include "talk/TalkSession.h"

#include "web/Utf8ToCp932.h"

// Holds the state of one talk and decides its next step, without touching sockets or timers. A
// talk starts with BeginSealed or BeginPlain, and whether m_keys exists is what tells the two
// kinds apart afterwards. The static rules turn the window's facts into choices of listening,
// dialing or joining the relay, and AfterAWayWent decides what follows a lost way. Clear and both
// Begin methods destroy the previous keys, so no SealedLink built on those may be used afterwards.
void TalkSession::Clear()
{
    role = Role::None;
    Peer = TKiroruFamilyInfo();
    path = Path::None;
    RelayHost.clear();
    Ticket.clear();
    m_keys.reset();
    m_turnedAway = 0;
}

// Peer is left as it stands, so the caller sets it beforehand. The returned reference is valid
// until the next Begin call or Clear.
TalkKeys &TalkSession::BeginSealed(Role asRole)
{
    role = asRole;
    path = Path::None;
    Ticket.clear();
    m_turnedAway = 0;
    m_keys = std::make_unique<TalkKeys>(asRole == Role::Asker ? TalkKeys::Side::Asker : TalkKeys::Side::Asked);
    return *m_keys;
}

void TalkSession::BeginPlain(Role asRole)
{
    role = asRole;
    path = Path::None;
    Ticket.clear();
    m_keys.reset();
    m_turnedAway = 0;
}

bool TalkSession::RelayOffersTalks(std::string_view abilityPayload)
{
    // Words the relay may add later are passed over.
    for (std::size_t at = 0; at <= abilityPayload.size();) {
        // Whole comma-separated words are compared, without trimming: in "a,talk-relay" the second
        // word spans 2 to 12 and matches, while "talk-relay2" would not.
        std::size_t end = abilityPayload.find(',', at);
        if (end == std::string_view::npos)
            end = abilityPayload.size();
        if (abilityPayload.substr(at, end - at) == kTalkRelayAbility)
            return true;
        at = end + 1;
    }
    return false;
}

bool TalkSession::AskerListens(bool sealed, bool relayOnly)
{
    return !(sealed && relayOnly);
}

bool TalkSession::AskedDials(std::string_view address, bool relayOnly)
{
    // Only emptiness is tested here; the window checks the address format before dialing.
    return !relayOnly && !address.empty();
}

int TalkSession::AskedJoinDelayMs(bool sealed, bool dialing, bool directFailed, bool proved)
{
    if (!sealed || proved)
        return -1;
    // While a direct attempt is running the relay waits 3000 ms; once it has failed, or none was
    // made, the result is 0 and the window joins at once.
    return dialing && !directFailed ? kRelayJoinDelayMs : 0;
}

TalkSession::Next TalkSession::AfterAWayWent(const Ways &ways) const
{
    if (ways.talking || !Sealed())
        return Next::Wait;
    if (role == Role::Asker) {
        // Listening, the asker waits on for its member; through the relay only, the relay
        // was its one way.
        const bool wayLeft = ways.listening || ways.joining || ways.linksWaiting;
        // An asker no longer awaiting its member gets Wait, so a late loss cannot fail the talk
        // again.
        return ways.awaiting && !wayLeft ? Next::Fail : Next::Wait;
    }
    if (role != Role::Asked || ways.linksWaiting || ways.dialing || ways.joining)
        return Next::Wait;
    // The direct link went without proving itself: the relay is the way left.
    return ways.relayTried ? Next::Fail : Next::JoinRelay;
}

// The match is exact and case-sensitive; callers choose their own fallback for an unknown word.
std::optional<TalkSession::Failure> TalkSession::FailureOfReason(std::string_view reason)
{
    if (reason == "refused")
        return Failure::Refused;
    if (reason == "left")
        return Failure::Left;
    if (reason == "full")
        return Failure::Full;
    if (reason == "plain-peer")
        return Failure::PlainPeer;
    if (reason == "bad-ticket")
        return Failure::BadTicket;
    if (reason == "ended")
        return Failure::Ended;
    return std::nullopt;
}

std::string TalkSession::FailureText(Failure failure)
{
    const char *utf8 = "";
    switch (failure) {
    case Failure::NoLink:
        utf8 = "相手のルーターが接続を受け付けず、ふぁみりーのサーバーは会話を中継しません。";
        break;
    case Failure::Refused: utf8 = "相手は今は会話できません。"; break;
    case Failure::Left: utf8 = "相手がふぁみりーから抜けました。"; break;
    case Failure::Full: utf8 = "ふぁみりーのサーバーが中継する会話でいっぱいです。"; break;
    case Failure::PlainPeer:
        utf8 = "相手のキロルは中継を使えないため、中継だけの会話はできません。";
        break;
    case Failure::BadTicket: utf8 = "ふぁみりーのサーバーが会話の中継を受け付けませんでした。"; break;
    case Failure::Ended: utf8 = "中継されていた会話が終わりました。"; break;
    case Failure::NotOpened:
        utf8 = "相手からのメッセージが正しく暗号化されていなかったため、会話を終了しました。";
        break;
    case Failure::NoProof: utf8 = "会話相手の鍵を確かめられませんでした。"; break;
    }
    // The literals are UTF-8 while callers expect CP932, so the conversion happens once here.
    return Utf8ToCp932(utf8);
}

std::string TalkSession::HowText() const
{
    if (path == Path::None)
        return {};
    const std::string way = path == Path::Direct ? Utf8ToCp932("直接") : Utf8ToCp932("中継") + " (" + RelayHost + ")";
    return way + Utf8ToCp932(Sealed() ? "・暗号化" : "・暗号化されていません");
}

// A power of two has a single bit set, so n & (n - 1) is zero for 1, 2, 4 and 8, but 6 & 5 = 4
// stays unlogged.
bool TalkSession::TurnedAway()
{
    ++m_turnedAway;
    return (m_turnedAway & (m_turnedAway - 1)) == 0;
}
