// A 16 MiB page fetched by THTTPReader from a loopback server, against curl fetching the
// same URL from the same server in the same run: once with Content-Length, once chunked
// (which the reader reads in line mode).
#include "bench/Pages.h"
#include "bench/Summary.h"
#include "platform/MessageBox.h"
#include "web/CUnit_Sckt.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

extern char **environ;

namespace {

std::string Chunked(const std::string &body)
{
    static constexpr std::size_t kChunk = 64 << 10;
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::size_t length = std::min(kChunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", length);
        out.append(size).append(body, at, length).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

/// A web server on its own thread: "/length" and "/chunked" serve the page, "/empty" nothing
/// (what curl costs without a body: mostly its start); one connection
/// at a time, closed after the response, as a server answering "Connection: Close" does.
class PageServer
{
public:
    explicit PageServer(const std::string &page)
        : m_length("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                   std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page),
          m_chunked("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n" + Chunked(page))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }

    ~PageServer()
    {
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        if (m_thread.joinable())
            m_thread.join();
    }

    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    int Port() const { return m_port; }

private:
    void Serve()
    {
        for (;;) {
            const int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string &response = request.find("GET /chunked ") == 0 ? m_chunked
                                          : request.find("GET /empty ") == 0   ? m_empty
                                                                               : m_length;
            for (std::size_t sent = 0; sent < response.size();) {
                const ssize_t put = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            close(connection);
        }
    }

    std::string m_length;
    std::string m_chunked;
    const std::string m_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

/// The body line mode makes of the chunked page: a line break where a chunk boundary fell
/// inside a line.
std::size_t LineModeSize(const std::string &page)
{
    HttpResponse response;
    response.Start();
    response.Feed("HTTP/1.1 200 OK\r\n\r\n" + Chunked(page));
    return response.Body().size();
}

struct Fixture
{
    explicit Fixture(std::string bytes)
        : page(std::move(bytes)), lineModeSize(LineModeSize(page)), server(page)
    {
    }

    std::string page;
    std::size_t lineModeSize;
    PageServer server;
};

/// The page and its server, made on first use; null, with the state's error set, without them.
Fixture *Shared(benchmark::State &state)
{
    static int argc = 1;
    static char name[] = "kiroru-bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static std::unique_ptr<Fixture> fixture;
    if (!fixture) {
        std::optional<std::string> page = bench::LoadPage(state, "page-16M.euc.html");
        if (!page)
            return nullptr;
        fixture = std::make_unique<Fixture>(std::move(*page));
    }
    if (fixture->server.Port() == 0) {
        state.SkipWithError("no loopback server");
        return nullptr;
    }
    return fixture.get();
}

void FetchKiroru(benchmark::State &state, const char *path)
{
    Fixture *fixture = Shared(state);
    if (!fixture)
        return;
    std::string failure;
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        failure = box.text;
        return MessageBox::Result::Ok;
    });
    THTTPReader reader;
    reader.SetPort(fixture->server.Port());
    QEventLoop loop;
    std::size_t received = 0;
    reader.OnHTTPRead = [&](THTTPReader &sender) {
        received = sender.Body().size();
        loop.quit();
    };
    const std::string url = std::string("http://127.0.0.1") + path;
    for (auto _ : state) {
        received = 0;
        reader.Fetch(url);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        const std::size_t expected = path == std::string("/chunked") ? fixture->lineModeSize : fixture->page.size();
        if (received != expected || !failure.empty()) {
            state.SkipWithError(failure.empty() ? "body incomplete" : failure.c_str());
            break;
        }
    }
    MessageBox::SetResponder(nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture->page.size()));
}

void FetchCurl(benchmark::State &state, const char *path)
{
    Fixture *fixture = Shared(state);
    if (!fixture)
        return;
    const std::string url = "http://127.0.0.1:" + std::to_string(fixture->server.Port()) + path;
    std::string curl = "curl", silent = "-s", output = "-o", devNull = "/dev/null", target = url;
    char *argv[] = {curl.data(), silent.data(), output.data(), devNull.data(), target.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    if (path != std::string("/empty"))
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture->page.size()));
}

BENCHMARK_CAPTURE(FetchKiroru, length, "/length")->Name("http16M/kiroru/length")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, length, "/length")->Name("http16M/curl/length")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchKiroru, chunked, "/chunked")->Name("http16M/kiroru/lines")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, chunked, "/chunked")->Name("http16M/curl/chunked")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, empty, "/empty")->Name("http0/curl/empty")->UseRealTime()->Unit(benchmark::kMillisecond);

const bool compared = bench::ComparePeer("http16M/kiroru/length/real_time", "http16M/curl/length/real_time") &&
                      bench::ComparePeer("http16M/kiroru/lines/real_time", "http16M/curl/chunked/real_time");

} // namespace
