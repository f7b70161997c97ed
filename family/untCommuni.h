// SPDX-License-Identifier: MIT
#pragma once
// The family wire format: frames, record fields, member identifiers, and the member record.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kFrameStart = '\x00';
inline constexpr char kFrameEnd = '\x01';
inline constexpr std::size_t kTagLength = 9;
/// The protocol version this side speaks.
inline constexpr int kFamilyProtocolVersion = 1;
/// The family server's port, unless the settings name another.
inline constexpr int kFamilyPort = 4194;
/// The family server's TLS port, unless a tls:// address names another.
inline constexpr int kFamilyTlsPort = 4195;
inline constexpr std::string_view kFieldSeparator = "%%%";
/// The relay's one-time key for one side's join of a talk, raw.
inline constexpr std::size_t kTalkTicketBytes = 32;

/// The bytes SendFamilyMessage writes in one write: start marker, tag, payload, end marker.
std::string FamilyFrame(std::string_view tag, std::string_view payload = {});

/// Cuts a record at each "%%%"; an empty last field is not produced, the empty text gives none.
std::vector<std::string> SplitFields(std::string_view text);

/// A member identifier: read as a signed 64-bit decimal, low 32 bits kept (so "-1" is
/// 4294967295); nothing when the text is not a decimal number.
std::optional<std::uint32_t> ReadMemberID(std::string_view text);
/// Unsigned decimal, no sign, no leading zeros.
std::string WriteMemberID(std::uint32_t id);
/// A protocol version: a signed 32-bit decimal; nothing when the text is not one.
std::optional<std::int32_t> ReadProtocolVersion(std::string_view text);

/// Received family bytes not yet taken as frames, and the extraction that takes them.
///
/// A dispatch may run a nested event loop (a modal box) in which more bytes are appended
/// and extracted. So every position lives in members, each frame is removed before it is
/// handed over, and the loop re-reads the members after every dispatch. Each byte is
/// searched once, and consumed bytes are discarded in amortised constant time, so the cost
/// is linear in the bytes received however they are cut into reads.
class FamilyFrameBuffer
{
public:
    /// The views stay valid until the call returns.
    using Dispatch = std::function<void(std::string_view tag, std::string_view payload)>;

    void Append(std::string_view bytes);
    /// Hands every complete frame's tag (its first 9 body bytes, fewer when the body is
    /// shorter) and payload (the rest) to dispatch, in arrival order, and keeps an
    /// unfinished frame. Bytes before a start marker can never belong to a frame and are
    /// dropped. If dispatch throws, the frames after the one it was handling wait for the
    /// next call. At most maxFrames are handed over, so that a server can take turns between
    /// its connections; true when it stopped there with bytes left that may hold more.
    bool Extract(const Dispatch &dispatch, std::size_t maxFrames = SIZE_MAX);

    /// The bytes kept: empty, or an unfinished frame from its start marker on.
    std::string_view Pending() const { return std::string_view(m_bytes).substr(m_front); }
    /// Takes every byte behind the frame being handed over, as it came, and leaves none to
    /// extract: for a dispatch after which the connection carries no more frames.
    std::string Release();

private:
    std::string m_bytes;
    std::size_t m_front = 0; ///< bytes before it are consumed
    std::size_t m_scan = 0;  ///< the frame at m_front has no end marker before it
};

/// A member as this side knows it. The talk window keeps its talk connection beside its
/// peer's record, since the connection is a platform object and this unit is Qt-free.
struct TKiroruFamilyInfo
{
    std::string Name;
    std::string Comment;
    std::uint32_t ID = 0; ///< 0: no member
    std::string Info;     ///< the server's fourth record field; for the user, the identity hash
    std::string Address;  ///< dotted IPv4, for a direct talk
};

/// The computer's name as the system reports it: the whole host name.
std::string ReadComputerName();
/// The lower-case hex MD5 of the text's bytes.
std::string MD5Hex(std::string_view text);
