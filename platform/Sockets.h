// SPDX-License-Identifier: MIT
#pragma once
// Non-blocking TCP client and server components over Qt's sockets. Every notification
// arrives from the event loop on the GUI thread, in the order the events happened, and
// never from inside Qt's own signal emission, so a handler may open a modal box (a nested
// loop) and further notifications of the same socket still arrive while it is open.
// Errors that reach the user go to the application's general error report.

#include <QAbstractSocket>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QTcpServer;
class QTcpSocket;

/// The operation an error notification reports.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };

/// A socket failure raised out of an operation; what() is Shift_JIS text for the user.
class ESocketError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Windows Sockets numbers the error notifications carry, so handlers and the
/// report speak the numbers users know.
namespace WinSockError {
inline constexpr int AddressInUse = 10048;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int HostNotFound = 11001;
inline constexpr int TimedOut = 10060;
inline constexpr int NetworkDown = 10050;
} // namespace WinSockError

/// TCP keep-alive: probes after idleSeconds of silence, every intervalSeconds, probes of
/// them unanswered end the connection as lost. A peer that vanished without a word (a
/// machine that slept, a network that changed) is found even while nothing is being sent.
struct KeepAlive
{
    int idleSeconds = 60;
    int intervalSeconds = 10;
    int probes = 6;
};

/// Why pemFile (a path as the system spells it) cannot be a connection's trusted certificates (it
/// is no regular file, cannot be read, is larger than 1 MiB, or holds no PEM certificate), in words that follow "the certificate cannot be checked"; empty when it
/// can, or when no file is named.
std::string TrustedCertificatesProblem(const std::string &pemFile);

class TCustomWinSocket;
using TSocketNotifyEvent = std::function<void(TCustomWinSocket &socket)>;
/// errorCode is in-out: a handler that sets it to 0 stops the general error report.
using TSocketErrorEvent =
    std::function<void(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode)>;

/// One connection: the client's own, or one accepted by a server.
class TCustomWinSocket : public QObject
{
    Q_OBJECT

public:
    ~TCustomWinSocket() override;

    /// True from the connect notification until the connection is closed or lost.
    bool Connected() const { return m_connected; }
    /// Writes the whole byte string; does nothing when not connected.
    void SendText(std::string_view bytes);
    /// All bytes that have arrived and were not taken yet, up to the connection's buffer
    /// (1 MiB); the rest comes with the next read notification.
    std::string ReceiveText();
    /// Bytes written but not yet taken by the system: they wait for the peer to read.
    std::int64_t BytesToWrite() const;
    /// The peer's address as dotted decimal text (IPv4 when the peer speaks IPv4).
    std::string RemoteAddress() const;
    /// Closes the connection; when it stood, the disconnect notification comes during the call.
    void Close();
    /// Shift_JIS text of the last failure an error notification reported: what the system
    /// said, or for a TLS handshake what is wrong with the server's certificate.
    const std::string &ErrorText() const { return m_errorText; }
    /// The last failure was the TLS handshake (a certificate refused, no common protocol).
    bool TlsFailed() const { return m_tlsFailed; }
    /// The last failure was the server's certificate, found untrusted or not the server's,
    /// or the certificate the connection was told to trust could not be read: ErrorText says
    /// which, in words that follow "the certificate cannot be checked".
    bool CertificateRefused() const { return m_certificateRefused; }
    /// Keeps the connection alive with these timings, from now on (an accepted one) or from
    /// the connect of each connection (a client's).
    void SetKeepAlive(const KeepAlive &keepAlive);

private:
    friend class TClientSocket;
    friend class TServerSocket;

    enum class Event { Connect, Read, Disconnect };
    /// The component the connection reports to.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        virtual void SocketEvent(TCustomWinSocket &socket, Event event) = 0;
        virtual void SocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) = 0;
        /// A failed name lookup; a number left non-zero goes to the general error report.
        virtual void LookupError(TCustomWinSocket &, int &) {}
    };

    explicit TCustomWinSocket(Owner &owner);
    /// Takes the Qt socket; connected says whether it already stands (an accepted one).
    /// clearFirst: a TLS socket that first stands in the clear notifies then too.
    void Attach(std::unique_ptr<QTcpSocket> tcp, bool connected, bool clearFirst = false);
    /// Lets go of the Qt socket without any notification; graceful keeps unsent bytes going.
    void Release(bool graceful);
    void OnTcpError(QAbstractSocket::SocketError error);
    /// An attempt that ended before it began: the error notification comes from the event loop.
    void FailBeforeConnect(int code, std::string text);
    void ApplyKeepAlive();
    /// The connection ended without a close from this side: notify once.
    void Lost();

    Owner &m_owner;
    std::unique_ptr<QTcpSocket> m_tcp;
    bool m_connected = false;
    std::string m_errorText;
    std::string m_tlsErrors;
    bool m_tlsFailed = false;
    bool m_certificateRefused = false;
    std::optional<KeepAlive> m_keepAlive;
};

/// Non-blocking client: Open starts the name lookup and the connect and returns at once.
class TClientSocket : private TCustomWinSocket::Owner
{
public:
    TClientSocket();
    ~TClientSocket() override;
    TClientSocket(const TClientSocket &) = delete;
    TClientSocket &operator=(const TClientSocket &) = delete;

    /// Name to look up; when empty, Address is used as it stands.
    const std::string &Host() const { return m_host; }
    void SetHost(const std::string &host);
    /// Dotted IPv4 address, used when Host is empty.
    const std::string &Address() const { return m_address; }
    void SetAddress(const std::string &address);
    int Port() const { return m_port; }
    void SetPort(int port);
    /// Speaks TLS: the handshake sends Host as the server name and checks the server's
    /// certificate for it against the system's trust store (replaced by the PEM bundle that
    /// SSL_CERT_FILE names, when set); the connect notification comes once it is done.
    bool Tls() const { return m_tls; }
    void SetTls(bool tls);
    /// With Tls: the connection first stands in the clear (to a proxy that opens a tunnel) and
    /// the handshake waits for StartTls; the connect notification comes when the plain
    /// connection stands and again when the handshake is done.
    bool TlsDeferred() const { return m_tlsDeferred; }
    void SetTlsDeferred(bool deferred);
    /// Starts the deferred handshake on the standing connection: peerName is sent as the
    /// server name and is the name the certificate is checked for.
    void StartTls(const std::string &peerName);
    /// With Tls: a PEM file (a path as the system spells it) whose certificates are the only ones the server's certificate is
    /// checked against, in place of the trust store (a server with a certificate of its own
    /// making); empty for the trust store. A file that cannot be read, or holds no
    /// certificate, fails the connect as a TLS failure.
    void SetTrustedCertificates(const std::string &pemFile);

    /// True from Open until Close, a failed connect, or the connection's end.
    bool Active() const;
    void SetActive(bool active);
    void Open();
    void Close();
    TCustomWinSocket &Socket() { return m_socket; }
    const TCustomWinSocket &Socket() const { return m_socket; }

    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnRead;
    TSocketNotifyEvent OnDisconnect;
    TSocketErrorEvent OnError;
    /// When assigned, a failed name lookup comes here (eeConnect, 11001) before the report,
    /// which it can stop by clearing the number; unassigned, it goes to the report directly.
    TSocketErrorEvent OnLookupError;

private:
    void SocketEvent(TCustomWinSocket &socket, TCustomWinSocket::Event event) override;
    void SocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) override;
    void LookupError(TCustomWinSocket &socket, int &errorCode) override;
    void CheckInactive(bool changes) const;

    std::string m_host;
    std::string m_address;
    int m_port = 0;
    bool m_tls = false;
    bool m_tlsDeferred = false;
    std::string m_trusted;
    TCustomWinSocket m_socket;
};

/// Non-blocking server listening on Port of all local addresses, or of one.
class TServerSocket : private TCustomWinSocket::Owner
{
public:
    TServerSocket();
    ~TServerSocket() override;
    TServerSocket(const TServerSocket &) = delete;
    TServerSocket &operator=(const TServerSocket &) = delete;

    int Port() const { return m_port; }
    void SetPort(int port);
    /// Dotted IPv4 address to listen on; empty (the default) listens on all local addresses.
    const std::string &Address() const { return m_address; }
    void SetAddress(const std::string &address);
    /// The port actually listened on (differs from Port 0, which picks a free one).
    int LocalPort() const;

    bool Active() const;
    void SetActive(bool active);
    /// Starts listening; raises ESocketError when it cannot (for example, the port is in use).
    void Open();
    /// Stops listening and drops every connection without disconnect notifications.
    void Close();

    int ActiveConnections() const { return static_cast<int>(m_connections.size()); }
    TCustomWinSocket &Connections(int index) { return *m_connections.at(static_cast<std::size_t>(index)); }

    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnClientRead;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketErrorEvent OnClientError;

private:
    void SocketEvent(TCustomWinSocket &socket, TCustomWinSocket::Event event) override;
    void SocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode) override;
    void Accept();
    void Remove(TCustomWinSocket &socket);

    int m_port = 0;
    std::string m_address;
    std::unique_ptr<QTcpServer> m_server;
    /// Stands for the listening socket in accept error notifications.
    std::unique_ptr<TCustomWinSocket> m_listener;
    std::vector<std::unique_ptr<TCustomWinSocket>> m_connections;
};
