// SPDX-License-Identifier: MIT
#pragma once
// One mascot per profile. The first start holds a lock and listens on a local socket, both
// in the user's runtime folder and named after the profile folder; a later start on the
// same profile connects to it, so the running mascot can greet, and leaves.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const std::string &profileFolder);

    /// True when this process is now the profile's mascot. False when another one holds
    /// the profile: Told() says whether it could be reached.
    bool Start();
    bool Told() const { return m_told; }

    /// Runs in the mascot when a later start on its profile has reached it.
    std::function<void()> OnAnotherStart;

    /// The socket's path for a profile folder.
    static QString SocketPath(const std::string &profileFolder);

private:
    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer m_server;
    bool m_told = false;
};
