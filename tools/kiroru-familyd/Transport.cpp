// SPDX-License-Identifier: MIT
#include "tools/kiroru-familyd/Transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// EINTR counts as "nothing now" too, so an interrupted call is not retried here: Read and Write
// return kWait and the caller's next turn repeats it.
bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

void Transport::FreeSsl::operator()(ssl_st *ssl) const
{
    // SSL_free sends no close_notify, and a session attached with SSL_set_fd leaves the descriptor
    // open.
    SSL_free(ssl);
}

Transport::Transport(int fd, ssl_ctx_st *context) : m_fd(fd)
{
    // Without a context m_ssl stays null, and that null is what Read, Write and the queries test
    // to take the plain path.
    if (!context)
        return;
    m_ssl.reset(SSL_new(context));
    if (!m_ssl || SSL_set_fd(m_ssl.get(), fd) != 1) {
        m_ssl.reset();
        throw std::bad_alloc();
    }
    // Nothing calls SSL_accept: in accept state the first SSL_read or SSL_write runs the server's
    // handshake.
    SSL_set_accept_state(m_ssl.get());
}

Transport::~Transport() = default;
// A move copies m_fd but empties m_ssl, so a moved-from TLS transport would look like a plain one
// on the same socket; it must not be read or written again.
Transport::Transport(Transport &&) noexcept = default;
Transport &Transport::operator=(Transport &&) noexcept = default;

Transport::Result Transport::Read(char *into, std::size_t size)
{
    // size must be above zero: recv returns 0 for an empty buffer as well, which would be taken
    // for the peer's close.
    if (!m_ssl) {
        const ssize_t got = recv(m_fd, into, size, 0);
        if (got > 0)
            return {Status::kDone, static_cast<std::size_t>(got)};
        if (got < 0 && WouldBlock(errno))
            return {Status::kWait};
        if (got < 0) {
            m_error = std::strerror(errno);
            return {Status::kFailed};
        }
        return {Status::kEnded};
    }
    if (!m_started) {
        if (const auto opening = Opening())
            return *opening;
    }
    m_readWantsWrite = false;
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // would be blamed on this one.
    ERR_clear_error();
    // SSL_read takes an int, so a larger buffer is filled only in part; callers go by the returned
    // byte count.
    const int got = SSL_read(m_ssl.get(), into, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    if (got > 0)
        return {Status::kDone, static_cast<std::size_t>(got)};
    return Failed(got, true);
}

Transport::Result Transport::Write(const char *from, std::size_t size)
{
    if (!m_ssl) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        const ssize_t sent = send(m_fd, from, size, MSG_NOSIGNAL);
        if (sent >= 0)
            return {Status::kDone, static_cast<std::size_t>(sent)};
        if (WouldBlock(errno))
            return {Status::kWait};
        m_error = std::strerror(errno);
        return {Status::kFailed};
    }
    if (!m_started) {
        if (const auto opening = Opening()) {
            // The first byte can only be waited for by reading. Without the flag Events would ask
            // for EPOLLOUT, which an idle socket reports at once, and the loop would spin.
            m_writeWantsRead = opening->status == Status::kWait;
            return *opening;
        }
    }
    m_writeWantsRead = false;
    ERR_clear_error();
    // After kWait, OpenSSL expects the same data to be offered again, so the caller must keep its
    // unsent bytes in place at the front.
    const int sent = SSL_write(m_ssl.get(), from, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    if (sent > 0)
        return {Status::kDone, static_cast<std::size_t>(sent)};
    return Failed(sent, false);
}

std::optional<Transport::Result> Transport::Opening()
{
    // A client that speaks the plain wire format to this port is named as such, not by
    // the record-layer error its bytes would cause.
    char first = 0;
    // MSG_PEEK leaves the byte in the socket; SSL_read needs it as the start of the handshake.
    const ssize_t got = recv(m_fd, &first, 1, MSG_PEEK);
    if (got < 0 && WouldBlock(errno))
        return Result{Status::kWait};
    if (got <= 0)
        return Result{Status::kEnded};
    m_started = true;
    if (first == kTlsHandshakeRecord)
        return std::nullopt;
    m_error = "it does not speak TLS (plain frames to the TLS port?)";
    return Result{Status::kFailed};
}

// Turns the result of an SSL call into a Status. It must follow that call directly, because it
// depends on errno and the thread's error queue as the call left them.
Transport::Result Transport::Failed(int result, bool reading)
{
    const bool handshaking = Handshaking();
    switch (SSL_get_error(m_ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
        // Only the crossed case is recorded: a read that wants to read is what Events asks for by
        // default.
        if (!reading)
            m_writeWantsRead = true;
        return {Status::kWait};
    case SSL_ERROR_WANT_WRITE:
        if (reading)
            m_readWantsWrite = true;
        return {Status::kWait};
    case SSL_ERROR_ZERO_RETURN:
        if (!handshaking)
            return {Status::kEnded};
        m_error = "its TLS handshake was cut off";
        return {Status::kFailed};
    case SSL_ERROR_SYSCALL:
        // A peer that vanishes without close_notify counts as a normal end once the handshake is
        // over. A reset after it gives kEnded, the same reset during it gives kFailed.
        if (errno == 0 || errno == ECONNRESET || errno == EPIPE) {
            if (!handshaking)
                return {Status::kEnded};
            m_error = "its TLS handshake was cut off";
        } else {
            m_error = std::strerror(errno);
        }
        return {Status::kFailed};
    default: {
        const unsigned long error = ERR_peek_last_error();
        const char *reason = ERR_reason_error_string(error);
        m_error = std::string(handshaking ? "TLS handshake failed: " : "TLS: ") +
                  (reason ? reason : "unknown error");
        return {Status::kFailed};
    }
    }
}

bool Transport::Buffered() const
{
    // SSL_has_pending also counts bytes not yet decrypted, so a Read after true may still return
    // kWait.
    return m_ssl && SSL_has_pending(m_ssl.get()) == 1;
}

std::uint32_t Transport::Events(bool reading, bool writing) const
{
    // With reading and writing both asked and m_writeWantsRead set, the result is EPOLLRDHUP |
    // EPOLLIN, without EPOLLOUT.
    std::uint32_t events = reading ? EPOLLRDHUP : 0u;
    if (reading)
        events |= m_readWantsWrite ? EPOLLOUT : EPOLLIN;
    if (writing)
        events |= m_writeWantsRead ? EPOLLIN : EPOLLOUT;
    return events;
}

bool Transport::CanRead(std::uint32_t events) const
{
    // Hang-ups and errors count as readable so that Read gets called and collects the end or the
    // error.
    return m_readWantsWrite ? (events & EPOLLOUT) != 0
                            : (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

bool Transport::CanWrite(std::uint32_t events) const
{
    return (events & (m_writeWantsRead ? EPOLLIN : EPOLLOUT)) != 0;
}

bool Transport::Unread() const
{
    int waiting = 0;
    // FIONREAD counts what the kernel holds, not what the session has already taken in; a failed
    // ioctl counts as nothing waiting.
    return ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool Transport::Handshaking() const
{
    return m_ssl && SSL_is_init_finished(m_ssl.get()) != 1;
}
