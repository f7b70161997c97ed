// SPDX-License-Identifier: MIT
#pragma once
// An http proxy written for the tests, and the environment a fetch reads proxies from.

#include <QByteArray>
#include <QList>
#include <QTcpServer>

class QTcpSocket;

/// Unsets every variable a fetch or Qt could take a proxy from, so a test starts direct.
void ClearProxyEnvironment();

/// An http proxy on 127.0.0.1 with an ephemeral port. An absolute-URI request is passed on in
/// origin form; CONNECT host:port opens a tunnel. Every host name is reached at 127.0.0.1, so
/// tests can name hosts that no name server knows. Records the head of every request.
class TestProxy
{
public:
    TestProxy();

    int Port() const { return m_server.serverPort(); }
    /// The proxy's address for a variable: "http://" userInfo "127.0.0.1:PORT".
    QByteArray Address(const QByteArray &userInfo = {}) const;
    /// Answers every request with status (e.g. "407 Proxy Authentication Required") and closes.
    void Refuse(const QByteArray &status) { m_refusal = status; }
    /// Answers 407 to a request whose Proxy-Authorization is not exactly value.
    void RequireAuthorization(const QByteArray &value) { m_authorization = value; }

    /// Each request's line and fields up to and including the blank line, as they came.
    QList<QByteArray> heads;

private:
    void Serve(QTcpSocket *client, const QByteArray &head, const QByteArray &rest);

    QTcpServer m_server;
    QByteArray m_refusal;
    QByteArray m_authorization;
};
