// SPDX-License-Identifier: MIT
// kiroru-familyd: the family relay server.
#include "tools/kiroru-familyd/FamilyServer.h"
#include "tools/kiroru-familyd/MemberHosts.h"

#include "platform/Text.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

int NumberOption(const QCommandLineParser &parser, const QString &name, int low, int high, bool &ok)
{
    const int value = parser.value(name).toInt(&ok);
    ok = ok && value >= low && value <= high;
    if (!ok)
        std::fprintf(stderr, "kiroru-familyd: --%s must be a number from %d to %d\n", qPrintable(name), low, high);
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGTERM and SIGINT arrive through a descriptor the server's loop watches, so the
    // server ends between two turns. Blocked before any thread starts, so none gets them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kiroru-familyd");
    QCoreApplication::setApplicationVersion(KIRORU_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription("The family relay server: members connect to it, hear each other's "
                                     "comments and are put in touch for talks.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"listen", "Address to listen on (0.0.0.0: every IPv4 address of this machine).", "ADDR",
         "127.0.0.1"},
        {"port", "Port to listen on; 0 picks a free one.", "N", "4194"},
        {"motd", "Message sent to every member that connects.", "TEXT"},
        {"max-members", "Members connected at once; more are turned away.", "N", "1000"},
        {"per-address", "Connections at once from one IPv4 address or IPv6 /64 (default: no limit).", "N"},
        {"max-talks",
         "Talks joined through the relay at once; 0 joins none (default: half of --max-members).", "N"},
        {"talk-rate", "KiB a second each direction of a talk joined through the relay carries.", "N", "32"},
    });
    parser.process(app);

    bool ok = true;
    FamilyServerOptions options;
    options.listen = parser.value("listen").toStdString();
    options.port = NumberOption(parser, "port", 0, 65535, ok);
    if (!ok)
        return 1;
    options.maxMembers = NumberOption(parser, "max-members", 1, 1000000, ok);
    if (!ok)
        return 1;
    if (parser.isSet("per-address")) {
        options.perAddress = NumberOption(parser, "per-address", 1, 1000000, ok);
        if (!ok)
            return 1;
    }
    if (parser.isSet("max-talks")) {
        options.maxTalks = NumberOption(parser, "max-talks", 0, 1000000, ok);
        if (!ok)
            return 1;
    }
    options.talkRate = 1024.0 * NumberOption(parser, "talk-rate", 1, 1048576, ok);
    if (!ok)
        return 1;
    options.motd = FromQString(parser.value("motd"));
    // For tests, which cannot wait ten seconds for a silent connection to be let go.
    if (const char *ms = std::getenv("KIRORU_FAMILYD_INTRODUCTION_MS"); ms && std::atoi(ms) > 0)
        options.introduction = std::chrono::milliseconds(std::atoi(ms));

    FamilyServer server(options);
    try {
        server.Start();
    } catch (const std::runtime_error &error) {
        Log("cannot listen on " + options.listen + " port " + std::to_string(options.port) + ": " + error.what());
        return 1;
    }
    const std::string members =
        MemberHosts(options.listen, server.Port(), MachineAddresses(options.listen.find(':') != std::string::npos));
    Log("listening on " + options.listen + ":" + std::to_string(server.Port()) + (members.empty() ? "" : "; " + members));

    const int signalDescriptor = signalfd(-1, &endSignals, SFD_CLOEXEC);
    server.Run(signalDescriptor);
    signalfd_siginfo info{};
    if (read(signalDescriptor, &info, sizeof info) == sizeof info)
        Log(std::string("stopping on ") + (info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT"));
    server.Stop();
    close(signalDescriptor);
    return 0;
}
