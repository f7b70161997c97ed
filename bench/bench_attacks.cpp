// SPDX-License-Identifier: MIT
// The mascot against a hostile family server and talk peer on loopback: each attack runs
// against a mascot of its own, the program's forms as it builds them in a child process
// (this program run with --mascot-attack), and its peak resident memory is read against
// that of a mascot that was only connected and greeted, measured in the same run. Also
// shown: the longest the event loop stood still during the attack, how soon a click on the
// icon was answered after it, and how long the talk log page took to open.
//
// The child connects to the family server its setting.ini names and takes whatever comes.
// When the server says it is done (a "#MESSAGE#" of "bench-done") or the connection ends,
// it answers a click, opens the log page when asked to, and prints one line of figures:
//   peak_kib=N stall_ms=N click_ms=N log_ms=N boxes=N most_open=N sent=N
// peak_kib is its peak resident memory (VmHWM); stall_ms the worst lateness of a 5 ms timer.
#include "bench/Attacks.h"
#include "bench/LoopbackServer.h"
#include "bench/ProcStatus.h"
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Balloons.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "talk/TalkSeal.h"
#include "talk/untTalk.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using bench::SendAll;

int Listen(std::uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

/// The next connection, or -1 when none comes within the time.
int Accept(int listener, int ms)
{
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, ms) != 1)
        return -1;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// Reads the family connection until what the mascot sent holds needle.
bool Await(int fd, std::string &received, std::string_view needle, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (received.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) != 1)
            return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

struct Figures
{
    std::map<std::string, double> values;
    std::string error;
};

/// What an attack does on the connections, once the mascot is connected and greeted.
struct Peer
{
    int family = -1;
    int talkListener = -1;
    std::string received;
};
using Attack = std::function<bool(Peer &peer)>;

/// The talk link the mascot makes when asked for a talk, or -1.
int AskForTalk(Peer &peer)
{
    const std::string record = "peer%%%hostile%%%7%%%0123456789abcdef0123456789abcdef%%%127.0.0.1";
    if (!SendAll(peer.family, FamilyFrame("#LETSTLK#", record)))
        return -1;
    return Accept(peer.talkListener, 5000);
}

/// Writes the lines on the talk link, closes it, and waits until the mascot has seen the end.
bool FloodTalk(Peer &peer, const std::vector<std::string> &lines)
{
    const int link = AskForTalk(peer);
    if (link < 0)
        return false;
    bool sent = true;
    for (const std::string &line : lines)
        sent = sent && SendAll(link, line);
    close(link);
    return sent && Await(peer.family, peer.received, FamilyFrame("#TLKFLAG#", "0"), 120000);
}

Figures RunMascot(const Attack &attack, bool openLog)
{
    Figures figures;
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/kiroru-bench-attack-XXXXXX";
    if (!mkdtemp(pattern)) {
        figures.error = "no temporary folder";
        return figures;
    }
    const fs::path dir = pattern;
    std::uint16_t familyPort = 0;
    std::uint16_t talkPort = 0;
    const int listener = Listen(familyPort);
    const int talkListener = Listen(talkPort);
    std::ofstream(dir / "Msg.txt", std::ios::binary) << "###Hello\r\nh\r\n###Tiko\r\nt\r\n###ByeBye\r\nb\r\n";
    std::ofstream(dir / "setting.ini", std::ios::binary)
        << "[tiko]\r\nDisplayName=bench\r\nComment=bench\r\nRate=3600000\r\nFamilyHost=127.0.0.1:" << familyPort
        << "\r\n";

    int out[2];
    if (listener < 0 || talkListener < 0 || pipe2(out, O_CLOEXEC) != 0) {
        figures.error = "no loopback sockets";
        return figures;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string dirText = dir.string();
    const std::string talkText = std::to_string(talkPort);
    std::vector<const char *> args = {"/proc/self/exe", "--mascot-attack", "--dir", dirText.c_str(), "--talk",
                                      talkText.c_str()};
    if (openLog)
        args.push_back("--log");
    args.push_back(nullptr);
    // No session bus: the balloons of a flood go to nobody's desktop.
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0)
            environment.emplace_back(*e);
    std::vector<char *> env;
    for (std::string &e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char **>(args.data()),
                                    env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    Peer peer;
    peer.talkListener = talkListener;
    if (spawned == 0)
        peer.family = Accept(listener, 10000);
    if (peer.family < 0) {
        figures.error = "the mascot did not connect";
    } else {
        // Greeted as by any server; the attack begins once the mascot has introduced itself.
        SendAll(peer.family, FamilyFrame("#VERSION#", "1"));
        if (!Await(peer.family, peer.received, "#SETHASH#", 10000))
            figures.error = "the mascot did not greet";
        else if (attack(peer))
            SendAll(peer.family, FamilyFrame("#MESSAGE#", "bench-done"));
    }
    // The mascot reports one line once it is done.
    std::string report;
    char buffer[512];
    pollfd wait{out[0], POLLIN, 0};
    while (poll(&wait, 1, 300000) == 1) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (spawned == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {peer.family, listener, talkListener})
        if (fd >= 0)
            close(fd);
    fs::remove_all(dir);

    std::istringstream words(report);
    std::string word;
    while (words >> word)
        if (const auto eq = word.find('='); eq != std::string::npos)
            figures.values[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    if (figures.error.empty() && !figures.values.contains("peak_kib"))
        figures.error = "the mascot reported nothing";
    return figures;
}

/// The peer: a mascot connected and greeted, with nothing else sent. Measured once a run.
const Figures &Idle()
{
    static const Figures idle = RunMascot([](Peer &) { return true; }, true);
    return idle;
}

void Run(benchmark::State &state, const Attack &attack, bool openLog)
{
    Figures figures;
    for (auto _ : state)
        figures = RunMascot(attack, openLog);
    if (!figures.error.empty()) {
        state.SkipWithError(figures.error.c_str());
        return;
    }
    const Figures &idle = Idle();
    const double peak = figures.values["peak_kib"] / 1024;
    state.counters["peak_MiB"] = peak;
    if (idle.error.empty())
        state.counters["peak_vs_idle"] = peak / (idle.values.at("peak_kib") / 1024);
    state.counters["stall_ms"] = figures.values["stall_ms"];
    state.counters["click_ms"] = figures.values["click_ms"];
    state.counters["boxes"] = figures.values["boxes"];
    state.counters["boxes_open_at_once"] = figures.values["most_open"];
    state.counters["balloons_out"] = figures.values["sent"];
    if (openLog) {
        state.counters["log_open_ms"] = figures.values["log_ms"];
        if (idle.error.empty() && idle.values.at("log_ms") > 0)
            state.counters["log_open_vs_idle"] = figures.values["log_ms"] / idle.values.at("log_ms");
    }
}

bool UnfinishedFrame(Peer &peer)
{
    // A frame that never ends, a gigabyte of it, or as much as the mascot takes.
    if (!SendAll(peer.family, std::string_view("\0#MESSAGE#", 10)))
        return false;
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i)
        if (!SendAll(peer.family, chunk))
            return false;
    return true;
}

bool Messages(Peer &peer)
{
    std::string burst;
    for (int i = 0; i < 100000; ++i)
        burst += FamilyFrame("#MESSAGE#", "message " + std::to_string(i));
    return SendAll(peer.family, burst);
}

bool GarbageVersions(Peer &peer)
{
    for (int i = 0; i < 10000; ++i)
        if (!SendAll(peer.family, FamilyFrame("#VERSION#", "garbage" + std::to_string(i))))
            return false;
    return true;
}

bool LongTalkLine(Peer &peer)
{
    return FloodTalk(peer, {std::string(16 << 20, 'a')});
}

bool TalkLineFlood(Peer &peer)
{
    // 24 MiB of lines of 4 KiB, written one after the other.
    return FloodTalk(peer, std::vector<std::string>(6144, std::string(4096, 'b')));
}

/// The bench as the asker of a sealed talk: its key through the family server, the link
/// the mascot dials, both openings exchanged. -1 when the talk does not stand.
int AskForSealedTalk(Peer &peer, TalkKeys &keys, std::unique_ptr<SealedLink> &sealed)
{
    const std::string ask = "peer%%%hostile%%%7%%%0123456789abcdef0123456789abcdef%%%127.0.0.1%%%" +
                            TalkHex(keys.PublicKey()) + "%%%" + TalkHex(std::string(32, 't'));
    if (!SendAll(peer.family, FamilyFrame("#ABILITY#", "talk-relay")) || !SendAll(peer.family, FamilyFrame("#TALKASK#", ask)))
        return -1;
    const std::string answer = std::string(1, kFrameStart) + "#TALKANS#7%%%";
    if (!Await(peer.family, peer.received, answer, 5000))
        return -1;
    const std::size_t at = peer.received.find(answer) + answer.size();
    const auto key = TalkUnhex(std::string_view(peer.received).substr(at, 2 * kTalkKeyBytes));
    if (!key || !keys.SetPeerKey(*key))
        return -1;
    const int link = Accept(peer.talkListener, 5000);
    if (link < 0)
        return -1;
    sealed = std::make_unique<SealedLink>(keys);
    std::vector<std::string> lines;
    char buffer[256];
    while (!sealed->Proved()) {
        pollfd wait{link, POLLIN, 0};
        const ssize_t got = poll(&wait, 1, 5000) == 1 ? recv(link, buffer, sizeof buffer, 0) : -1;
        if (got <= 0 || !sealed->Feed(std::string_view(buffer, static_cast<std::size_t>(got)), lines)) {
            close(link);
            return -1;
        }
    }
    if (!SendAll(link, sealed->Opening())) {
        close(link);
        return -1;
    }
    return link;
}

/// Lines of 4 KiB at about 10 MiB/s for the given time, each written on its own, so the
/// mascot takes them in many small reads: the flood of a peer that types without end,
/// in the plain talk or sealed.
bool TimedTalkFlood(Peer &peer, std::chrono::seconds length, bool sealedTalk)
{
    TalkKeys keys(TalkKeys::Side::Asker);
    std::unique_ptr<SealedLink> sealed;
    const int link = sealedTalk ? AskForSealedTalk(peer, keys, sealed) : AskForTalk(peer);
    if (link < 0)
        return false;
    const std::string plain(4096, 'c');
    const auto until = std::chrono::steady_clock::now() + length;
    bool sent = true;
    while (sent && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 25 && sent; ++i)
            sent = SendAll(link, sealed ? sealed->Seal(plain) : plain);
        usleep(10000);
    }
    close(link);
    return sent && Await(peer.family, peer.received, FamilyFrame("#TLKFLAG#", "0"), 120000);
}

} // namespace

namespace bench {

int MascotAttack(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int appArgc = 1;
    char name[] = "kiroru";
    char *appArgv[] = {name, nullptr};
    QApplication app(appArgc, appArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    int talkPort = 0;
    bool openLog = false;
    int lingerMs = 0; // stays on screen after the report, to be looked at

    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            Application::SetExeDir(argv[++i]);
        else if (std::strcmp(argv[i], "--talk") == 0 && i + 1 < argc)
            talkPort = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--log") == 0)
            openLog = true;
        else if (std::strcmp(argv[i], "--linger") == 0 && i + 1 < argc)
            lingerMs = std::atoi(argv[++i]);
    }
    Application::SetTitle(Sjis("TIKO!キロル"));
    // Nobody is there to close a box on this screen: each stays open for a while, as a
    // person reads it, with its loop running as a real box's does, and is counted.
    int boxes = 0;
    int open = 0;
    int mostOpen = 0;
    MessageBox::SetResponder([&](const MessageBox::Box &) {
        ++boxes;
        mostOpen = std::max(mostOpen, ++open);
        QEventLoop reading;
        QTimer::singleShot(300, &reading, &QEventLoop::quit);
        reading.exec();
        --open;
        return MessageBox::Result::Ok;
    });
    int sent = 0;
    bool done = false;
    QObject::connect(&Balloons::Instance(), &Balloons::sent, [&](const Balloon &) { ++sent; });
    QObject::connect(&Balloons::Instance(), &Balloons::shown, [&](const Balloon &balloon) {
        done = done || balloon.text == QLatin1String("bench-done");
    });

    TForm1 form;
    TfrmTalk talk(form);
    if (talkPort != 0)
        talk.csTalkClient.SetPort(talkPort);

    QElapsedTimer sinceTick;
    qint64 stallMs = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        stallMs = std::max(stallMs, sinceTick.restart() - 5);
    });

    const auto finish = [&] {
        probe.stop();
        QElapsedTimer click;
        click.start();
        QMetaObject::invokeMethod(&form, [&, click] {
            form.TrayIconMouseDown(Qt::LeftButton);
            const qint64 clickMs = click.elapsed();
            qint64 logMs = -1;
            if (openLog) {
                QElapsedTimer shown;
                shown.start();
                talk.ShowTalkPage();
                talk.Button6Click();
                talk.repaint();
                QCoreApplication::processEvents();
                logMs = shown.elapsed();
            }
            std::printf("peak_kib=%ld stall_ms=%lld click_ms=%lld log_ms=%lld boxes=%d most_open=%d sent=%d\n",
                        bench::StatusKiB("self", "VmHWM"), static_cast<long long>(stallMs), static_cast<long long>(clickMs),
                        static_cast<long long>(logMs), boxes, mostOpen, sent);
            std::fflush(stdout);
            QTimer::singleShot(lingerMs, [] { QCoreApplication::exit(0); });
        }, Qt::QueuedConnection);
    };
    const TSocketNotifyEvent disconnected = form.csTiko.OnDisconnect;
    form.csTiko.OnDisconnect = [&](TCustomWinSocket &socket) {
        disconnected(socket);
        done = true;
    };
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (done && watch.isActive()) {
            watch.stop();
            finish();
        }
    });
    watch.start(10);
    sinceTick.start();
    probe.start(5);
    form.miFam0->Click();
    return QApplication::exec();
}

} // namespace bench

BENCHMARK_CAPTURE(Run, idle, [](Peer &) { return true; }, true)
    ->Name("attack/none-connected-peer")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, unfinished, UnfinishedFrame, false)
    ->Name("attack/unfinished-frame-1GiB")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, messages, Messages, false)
    ->Name("attack/messages-100000")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, versions, GarbageVersions, false)
    ->Name("attack/garbage-versions-10000")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, longline, LongTalkLine, true)
    ->Name("attack/talk-line-16MiB")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, flood, TalkLineFlood, true)
    ->Name("attack/talk-lines-24MiB")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, flood4s, [](Peer &peer) { return TimedTalkFlood(peer, std::chrono::seconds(4), false); }, true)
    ->Name("attack/talk-flood-4s")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, flood60s, [](Peer &peer) { return TimedTalkFlood(peer, std::chrono::seconds(60), false); }, true)
    ->Name("attack/talk-flood-60s")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, sealed4s, [](Peer &peer) { return TimedTalkFlood(peer, std::chrono::seconds(4), true); }, true)
    ->Name("attack/sealed-talk-flood-4s")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, sealed60s, [](Peer &peer) { return TimedTalkFlood(peer, std::chrono::seconds(60), true); }, true)
    ->Name("attack/sealed-talk-flood-60s")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
