// SPDX-License-Identifier: MIT
#include "tests/support/TestProxy.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <memory>

// Runs a small http proxy inside the test's own event loop. The constructor accepts connections
// and gathers each one's bytes until the request head is complete, then records the head and hands
// over to Serve, which either refuses or connects onward to 127.0.0.1. Once that connection
// stands, Relay copies bytes both ways until one side ends. The proxy's progress depends on
// signals, so the test must keep the event loop running while it waits.
void ClearProxyEnvironment()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

namespace {

/// The value of the field name in head (any letter case), or a null array.
QByteArray Field(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        // The request line may hold a colon too, but what precedes it there, such as "GET http",
        // matches no field name. The first matching field wins.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

/// Passes bytes both ways until either side ends.
void Relay(QTcpSocket *client, QTcpSocket *upstream)
{
    QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
    QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
    QObject::connect(upstream, &QTcpSocket::disconnected, client, [client, upstream] {
        // Passes on what is still buffered before closing; disconnectFromHost() then waits until
        // written data has gone out.
        client->write(upstream->readAll());
        client->disconnectFromHost();
    });
    QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
}

} // namespace

TestProxy::TestProxy()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            // The upstream socket is a child of client, so it is deleted along with it.
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            // Shared by successive readyRead calls, because a head can arrive in several pieces.
            auto received = std::make_shared<QByteArray>();
            // Until the head is complete; then the connection belongs to Serve.
            auto waiting = std::make_shared<QMetaObject::Connection>();
            *waiting = QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, received, waiting] {
                *received += client->readAll();
                const int end = received->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Without this, later bytes would be appended to received, the same head found
                // again and Serve called twice.
                QObject::disconnect(*waiting);
                const QByteArray head = received->left(end + 4);
                heads << head;
                Serve(client, head, received->mid(end + 4));
            });
        }
    });
}

QByteArray TestProxy::Address(const QByteArray &userInfo) const
{
    return "http://" + userInfo + "127.0.0.1:" + QByteArray::number(Port());
}

void TestProxy::Serve(QTcpSocket *client, const QByteArray &head, const QByteArray &rest)
{
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray method = words.value(0);
    QByteArray target = words.value(1);
    QByteArray refusal = m_refusal;
    if (refusal.isEmpty() && !m_authorization.isEmpty() && Field(head, "Proxy-Authorization") != m_authorization)
        refusal = "407 Proxy Authentication Required";
    const bool tunnel = method == "CONNECT";
    // Checked last, so a request in origin form gets 400 even where another refusal was already
    // chosen.
    if (!tunnel && !target.startsWith("http://"))
        refusal = "400 Bad Request";
    if (!refusal.isEmpty()) {
        client->write("HTTP/1.1 " + refusal + "\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    // A tunnel passes on what follows its head; a request goes on as "GET /path".
    QByteArray forward = rest;
    if (!tunnel) {
        target = target.mid(7);
        const int slash = target.indexOf('/');
        forward = method + ' ' + (slash < 0 ? QByteArray("/") : target.mid(slash)) +
                  head.mid(head.indexOf(" HTTP/")) + rest;
        target = target.left(slash);
    }
    // Only the port is used, 8080 for "host:8080" and 80 without one; the host name plays no part
    // in the connection.
    const int colon = target.lastIndexOf(':');
    const quint16 port = colon < 0 ? 80 : target.mid(colon + 1).toUShort();
    auto *upstream = new QTcpSocket(client);
    // Keeps this socket from going through a proxy set for the whole application, which could be
    // this very one.
    upstream->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, tunnel, forward] {
        if (tunnel)
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        upstream->write(forward);
        Relay(client, upstream);
        // Bytes that came from the client while the upstream was still connecting have already had
        // their readyRead, so Relay would not pick them up until more arrived.
        upstream->write(client->readAll());
    });
    QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
        // A remote close is the normal end of an exchange and is left to Relay.
        if (error != QAbstractSocket::RemoteHostClosedError && client->state() == QAbstractSocket::ConnectedState) {
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
        }
    });
    upstream->connectToHost(QHostAddress::LocalHost, port);
}
