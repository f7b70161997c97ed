// SPDX-License-Identifier: MIT
#pragma once
// Sealed talk lines: a key pair made for one talk, the two directions' keys once the other
// side's public key is known, and on each link one stream per direction whose first
// message proves the keys. Fed bytes as they arrive, so a line split across reads stays
// one line and two lines in one read stay two.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

/// The size of a public key, raw.
inline constexpr std::size_t kTalkKeyBytes = crypto_kx_PUBLICKEYBYTES;
/// The longest talk line, in bytes, that one message carries.
inline constexpr std::size_t kMaxTalkLine = 65536;
/// The first message in each direction of a link.
inline constexpr std::string_view kTalkProof = "KIRORU-TALK/1";

/// Lower-case hex of the bytes.
std::string TalkHex(std::string_view bytes);
/// The bytes of lower-case or upper-case hex; nothing when the text is not exactly that.
std::optional<std::string> TalkUnhex(std::string_view hex);

/// One talk's keys. The asker computes its side as the key exchange's server, the member
/// asked as its client, so each side's sending key is the other's receiving key.
class TalkKeys
{
public:
    enum class Side { Asker, Asked };

    /// A fresh key pair for this talk.
    explicit TalkKeys(Side side);
    ~TalkKeys();
    TalkKeys(const TalkKeys &) = delete;
    TalkKeys &operator=(const TalkKeys &) = delete;

    /// This side's public key, raw.
    std::string_view PublicKey() const;
    /// Takes the other side's public key, raw, once. False, with nothing changed, when the
    /// key is not one, one is already set, or the exchange refuses it.
    bool SetPeerKey(std::string_view key);
    /// The other side's key is known: links can be sealed.
    bool Ready() const { return m_ready; }
    /// Made from both public keys, the asker's first: "0123 4567 8901 2345", the same on
    /// both sides. Empty until Ready.
    std::string SafetyCode() const;

private:
    friend class SealedLink;

    Side m_side;
    bool m_ready = false;
    std::array<unsigned char, crypto_kx_PUBLICKEYBYTES> m_public{};
    std::array<unsigned char, crypto_kx_SECRETKEYBYTES> m_secret{};
    std::array<unsigned char, crypto_kx_PUBLICKEYBYTES> m_peer{};
    std::array<unsigned char, crypto_kx_SESSIONKEYBYTES> m_receive{};
    std::array<unsigned char, crypto_kx_SESSIONKEYBYTES> m_send{};
};

/// One link of a talk: this side's lines sealed out, the other side's opened in. Each
/// message goes with a 4-byte big-endian length in front.
class SealedLink
{
public:
    /// Why a link cannot go on.
    enum class Fault {
        None,
        TooLong,   ///< a length past the longest message
        NotOpened, ///< a header or a message that does not open under the talk's key
        NoProof,   ///< the first message is not the proof
        Ended,     ///< a message after one that closed the stream
    };

    /// keys must be Ready and outlive the link.
    explicit SealedLink(const TalkKeys &keys);
    ~SealedLink();
    SealedLink(const SealedLink &) = delete;
    SealedLink &operator=(const SealedLink &) = delete;

    /// The first bytes this side sends on the link: its stream header and its proof.
    std::string Opening();
    /// A line as sent: at most kMaxTalkLine bytes of it (the caller cuts longer ones).
    std::string Seal(std::string_view line);

    /// Takes the bytes of one read; each whole line opened is added to lines, in order.
    /// False once the link has failed (Failure says why); no byte after a fault is looked at.
    bool Feed(std::string_view bytes, std::vector<std::string> &lines);
    /// The other side's proof has opened on this link.
    bool Proved() const { return m_proved; }
    Fault Failure() const { return m_fault; }
    /// Bytes received and not yet opened: at most one unfinished message.
    std::size_t Pending() const { return m_in.size(); }

private:
    bool Fail(Fault fault);

    const TalkKeys &m_keys;
    crypto_secretstream_xchacha20poly1305_state m_push{};
    crypto_secretstream_xchacha20poly1305_state m_pull{};
    bool m_pushStarted = false;
    bool m_pullStarted = false;
    bool m_proved = false;
    bool m_closed = false;
    Fault m_fault = Fault::None;
    std::string m_in;
};
