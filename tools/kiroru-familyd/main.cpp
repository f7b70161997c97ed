// kiroru-familyd: the family relay server.
#include "tools/kiroru-familyd/FamilyServer.h"
#include "tools/kiroru-familyd/MemberHosts.h"

#include "platform/EpollEventDispatcher.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

/// Each member holds a descriptor: allow as many as the system lets this process have.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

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
    // SIGTERM and SIGINT arrive through a descriptor the event loop watches, so the
    // server ends between two events. Blocked before any thread starts, so none gets them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    RaiseDescriptorLimit();

    // A thousand idle members must not make every event cost a poll of them all.
    auto dispatcher = std::make_unique<EpollEventDispatcher>();
    QCoreApplication::setEventDispatcher(dispatcher.release()); // the application owns it
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kiroru-familyd");

    QCommandLineParser parser;
    parser.setApplicationDescription("The family relay server: members connect to it, hear each other's "
                                     "comments and are put in touch for talks.");
    parser.addHelpOption();
    parser.addOptions({
        {"listen", "Address to listen on (0.0.0.0: every IPv4 address of this machine).", "ADDR", "127.0.0.1"},
        {"port", "Port to listen on; 0 picks a free one.", "N", "4194"},
        {"motd", "Message sent to every member that connects.", "TEXT"},
        {"max-members", "Members connected at once; more are turned away.", "N", "1000"},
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
    options.motd = FromQString(parser.value("motd"));

    // The platform's general error report is a box on a desktop; here it is a log line.
    MessageBox::SetResponder([](const MessageBox::Box &box) {
        Log("error: " + Utf8(box.text));
        return MessageBox::Result::Ok;
    });

    FamilyServer server(options);
    try {
        server.Start();
    } catch (const ESocketError &error) {
        Log("cannot listen on " + options.listen + " port " + std::to_string(options.port) + ": " +
            Utf8(error.what()));
        return 1;
    }
    const std::string members =
        MemberHosts(options.listen, server.Port(), MachineAddresses(options.listen.find(':') != std::string::npos));
    Log("listening on " + options.listen + ":" + std::to_string(server.Port()) + (members.empty() ? "" : "; " + members));

    const int signalDescriptor = signalfd(-1, &endSignals, SFD_CLOEXEC);
    QSocketNotifier signalNotifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        if (read(signalDescriptor, &info, sizeof info) == sizeof info)
            Log(std::string("stopping on ") + (info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT"));
        QCoreApplication::quit();
    });

    const int status = QCoreApplication::exec();
    server.Stop();
    close(signalDescriptor);
    return status;
}
