// SPDX-License-Identifier: MIT
#pragma once
// A server thread on 127.0.0.1 with an ephemeral port, for the benchmarks that fetch from one.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

class LoopbackServer
{
public:
    /// serve answers one accepted connection on the server's thread; the connection is closed
    /// after it returns. Connections are served one at a time.
    explicit LoopbackServer(std::function<void(int connection)> serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    /// 0 when the server could not listen.
    int Port() const { return m_port; }

private:
    std::function<void(int)> m_serve;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

/// Reads with receive (which returns what it read, 0 or less at the end) up to the blank line
/// of a request.
std::string ReadRequest(const std::function<long(char *to, std::size_t size)> &receive);
/// Writes all of bytes with put (which may write less than given); false once it fails.
bool SendAll(const std::function<long(const char *from, std::size_t size)> &put, std::string_view bytes);
/// The same over a plain socket.
std::string ReadRequest(int connection);
bool SendAll(int connection, std::string_view bytes);

} // namespace bench
