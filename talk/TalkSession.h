// SPDX-License-Identifier: MIT
#pragma once
// One talk's state and its rules: who asked, with whom, on which path, under which keys,
// and what happens next. Sockets and timers stay with the talk window, which tells this
// object what happened and does what it answers; the family dispatcher and the main form
// ask it rather than the window.

#include "family/untCommuni.h"
#include "talk/TalkSeal.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The word a client and a relay say when they arrange talks through the relay.
inline constexpr std::string_view kTalkRelayAbility = "talk-relay";

class TalkSession
{
public:
    enum class Role { None, Asker, Asked };
    /// How the talk runs: the original direct, plain link, or sealed lines directly or
    /// through the relay's join.
    enum class Path { None, Direct, Relay };
    /// Why a talk could not stand or ended, as the window says it.
    enum class Failure {
        NoLink,       ///< no direct link stood and the relay joins no talks
        Refused,      ///< the relay's "refused"
        Left,         ///< the other member left the family
        Full,         ///< the relay joins as many talks as it may
        PlainPeer,    ///< the other side speaks only the plain talk, and this side asked for relay only
        BadTicket,    ///< the relay did not take the join
        Ended,        ///< the relayed talk ended
        NotOpened,    ///< a message that does not open under the talk's keys
        NoProof,      ///< no link proved the talk's keys in time
    };

    /// How long the member asked waits for a direct link to prove itself before it also
    /// joins through the relay.
    static constexpr int kRelayJoinDelayMs = 3000;
    /// How long a link has to prove the talk's keys before it is closed.
    static constexpr int kProofWaitMs = 5000;
    /// Direct links that may wait for proof at once: a further connection is closed at once,
    /// so a stranger dialing in a loop cannot take this side's sockets.
    static constexpr std::size_t kMaxUnprovedLinks = 8;

    // ---- state --------------------------------------------------------------------
    Role role = Role::None;
    /// The member offered for a talk, or the one talking with this side.
    TKiroruFamilyInfo Peer;
    /// This version's talk: lines sealed, links proved. False for the plain talk.
    bool Sealed() const { return m_keys != nullptr; }
    Path path = Path::None;
    /// A link stands and carries the talk.
    bool Talking() const { return path != Path::None; }
    /// The family server's host, named when the talk runs through it.
    std::string RelayHost;
    /// The relay's one-time key for this side's join, raw; empty when this side has none.
    std::string Ticket;
    /// The talk's keys; null on a plain talk.
    TalkKeys *Keys() const { return m_keys.get(); }
    /// The family server said it joins talks: talks go through its frames, sealed. Said
    /// anew by each server, so no talk's end forgets it.
    bool RelayTalks = false;
    /// Connections to this talk closed without proof so far.
    std::size_t TurnedAwayCount() const { return m_turnedAway; }

    /// Forgets the talk and the peer.
    void Clear();
    /// A sealed talk begins on this side, with a fresh key pair.
    TalkKeys &BeginSealed(Role asRole);
    /// The talk goes on as the plain one: no keys, no proof.
    void BeginPlain(Role asRole);

    // ---- rules ----------------------------------------------------------------------
    /// The relay joins talks: this side asks it with its own frames.
    static bool RelayOffersTalks(std::string_view abilityPayload);
    /// The asker listens for a direct link: always on a plain talk, on a sealed one unless
    /// the person asked for relay only.
    static bool AskerListens(bool sealed, bool relayOnly);
    /// The member asked dials the asker directly: an address was given and the person did
    /// not ask for relay only.
    static bool AskedDials(std::string_view address, bool relayOnly);
    /// When the member asked joins through the relay, counted from the request: at once
    /// without a direct attempt or when the attempt failed, else after the delay; never
    /// once a link has proved itself, or on a plain talk. -1: not (yet) to be joined.
    static int AskedJoinDelayMs(bool sealed, bool dialing, bool directFailed, bool proved);
    /// What a sealed talk that no link carries yet does once one of its ways went.
    enum class Next { Wait, JoinRelay, Fail };
    /// The ways to a talk as the window knows them.
    struct Ways
    {
        bool talking = false;      ///< a link carries the talk
        bool awaiting = false;     ///< the asker still waits for its member
        bool listening = false;    ///< the asker listens for a direct link
        bool dialing = false;      ///< the member asked dials the asker
        bool joining = false;      ///< a join through the relay is open
        bool linksWaiting = false; ///< links wait for their proof
        bool relayTried = false;   ///< the member asked has joined through the relay in this talk
    };
    /// The asker fails once it listens no more and has no join and no link; the member
    /// asked, once nothing is left of its direct link, joins the relay if it has not yet,
    /// else fails. Nothing changes once a link carries the talk, or on a plain talk.
    Next AfterAWayWent(const Ways &ways) const;
    /// The reason word of the relay's "#TALKERR#" as a failure; nothing for one not known.
    static std::optional<Failure> FailureOfReason(std::string_view reason);
    /// One sentence for the window.
    static std::string FailureText(Failure failure);
    /// How the talk runs, in words: "直接" or "中継 (host)", and "暗号化" or
    /// "暗号化されていません". Empty when no link stands.
    std::string HowText() const;
    /// Counts one more connection closed without proof; true when it is to be logged: the
    /// first and each time the count doubles, so a stranger in a loop leaves a few lines.
    bool TurnedAway();

private:
    std::unique_ptr<TalkKeys> m_keys;
    std::size_t m_turnedAway = 0;
};
