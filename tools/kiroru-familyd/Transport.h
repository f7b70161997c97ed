// SPDX-License-Identifier: MIT
#pragma once
// A connection's bytes as the relay reads and writes them: straight from its socket, or
// through a TLS session over it. Both are non-blocking; a TLS session may need the
// socket's other direction to go on (a handshake writes while the relay wants to read,
// and reads while it wants to write), which it says through Events(), so that the
// relay's loop asks the poll set for that and calls again when it comes. Everything above (frames,
// limits, the request rate, backpressure) sees only Read and Write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

/// The first byte of every TLS connection: a handshake record.
inline constexpr char kTlsHandshakeRecord = 0x16;

struct ssl_st;
struct ssl_ctx_st;

class Transport
{
public:
    enum class Status
    {
        kDone,   ///< bytes moved
        kWait,   ///< nothing now; the poll set says when to try again
        kEnded,  ///< the peer closed the connection
        kFailed, ///< the connection is broken; Error() says why
    };
    struct Result
    {
        Status status;
        std::size_t bytes = 0;
    };

    Transport() = default;
    /// Over the connected, non-blocking socket fd, which stays the caller's to close; with
    /// a context, as the server's end of a TLS session.
    explicit Transport(int fd, ssl_ctx_st *context = nullptr);
    ~Transport();
    Transport(Transport &&) noexcept;
    Transport &operator=(Transport &&) noexcept;

    Result Read(char *into, std::size_t size);
    Result Write(const char *from, std::size_t size);
    /// Read bytes the session holds that the socket will not signal again.
    bool Buffered() const;
    /// The poll events to wait for, to read or to write: a TLS session may wait for the
    /// socket's other direction.
    std::uint32_t Events(bool reading, bool writing) const;
    /// Whether a Read, or a Write, can go on after the poll set reported events.
    bool CanRead(std::uint32_t events) const;
    bool CanWrite(std::uint32_t events) const;
    bool Secure() const { return m_ssl != nullptr; }
    /// A TLS session whose handshake has not finished.
    bool Handshaking() const;
    /// Bytes of the peer wait in the socket, not read yet (a part of a record the session
    /// has read is waiting for the peer, not for the relay).
    bool Unread() const;
    /// Why the last Read or Write failed.
    const std::string &Error() const { return m_error; }

private:
    struct FreeSsl
    {
        void operator()(ssl_st *ssl) const;
    };
    /// Looks at the peer's first byte before the session takes any; nothing when it is
    /// the start of a handshake.
    std::optional<Result> Opening();
    Result Failed(int result, bool reading);

    int m_fd = -1;
    std::unique_ptr<ssl_st, FreeSsl> m_ssl;
    bool m_readWantsWrite = false;
    bool m_writeWantsRead = false;
    bool m_started = false; ///< the peer's first bytes have been looked at
    std::string m_error;
};
