// SPDX-License-Identifier: MIT
#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// The running mascot may be just starting: it takes the lock a moment before it listens.
constexpr int connectAttempts = 20;
constexpr int connectWaitMs = 250;
// A start that connects and sends nothing is taken as a plain start after this long.
constexpr int requestWaitMs = 2000;

} // namespace

void SingleInstance::answer(QLocalSocket *socket)
{
    // One line, bounded, within a moment: what another start on this profile asks for.
    // The socket is the user's own, but nothing it sends may hold the mascot up.
    m_requests[socket];
    const auto done = [this, socket] {
        const auto found = m_requests.find(socket);
        if (found == m_requests.end())
            return;
        QByteArray request = found->second;
        m_requests.erase(found);
        if (const qsizetype end = request.indexOf('\n'); end >= 0)
            request.truncate(end);
        socket->disconnectFromServer();
        socket->deleteLater();
        if (OnAnotherStart)
            OnAnotherStart(request.toStdString());
    };
    const auto take = [this, socket, done] {
        const auto found = m_requests.find(socket);
        if (found == m_requests.end())
            return;
        found->second.append(socket->read(RequestLimit - found->second.size()));
        if (found->second.contains('\n') || found->second.size() >= RequestLimit)
            done();
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    connect(socket, &QLocalSocket::disconnected, this, done);
    QTimer::singleShot(requestWaitMs, socket, done);
    take(); // what came with the connection
}

QString SingleInstance::SocketPath(const std::string &profileFolder)
{
    // A path may be longer than a socket's name may be: the profile is named by a digest.
    const QString folder = QDir::cleanPath(QDir(QFile::decodeName(profileFolder.c_str())).absolutePath());
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/kiroru-" +
           QString::fromLatin1(digest.toHex().left(16));
}

SingleInstance::SingleInstance(const std::string &profileFolder)
    : m_socketPath(SocketPath(profileFolder)), m_lock(m_socketPath + ".lock")
{
    // Only a lock whose process is gone is stale, however old it is.
    m_lock.setStaleLockTime(0);
}

bool SingleInstance::Start(const std::string &request)
{
    if (m_lock.tryLock(0)) {
        // A crashed mascot may have left its socket behind.
        QLocalServer::removeServer(m_socketPath);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(m_socketPath))
            std::fprintf(stderr, "kiroru: %s: %s\n", qPrintable(m_socketPath),
                         qPrintable(m_server.errorString()));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection())
                answer(socket);
        });
        return true;
    }

    for (int attempt = 0; attempt < connectAttempts && !m_told; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(connectWaitMs)) {
            socket.write(QByteArray::fromStdString(request) + '\n');
            socket.waitForBytesWritten(requestWaitMs);
            socket.waitForDisconnected(requestWaitMs);
            m_told = true;
        } else {
            QThread::msleep(connectWaitMs);
        }
    }
    if (!m_told)
        std::fprintf(stderr,
                     "kiroru: このプロファイルのキロルは動いていますが応答しません。"
                     " / the mascot of this profile runs but does not answer (%s).\n",
                     qPrintable(m_socketPath));
    return false;
}
