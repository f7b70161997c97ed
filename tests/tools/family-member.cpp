// SPDX-License-Identifier: MIT
// A small family member for trying a server by hand: it introduces itself when the server
// greets it, prints every frame it receives, and asks on command.
//
//   family-member --port 4194 --name NAME --comment TEXT
//   then type: comment (ask for a comment), family (ask for a talk partner), quit
#include "family/untCommuni.h"
#include "platform/Identity.h"
#include "platform/Text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {"host", "Server host.", "HOST", "127.0.0.1"},
        {"port", "Server port.", "N", "4194"},
        {"name", "Display name.", "NAME", "member"},
        {"comment", "Comment.", "TEXT"},
    });
    parser.process(app);
    const std::string name = FromQString(parser.value("name"));
    const std::string comment = FromQString(parser.value("comment"));
    const std::string hash = MachineIdentityHash(); // as the mascot sends it

    QTcpSocket socket;
    FamilyFrameBuffer buffer;
    const auto send = [&](std::string_view tag, std::string_view payload = {}) {
        const std::string frame = FamilyFrame(tag, payload);
        socket.write(frame.data(), static_cast<qint64>(frame.size()));
    };
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        buffer.Append(socket.readAll().toStdString());
        buffer.Extract([&](std::string_view tag, std::string_view payload) {
            std::printf("%s %s\n", std::string(tag).c_str(), Utf8(payload).c_str());
            std::fflush(stdout);
            if (tag == "#VERSION#") {
                send("#DSPNAME#", name);
                send("#COMMENT#", comment);
                send("#SETHASH#", hash);
            }
        });
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &app, [] {
        std::printf("disconnected\n");
        QCoreApplication::exit(0);
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &app, [&] {
        if (socket.state() != QAbstractSocket::ConnectedState) {
            std::fprintf(stderr, "family-member: %s\n", qPrintable(socket.errorString()));
            QCoreApplication::exit(1);
        }
    });

    // Commands are read straight from the descriptor: a buffered stream would hold lines
    // back from the notifier.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string typed;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[512];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        typed.append(chunk, static_cast<std::size_t>(got));
        for (auto end = typed.find('\n'); end != std::string::npos; end = typed.find('\n')) {
            const std::string line = typed.substr(0, end);
            typed.erase(0, end + 1);
            if (line == "quit")
                QCoreApplication::exit(0);
            else if (line == "comment")
                send("#GETCMNT#");
            else if (line == "family")
                send("#REQFMLY#");
        }
    });

    socket.connectToHost(parser.value("host"), static_cast<quint16>(parser.value("port").toUInt()));
    return QCoreApplication::exec();
}
