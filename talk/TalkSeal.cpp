// SPDX-License-Identifier: MIT
#include "talk/TalkSeal.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Turns talk lines into encrypted, length-prefixed messages and back, on top of libsodium's key
// exchange and secretstream. A TalkKeys pair is made first, accepts the peer's public key once and
// derives one session key per direction. A SealedLink then borrows those keys: Opening starts the
// sending stream and must come before Seal, while Feed starts the receiving stream from the peer's
// header, checks the proof message and only then hands out lines. The hex helpers carry binary
// values as text, and SafetyCode condenses both public keys into 16 digits.
constexpr std::size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t kSealBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr std::size_t kLengthBytes = 4;
// Bounds the length prefix, which counts the ciphertext with its 17 bytes of overhead: 65536 + 17
// = 65553.
constexpr std::size_t kMaxMessage = kMaxTalkLine + kSealBytes;

void EnsureSodium()
{
    // Repeated calls are harmless: sodium_init returns 1 once the library is running, and only a
    // negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

const unsigned char *Bytes(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

} // namespace

std::string TalkHex(std::string_view bytes)
{
    // sodium_bin2hex also writes a terminating NUL, so the buffer has one byte more than the
    // digits and pop_back drops it: 2 bytes take 5, leaving 4.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), Bytes(bytes), bytes.size());
    hex.pop_back();
    return hex;
}

std::optional<std::string> TalkUnhex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes(hex.size() / 2, '\0');
    std::size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, sodium_hex2bin stops at the first non-hex character and still reports
    // success, so the length and stop position are checked too: "12zz" yields 1 byte of the 2
    // expected.
    if (sodium_hex2bin(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr,
                       &length, &end) != 0 ||
        length != bytes.size() || end != hex.data() + hex.size())
        return std::nullopt;
    return bytes;
}

TalkKeys::TalkKeys(Side side) : m_side(side)
{
    EnsureSodium();
    crypto_kx_keypair(m_public.data(), m_secret.data());
}

TalkKeys::~TalkKeys()
{
    // Unlike a plain memset just before destruction, sodium_memzero is not optimised away.
    sodium_memzero(m_secret.data(), m_secret.size());
    sodium_memzero(m_receive.data(), m_receive.size());
    sodium_memzero(m_send.data(), m_send.size());
}

std::string_view TalkKeys::PublicKey() const
{
    return {reinterpret_cast<const char *>(m_public.data()), m_public.size()};
}

bool TalkKeys::SetPeerKey(std::string_view key)
{
    if (m_ready || key.size() != m_peer.size())
        return false;
    std::copy(key.begin(), key.end(), m_peer.begin());
    const int result =
        m_side == Side::Asker
            ? crypto_kx_server_session_keys(m_receive.data(), m_send.data(), m_public.data(), m_secret.data(), m_peer.data())
            : crypto_kx_client_session_keys(m_receive.data(), m_send.data(), m_public.data(), m_secret.data(), m_peer.data());
    // A nonzero result means the peer's key was unacceptable; m_ready then stays false, which
    // keeps a SealedLink from being built on these keys.
    m_ready = result == 0;
    return m_ready;
}

std::string TalkKeys::SafetyCode() const
{
    if (!m_ready)
        return {};
    // Hashing the asker's key first, whichever side this is, gives both ends the same digest.
    const auto &asker = m_side == Side::Asker ? m_public : m_peer;
    const auto &asked = m_side == Side::Asker ? m_peer : m_public;
    std::array<unsigned char, 32> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, asker.data(), asker.size());
    crypto_generichash_update(&state, asked.data(), asked.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    // The first 8 digest bytes, read big-endian, are reduced modulo 10^16 to fit 16 digits; the
    // zero padding keeps the width, so 42 becomes "0000 0000 0000 0042".
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i)
        number = number << 8 | digest[i];
    number %= 10000000000000000ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llu", static_cast<unsigned long long>(number));
    const std::string all(digits, 16);
    return all.substr(0, 4) + ' ' + all.substr(4, 4) + ' ' + all.substr(8, 4) + ' ' + all.substr(12, 4);
}

SealedLink::SealedLink(const TalkKeys &keys) : m_keys(keys)
{
    if (!keys.Ready())
        throw std::logic_error("a sealed link needs both keys of its talk");
}

SealedLink::~SealedLink()
{
    sodium_memzero(&m_push, sizeof m_push);
    sodium_memzero(&m_pull, sizeof m_pull);
}

// Call once per link: a second call would start a new stream whose header the peer would read as
// part of a message. The result is 58 bytes: a 24-byte header, a 4-byte length, and the 13-byte
// proof with 17 bytes of overhead.
std::string SealedLink::Opening()
{
    std::string bytes(kHeaderBytes, '\0');
    crypto_secretstream_xchacha20poly1305_init_push(&m_push, reinterpret_cast<unsigned char *>(bytes.data()),
                                                    m_keys.m_send.data());
    m_pushStarted = true;
    return bytes + Seal(kTalkProof);
}

// Each push advances the stream state, so results must be sent whole and in the order they were
// sealed, or the peer cannot open them.
std::string SealedLink::Seal(std::string_view line)
{
    if (!m_pushStarted)
        throw std::logic_error("a line sealed before the link's opening");
    line = line.substr(0, kMaxTalkLine);
    const std::size_t length = line.size() + kSealBytes;
    std::string bytes(kLengthBytes + length, '\0');
    // Most significant byte first: a 5-byte line has length 22, sent as hex 00 00 00 16.
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        bytes[i] = static_cast<char>(length >> (8 * (kLengthBytes - 1 - i)) & 0xff);
    crypto_secretstream_xchacha20poly1305_push(&m_push, reinterpret_cast<unsigned char *>(bytes.data() + kLengthBytes),
                                               nullptr, Bytes(line), line.size(), nullptr, 0,
                                               crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    return bytes;
}

bool SealedLink::Fail(Fault fault)
{
    m_fault = fault;
    m_in.clear();
    m_in.shrink_to_fit();
    return false;
}

// Lines opened before a fault in the same read stay in lines even though the result is false.
bool SealedLink::Feed(std::string_view bytes, std::vector<std::string> &lines)
{
    if (m_fault != Fault::None)
        return false;
    // Only an unfinished message is ever kept; a read's whole messages are opened in place.
    std::string_view in = bytes;
    if (!m_in.empty()) {
        m_in.append(bytes);
        in = m_in;
    }
    std::size_t at = 0;
    std::string line;
    if (!m_pullStarted) {
        if (in.size() < kHeaderBytes) {
            // A non-empty m_in already holds these bytes from the append above.
            if (m_in.empty())
                m_in.assign(in);
            return true;
        }
        if (crypto_secretstream_xchacha20poly1305_init_pull(&m_pull, Bytes(in), m_keys.m_receive.data()) != 0)
            return Fail(Fault::NotOpened);
        m_pullStarted = true;
        at = kHeaderBytes;
    }
    while (in.size() - at >= kLengthBytes) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < kLengthBytes; ++i)
            length = length << 8 | static_cast<unsigned char>(in[at + i]);
        // Checked before the body is awaited, so an oversized message is not buffered; the lower
        // bound also keeps length - kSealBytes from wrapping.
        if (length < kSealBytes || length > kMaxMessage)
            return Fail(Fault::TooLong);
        if (in.size() - at - kLengthBytes < length)
            break;
        if (m_closed)
            return Fail(Fault::Ended);
        line.resize(length - kSealBytes);
        unsigned long long opened = 0;
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&m_pull, reinterpret_cast<unsigned char *>(line.data()), &opened,
                                                       &tag, Bytes(in.substr(at + kLengthBytes)), length, nullptr, 0) != 0)
            return Fail(Fault::NotOpened);
        at += kLengthBytes + length;
        // The closing message itself is still delivered; only a further whole message is a fault.
        m_closed = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
        if (!m_proved) {
            if (line != kTalkProof)
                return Fail(Fault::NoProof);
            m_proved = true;
            continue;
        }
        lines.push_back(line);
    }
    // Copied out before the assignment because in may be a view of m_in itself.
    std::string rest(in.substr(at));
    m_in = std::move(rest);
    return true;
}
