// SPDX-License-Identifier: MIT
#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>

namespace {

// The running mascot may be just starting: it takes the lock a moment before it listens.
constexpr int connectAttempts = 20;
constexpr int connectWaitMs = 250;

} // namespace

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

bool SingleInstance::Start()
{
    if (m_lock.tryLock(0)) {
        // A crashed mascot may have left its socket behind.
        QLocalServer::removeServer(m_socketPath);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(m_socketPath))
            std::fprintf(stderr, "kiroru: %s: %s\n", qPrintable(m_socketPath),
                         qPrintable(m_server.errorString()));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                // The connection itself is the message; nothing is read from it.
                socket->disconnectFromServer();
                socket->deleteLater();
                if (OnAnotherStart)
                    OnAnotherStart();
            }
        });
        return true;
    }

    for (int attempt = 0; attempt < connectAttempts && !m_told; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(connectWaitMs)) {
            socket.waitForDisconnected(2000);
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
