// SPDX-License-Identifier: MIT
// A small family member for trying a server by hand: it introduces itself when the server
// greets it, prints every frame it receives, and asks on command. It says it can talk
// through the relay, answers every talk it is asked for, and joins the relay for it.
//
//   family-member --port 4194 --name NAME --comment TEXT
//   then type: comment (ask for a comment), family (ask for a talk partner),
//   talk (ask the partner offered last, through the relay only), say TEXT (on the
//   joined talk), quit
//
// It prints "joined" once the relay has joined its side, and "heard TEXT" for what
// arrives on it. Its key is no real one: the relay only passes keys on.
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
    const std::string key(64, 'e');
    std::string offered; ///< the id of the member the last "#REQFMLY#" offered

    // One side of a talk through the relay: the ticket, then the other side's bytes.
    QTcpSocket side;
    QByteArray sideBytes;
    bool joined = false;
    const auto join = [&](const std::string &ticket) {
        side.connectToHost(socket.peerAddress(), socket.peerPort());
        side.write(QByteArray::fromStdString(FamilyFrame("#JOINTLK#", ticket)));
    };
    QObject::connect(&side, &QTcpSocket::readyRead, [&] {
        sideBytes += side.readAll();
        const QByteArray ok = QByteArray::fromStdString(FamilyFrame("#JOINTLK#", "ok"));
        if (!joined && sideBytes.contains(ok)) {
            sideBytes.remove(0, sideBytes.indexOf(ok) + ok.size());
            joined = true;
            std::printf("joined\n");
        }
        if (joined && !sideBytes.isEmpty()) {
            std::printf("heard %s\n", sideBytes.constData());
            sideBytes.clear();
        }
        std::fflush(stdout);
    });
    const auto lastField = [](std::string_view record) {
        const auto fields = SplitFields(record);
        return fields.empty() ? std::string() : fields.back();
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
                send("#ABILITY#", "talk-relay");
            } else if (tag == "#REQFMLY#") {
                const auto fields = SplitFields(payload);
                offered = fields.size() > 2 ? fields[2] : std::string();
            } else if (tag == "#TALKASK#") {
                const auto fields = SplitFields(payload);
                if (fields.size() == 7) {
                    send("#TALKANS#", fields[2] + "%%%" + key + "%%%1");
                    join(fields[6]);
                }
            } else if (tag == "#TALKACK#" && SplitFields(payload).size() == 3)
                join(lastField(payload));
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
            else if (line == "talk" && !offered.empty())
                send("#TALKREQ#", offered + "%%%" + key + "%%%1");
            else if (line.starts_with("say ") && joined)
                side.write(QByteArray::fromStdString(line.substr(4)));
        }
    });

    socket.connectToHost(parser.value("host"), static_cast<quint16>(parser.value("port").toUInt()));
    return QCoreApplication::exec();
}
