// SPDX-License-Identifier: MIT
// kiroru-familyd: the family relay server.
#include "tools/kiroru-familyd/FamilyServer.h"
#include "tools/kiroru-familyd/MemberHosts.h"

#include "web/Utf8ToCp932.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Parses one option and prints the complaint itself, so callers only return 1. ok is overwritten
// by every call, so it must be checked before the next one, or a later good value would hide a bad
// one. An option with neither a value nor a default is an empty string and fails.
int NumberOption(const QCommandLineParser &parser, const QString &name, int low, int high, bool &ok)
{
    const int value = parser.value(name).toInt(&ok);
    // toInt yields 0 for text that is no number, so its own ok has to be kept alongside the range
    // test.
    ok = ok && value >= low && value <= high;
    if (!ok)
        std::fprintf(stderr, "kiroru-familyd: --%s must be a number from %d to %d\n", qPrintable(name), low, high);
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGTERM, SIGINT and SIGHUP arrive through a descriptor the server's loop watches, so
    // the server ends, or reads its certificate again, between two turns. Blocked before
    // any thread starts, so none gets them.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    // signalfd delivers only signals that are blocked; unblocked, their default action would end
    // the process before the descriptor is read. Threads started later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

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
        {"port", "Port to listen on in plain, as --plain-port; 0 picks a free one.", "N", "4194"},
        {"plain-port", "Port to listen on in plain; 0 turns plain off (then only TLS is served).", "N"},
        {"tls-cert", "Certificate to serve TLS with (PEM, with the chain behind it).", "FILE"},
        {"tls-key", "Private key of the certificate (PEM, unencrypted).", "FILE"},
        {"tls-port", "Port to serve TLS on, with --tls-cert and --tls-key; 0 picks a free one.", "N", "4195"},
        {"motd", "Message sent to every member that connects.", "TEXT"},
        {"max-members", "Members connected at once; more are turned away.", "N", "1000"},
        {"per-address", "Connections at once from one IPv4 address or IPv6 /64 (default: no limit).", "N"},
        {"max-talks",
         "Talks joined through the relay at once; 0 joins none (default: half of --max-members).", "N"},
        {"talk-rate", "KiB a second each direction of a talk joined through the relay carries.", "N", "32"},
    });
    // process() handles --help, --version and unknown options itself and ends the program there,
    // so what follows sees a well-formed command line.
    parser.process(app);

    bool ok = true;
    FamilyServerOptions options;
    options.listen = parser.value("listen").toStdString();
    const auto refuse = [](const char *sentence) {
        std::fprintf(stderr, "kiroru-familyd: %s\n", sentence);
        return 1;
    };
    // isSet is false for an option that merely has a default, so the default of --port does not
    // clash with --plain-port.
    if (parser.isSet("port") && parser.isSet("plain-port"))
        return refuse("--port and --plain-port name the same port: give one of them");
    if (parser.isSet("plain-port")) {
        options.port = NumberOption(parser, "plain-port", 0, 65535, ok);
        // Zero differs between the two options: --plain-port 0 turns the plain listener off, while
        // --port 0 leaves options.plain alone and asks for a free port.
        options.plain = options.port != 0;
    } else {
        options.port = NumberOption(parser, "port", 0, 65535, ok);
    }
    if (!ok)
        return 1;
    options.tlsCertificate = parser.value("tls-cert").toStdString();
    options.tlsKey = parser.value("tls-key").toStdString();
    // An option that was not given reads as an empty string, so this is true when exactly one of
    // the two files is named.
    if (options.tlsCertificate.empty() != options.tlsKey.empty())
        return refuse("TLS needs both --tls-cert and --tls-key");
    const bool tls = !options.tlsCertificate.empty();
    if (parser.isSet("tls-port") && !tls)
        return refuse("--tls-port needs --tls-cert and --tls-key");
    if (!options.plain && !tls)
        return refuse("--plain-port 0 leaves nothing to listen on without --tls-cert and --tls-key");
    // Parsed without TLS too; the default 4195 then passes and is not used for listening.
    options.tlsPort = NumberOption(parser, "tls-port", 0, 65535, ok);
    if (!ok)
        return 1;
    options.maxMembers = NumberOption(parser, "max-members", 1, 1000000, ok);
    if (!ok)
        return 1;
    // Asked only when given, because the option has no default to parse. Otherwise
    // options.perAddress keeps its initial value.
    if (parser.isSet("per-address")) {
        options.perAddress = NumberOption(parser, "per-address", 1, 1000000, ok);
        if (!ok)
            return 1;
    }
    // Unlike --per-address, 0 is accepted here: it means that no talk is joined through the relay.
    if (parser.isSet("max-talks")) {
        options.maxTalks = NumberOption(parser, "max-talks", 0, 1000000, ok);
        if (!ok)
            return 1;
    }
    // KiB become bytes: the default 32 gives 32768 bytes a second for each direction.
    options.talkRate = 1024.0 * NumberOption(parser, "talk-rate", 1, 1048576, ok);
    if (!ok)
        return 1;
    options.motd = Utf8ToCp932(parser.value("motd").toStdString());
    // For tests, which cannot wait ten seconds for a silent connection to be let go.
    if (const char *ms = std::getenv("KIRORU_FAMILYD_INTRODUCTION_MS"); ms && std::atoi(ms) > 0)
        options.introduction = std::chrono::milliseconds(std::atoi(ms));

    // The options must be complete here, since the server is built from them.
    FamilyServer server(options);
    if (tls) {
        // The certificate is read before Start, so an unusable file ends the program with status 1
        // before it listens.
        try {
            server.LoadCertificate();
        } catch (const std::runtime_error &error) {
            Log(std::string(error.what()) + "; not started");
            return 1;
        }
    }
    try {
        server.Start();
    } catch (const std::runtime_error &error) {
        Log("cannot listen on " + options.listen + " " + error.what());
        return 1;
    }
    const std::vector<std::string> machine = MachineAddresses(options.listen.find(':') != std::string::npos);
    if (options.plain) {
        // The port comes from the server and not from the options, where it may still be 0 for
        // "pick a free one"; so this has to follow Start.
        const std::string members = MemberHosts(options.listen, server.Port(), machine);
        Log("listening on " + options.listen + ":" + std::to_string(server.Port()) +
            (members.empty() ? "" : "; " + members));
    }
    if (tls) {
        // The same for the TLS port; the last argument marks these hosts as TLS ones.
        const std::string members = MemberHosts(options.listen, server.TlsPort(), machine, true);
        Log("listening for TLS on " + options.listen + ":" + std::to_string(server.TlsPort()) +
            (members.empty() ? "" : "; " + members));
    }

    const int signalDescriptor = signalfd(-1, &handled, SFD_CLOEXEC);
    // Blocks until a signal ends the loop and returns its number. The descriptor must stay open
    // until then, so it is closed only after Stop.
    const int stoppedBy = server.Run(signalDescriptor);
    Log(std::string("stopping on ") + (stoppedBy == SIGTERM ? "SIGTERM" : "SIGINT"));
    server.Stop();
    close(signalDescriptor);
    return 0;
}
