// SPDX-License-Identifier: MIT
// A 16 MiB page fetched by THTTPReader from a loopback server, against curl fetching the
// same URL from the same server in the same run: once with Content-Length, once chunked
// (which the reader reads in line mode), and once over TLS, with a certificate of a CA made
// for the run that both clients trust through their own trust setting.
#include "bench/LoopbackServer.h"
#include "bench/Pages.h"
#include "bench/QtApplication.h"
#include "bench/TestCa.h"
#include "bench/Summary.h"
#include "platform/MessageBox.h"
#include "web/CUnit_Sckt.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <openssl/ssl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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
    /// tls: a context with the server's certificate, or null for plain HTTP.
    PageServer(const std::string &page, SSL_CTX *tls)
        : m_tls(tls),
          m_length("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                   std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page),
          m_chunked("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n" + Chunked(page)),
          m_server([this](int connection) { Serve(connection); })
    {
    }

    int Port() const { return m_server.Port(); }

private:
    void Serve(int connection)
    {
        SSL *ssl = nullptr;
        if (m_tls) {
            ssl = SSL_new(m_tls);
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        const std::string request =
            ssl ? bench::ReadRequest([ssl](char *to, std::size_t size) -> long {
                      return SSL_read(ssl, to, static_cast<int>(size));
                  })
                : bench::ReadRequest(connection);
        const std::string &response = request.find("GET /chunked ") == 0 ? m_chunked
                                      : request.find("GET /empty ") == 0   ? m_empty
                                                                           : m_length;
        if (!ssl) {
            bench::SendAll(connection, response);
            return;
        }
        bench::SendAll([ssl](const char *from, std::size_t size) -> long {
            return SSL_write(ssl, from, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        }, response);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    SSL_CTX *m_tls;
    std::string m_length;
    std::string m_chunked;
    const std::string m_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    /// Last: its thread uses the responses above.
    bench::LoopbackServer m_server;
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
        : page(std::move(bytes)), lineModeSize(LineModeSize(page)), server(page, nullptr),
          tlsServer(page, ca.context)
    {
        // What the trust store holds for our fetch: the test CA alone.
        setenv("SSL_CERT_FILE", ca.Bundle().c_str(), 1);
    }

    std::string page;
    std::size_t lineModeSize;
    PageServer server;
    bench::TestCa ca;
    PageServer tlsServer;
};

/// The page and its server, made on first use; null, with the state's error set, without them.
Fixture *Shared(benchmark::State &state)
{
    bench::QtApplication();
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

void FetchKiroru(benchmark::State &state, const char *path, bool tls)
{
    Fixture *fixture = Shared(state);
    if (!fixture)
        return;
    if (tls && !fixture->ca.context) {
        state.SkipWithError("no test CA (is openssl there?)");
        return;
    }
    std::string failure;
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        failure = box.text;
        return MessageBox::Result::Ok;
    });
    THTTPReader reader;
    reader.SetPort(fixture->server.Port());
    reader.SetTlsPort(fixture->tlsServer.Port());
    QEventLoop loop;
    std::size_t received = 0;
    reader.OnHTTPRead = [&](THTTPReader &sender) {
        received = sender.Body().size();
        loop.quit();
    };
    const std::string url = std::string(tls ? "https://127.0.0.1" : "http://127.0.0.1") + path;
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

void FetchCurl(benchmark::State &state, const char *path, bool tls)
{
    Fixture *fixture = Shared(state);
    if (!fixture)
        return;
    const std::string url = (tls ? "https://127.0.0.1:" + std::to_string(fixture->tlsServer.Port())
                                 : "http://127.0.0.1:" + std::to_string(fixture->server.Port())) +
                            path;
    std::string curl = "curl", silent = "-s", output = "-o", devNull = "/dev/null", target = url;
    std::string cacert = "--cacert", bundle = fixture->ca.Bundle();
    char *plainArgv[] = {curl.data(), silent.data(), output.data(), devNull.data(), target.data(), nullptr};
    char *tlsArgv[] = {curl.data(), silent.data(), cacert.data(), bundle.data(), output.data(),
                       devNull.data(), target.data(), nullptr};
    char **argv = tls ? tlsArgv : plainArgv;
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

BENCHMARK_CAPTURE(FetchKiroru, length, "/length", false)->Name("http16M/kiroru/length")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, length, "/length", false)->Name("http16M/curl/length")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchKiroru, chunked, "/chunked", false)->Name("http16M/kiroru/lines")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, chunked, "/chunked", false)->Name("http16M/curl/chunked")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, empty, "/empty", false)->Name("http0/curl/empty")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchKiroru, tls, "/length", true)->Name("https16M/kiroru/length")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchCurl, tls, "/length", true)->Name("https16M/curl/length")->UseRealTime()->Unit(benchmark::kMillisecond);

const bool compared = bench::ComparePeer("http16M/kiroru/length/real_time", "http16M/curl/length/real_time") &&
                      bench::ComparePeer("http16M/kiroru/lines/real_time", "http16M/curl/chunked/real_time") &&
                      bench::ComparePeer("https16M/kiroru/length/real_time", "https16M/curl/length/real_time");

} // namespace
