// SPDX-License-Identifier: MIT
// Peak resident memory of kiroru-script and of the mascot (its main form, in a child of this
// program) while a hostile server sends a page that never ends: an endless header, an endless
// chunked-looking body, a huge Content-Length at full speed, a 200 MiB chunked page; and, for scale,
// a 24 MiB UTF-8 page within the bounds that is converted and run. The peak is the child's
// high-water mark of resident memory (VmHWM), read every 2 ms while it runs (wait4's figure
// would count this program's memory, shared with the child until it runs its own); the
// target is under 128 MiB.
#include "bench/PageMemory.h"

#include "bench/LoopbackServer.h"
#include "bench/ProcStatus.h"

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/Balloons.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

extern char **environ;

namespace {

/// Writes head, then piece again and again until the client closes or limit bytes went out.
void Flood(int connection, const std::string &head, const std::string &piece, std::size_t limit)
{
    if (!bench::SendAll(connection, head))
        return;
    std::string block;
    while (block.size() < (256 << 10))
        block += piece;
    for (std::size_t sent = 0; sent < limit && bench::SendAll(connection, block); sent += block.size()) {
    }
}

/// A chunk of 64 KiB of the line, as a server sends a page in chunked encoding.
std::string Chunk(const std::string &line)
{
    std::string data;
    while (data.size() + line.size() <= (64 << 10))
        data += line;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

/// A UTF-8 page of Japanese text with Content-Length, the word to cut at its end.
std::string Utf8Page(std::size_t size)
{
    const std::string row = "<p>今日は東京で雪が降りました。明日は晴れるでしょう。</p>\r\n";
    std::string body = "<html><head><meta charset=\"utf-8\"></head><body>\r\n";
    while (body.size() + row.size() < size)
        body += row;
    body += "<b>おわり</b></body></html>\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// One attack per connection, chosen by the request's path.
void Attack(int connection)
{
    const std::string request = bench::ReadRequest(connection);
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    constexpr std::size_t endless = std::size_t(1) << 40;
    if (path == "/endless-header")
        Flood(connection, "HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(1000, 'p') + "\r\n", endless);
    else if (path == "/endless-body")
        Flood(connection, "HTTP/1.1 200 OK\r\n\r\n", "ff\r\n" + std::string(0xff, 'b') + "\r\n", endless);
    else if (path == "/huge-length")
        Flood(connection, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", std::string(4096, 'h'), endless);
    else if (path == "/page-200M")
        Flood(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n",
              Chunk("<tr><td>" + std::string(1012, 'c') + "</td></tr>\r\n"), std::size_t(200) << 20);
    else if (path == "/utf8-24M")
        bench::SendAll(connection, Utf8Page(24 << 20));
}

bench::LoopbackServer &Server()
{
    static bench::LoopbackServer server(Attack);
    return server;
}

/// Runs argv as a child with standard output and error in a file; its peak resident memory
/// in MiB and what it wrote.
bool RunChild(std::vector<std::string> argv, double &peakMiB, std::string &err)
{
    char errFile[] = "/tmp/kiroru-bench-err-XXXXXX";
    const int errFd = mkstemp(errFile);
    if (errFd < 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDOUT_FILENO);
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(errFd);
    // posix_spawn returns once the child runs its own program, so every sample is its own.
    int status = 0;
    long peak = 0;
    bool waited = false;
    while (spawned) {
        peak = std::max(peak, bench::StatusKiB(std::to_string(pid), "VmHWM"));
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done != 0) {
            waited = done == pid;
            break;
        }
        usleep(2000);
    }
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), {});
    unlink(errFile);
    peakMiB = static_cast<double>(peak) / 1024.0;
    return waited && WIFEXITED(status);
}

/// expected must occur in the child's standard error, or the run did not do what it measures.
void Measure(benchmark::State &state, bool mascot, const char *path, const char *expected)
{
    if (Server().Port() == 0) {
        state.SkipWithError("no loopback server");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(Server().Port()) + path;
    double peak = 0;
    std::string err;
    for (auto _ : state) {
        bool ran;
        if (mascot) {
            ran = RunChild({"/proc/self/exe", "--mascot-fetch", url}, peak, err);
        } else {
            char scriptFile[] = "/tmp/kiroru-bench-script-XXXXXX";
            const int fd = mkstemp(scriptFile);
            const std::string script = "@address=" + url + "\r\ndelstr$0:'<b>'\r\ncutstr$0:'</b>'\r\nballoontips$0\r\n";
            ran = fd >= 0 && write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
            if (fd >= 0)
                close(fd);
            ran = ran && RunChild({KIRORU_SCRIPT, "--timeout", "120", scriptFile}, peak, err);
            unlink(scriptFile);
        }
        if (!ran || err.find(expected) == std::string::npos) {
            state.SkipWithError(("unexpected outcome: " + err.substr(0, 200)).c_str());
            return;
        }
    }
    state.counters["peak_MiB"] = peak;
}

void Register(const char *name, const char *path, const char *expected)
{
    for (const bool mascot : {false, true}) {
        benchmark::RegisterBenchmark((std::string("pagememory/") + (mascot ? "mascot/" : "kiroru-script/") + name).c_str(),
                                     [=](benchmark::State &state) { Measure(state, mascot, path, expected); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = [] {
    Register("endless-header", "/endless-header", "ページが大きすぎます");
    Register("endless-body", "/endless-body", "ページが大きすぎます");
    Register("huge-content-length", "/huge-length", "ページが大きすぎます");
    Register("page-200M", "/page-200M", "ページが大きすぎます");
    Register("utf8-page-24M", "/utf8-24M", "おわり");
    return true;
}();

} // namespace

namespace bench {

int MascotFetch(const char *url)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "kiroru";
    char *argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("Scripts");
    const auto writeFile = [&](const QString &file, const std::string &bytes) {
        QFile out(dir.filePath(file));
        return out.open(QIODevice::WriteOnly) && out.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
                                                     static_cast<qint64>(bytes.size());
    };
    if (!writeFile("Msg.txt", "###Hello\r\nh\r\n###Tiko\r\nt\r\n###ByeBye\r\nb\r\n") ||
        !writeFile("setting.ini", "") ||
        !writeFile("Scripts/a.tks", "@address=" + std::string(url) + "\r\ndelstr$0:'<b>'\r\ncutstr$0:'</b>'\r\nballoontips$0\r\n"))
        return 1;
    Application::SetExeDir(dir.path().toStdString());
    std::string shown;
    MessageBox::SetResponder([&shown](const MessageBox::Box &box) {
        shown = box.text;
        QCoreApplication::exit(0);
        return MessageBox::Result::Ok;
    });
    TForm1 form(1);
    form.ArmTimer(false);
    QObject::connect(&Balloons::Instance(), &Balloons::shown, [&shown](const Balloon &balloon) {
        shown = FromQString(balloon.text);
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, [&form] { form.miScriptMenu->Items(0).Click(); });
    QTimer::singleShot(60000, [] { QCoreApplication::exit(2); });
    const int result = QApplication::exec();
    std::fprintf(stderr, "%s\n", Utf8(shown).c_str());
    return result;
}

} // namespace bench
