// SPDX-License-Identifier: MIT
#pragma once
// Family servers for the tests that speak to one over real sockets: one whose every byte
// the test writes, and the relay server kiroru-familyd as its own process. The including
// test defines KIRORU_FAMILYD, the relay's path.

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

inline constexpr int kWait = 5000;

/// A family server whose every byte the test writes, on an ephemeral port of 127.0.0.1
/// (or of ::1).
/// It keeps each connection it accepted and everything each one received.
class ScriptedServer
{
public:
    explicit ScriptedServer(QHostAddress::SpecialAddress address = QHostAddress::LocalHost)
    {
        m_server.listen(address, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                const auto index = m_peers.size();
                m_peers.emplace_back(peer);
                m_received.emplace_back();
                QObject::connect(peer, &QIODevice::readyRead, [this, peer, index] { m_received[index] += peer->readAll(); });
                if (OnAccepted)
                    OnAccepted(*peer);
            }
        });
    }

    int Port() const { return m_server.serverPort(); }
    /// What the server does with each connection as it accepts it, if anything.
    std::function<void(QTcpSocket &peer)> OnAccepted;
    /// Waits until the count-th connection has been accepted.
    bool Accepted(std::size_t count = 1)
    {
        return QTest::qWaitFor([&] { return m_peers.size() >= count; }, kWait);
    }
    std::size_t Connections() const { return m_peers.size(); }
    QTcpSocket &Peer() { return *m_peers.back(); }
    /// The index-th connection accepted, from 0.
    QTcpSocket &Peer(std::size_t index) { return *m_peers.at(index); }
    /// What the latest connection has received so far.
    const QByteArray &Received() const { return m_received.back(); }
    const QByteArray &Received(std::size_t index) const { return m_received.at(index); }
    void Send(const QByteArray &bytes) { Send(m_peers.size() - 1, bytes); }
    void Send(std::size_t index, const QByteArray &bytes)
    {
        Peer(index).write(bytes);
        Peer(index).flush();
    }
    /// Waits until the client has closed the latest connection; everything it sent is read.
    bool ClosedByClient() { return ClosedByClient(m_peers.size() - 1); }
    bool ClosedByClient(std::size_t index)
    {
        const bool closed =
            QTest::qWaitFor([&] { return Peer(index).state() == QAbstractSocket::UnconnectedState; }, kWait);
        m_received.at(index) += Peer(index).readAll();
        return closed;
    }
    bool HasReceived(qsizetype size)
    {
        return QTest::qWaitFor([&] { return Received().size() >= size; }, kWait);
    }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_peers;
    std::vector<QByteArray> m_received;
};

/// The relay server kiroru-familyd as its own process, on an ephemeral port.
class RelayServer
{
public:
    ~RelayServer() { Stop(); }
    /// Starts it on port (0: one the system picks).
    bool Start(const QStringList &arguments, int port = 0)
    {
        m_process.start(KIRORU_FAMILYD, QStringList{"--port", QString::number(port)} + arguments);
        static const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
        QString log;
        return QTest::qWaitFor([&] {
            log += QString::fromUtf8(m_process.readAllStandardError());
            m_port = listening.match(log).hasMatch() ? listening.match(log).captured(1).toInt() : 0;
            return m_port != 0 || m_process.state() == QProcess::NotRunning;
        }, kWait) && m_port != 0;
    }
    int Port() const { return m_port; }
    /// Ends it at once, as a crash or a restart does.
    void Stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    int m_port = 0;
};

