// SPDX-License-Identifier: MIT
#pragma once
// One mascot per profile. The first start holds a lock and listens on a local socket, both
// in the user's runtime folder and named after the profile folder; a later start on the
// same profile connects to it and sends one line, what it was started for, so the running
// mascot can greet or open its settings, and leaves.

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const std::string &profileFolder);

    /// True when this process is now the profile's mascot. False when another one holds
    /// the profile: request went to it when Told() says it could be reached.
    bool Start(const std::string &request);
    bool Told() const { return m_told; }

    /// Runs in the mascot when a later start on its profile has reached it, with what that
    /// start sent (at most RequestLimit bytes; empty when it sent nothing).
    std::function<void(const std::string &request)> OnAnotherStart;
    static constexpr qint64 RequestLimit = 64;

    /// The socket's path for a profile folder.
    static QString SocketPath(const std::string &profileFolder);

private:
    void answer(QLocalSocket *socket);

    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer m_server;
    bool m_told = false;
    /// What each start connected now has sent so far.
    std::map<QLocalSocket *, QByteArray> m_requests;
};
