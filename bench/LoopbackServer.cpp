// SPDX-License-Identifier: MIT
#include "bench/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// Runs a small loopback server on its own thread and offers helpers that read a request and write
// a reply. The constructor binds and listens, then starts a thread that accepts a connection,
// hands it to the callback and closes it. The destructor ends that loop and joins the thread. The
// helpers hold their loops once, over a callable, and the socket versions pass recv or send into
// them.
LoopbackServer::LoopbackServer(std::function<void(int connection)> serve) : m_serve(std::move(serve))
{
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname fetches the choice. On
    // failure m_port stays 0 and no thread starts.
    if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(m_listener, 8) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        for (;;) {
            const int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            m_serve(connection);
            close(connection);
        }
    });
}

LoopbackServer::~LoopbackServer()
{
    // On Linux, shutdown wakes a blocked accept with an error, which ends the thread's loop; the
    // join then waits for any callback still running.
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    if (m_thread.joinable())
        m_thread.join();
}

std::string ReadRequest(const std::function<long(char *to, std::size_t size)> &receive)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const long got = receive(buffer, sizeof buffer);
        if (got <= 0)
            break;
        // Bytes that arrive together with the blank line are kept, so the result may run past it.
        request.append(buffer, static_cast<std::size_t>(got));
    }
    return request;
}

bool SendAll(const std::function<long(const char *from, std::size_t size)> &put, std::string_view bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const long wrote = put(bytes.data() + sent, bytes.size() - sent);
        if (wrote <= 0)
            return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string ReadRequest(int connection)
{
    return ReadRequest([connection](char *to, std::size_t size) { return recv(connection, to, size, 0); });
}

bool SendAll(int connection, std::string_view bytes)
{
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
    // end the process.
    return SendAll([connection](const char *from, std::size_t size) { return send(connection, from, size, MSG_NOSIGNAL); },
                   bytes);
}

} // namespace bench
