// SPDX-License-Identifier: MIT
#include "platform/Sockets.h"

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

/// What a connection takes from the network ahead of its handler: a sender that is faster
/// waits, instead of filling the program's memory.
constexpr qint64 readBufferBytes = 1 << 20;
/// How long a graceful close may take to hand the last bytes to a peer that does not read.
constexpr int closeGraceMs = 5000;

/// The Windows Sockets number users and handlers know for a Qt socket error.
int WinSockNumber(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return WinSockError::ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError: return 10054;
    case QAbstractSocket::HostNotFoundError: return WinSockError::HostNotFound;
    case QAbstractSocket::SocketAccessError: return 10013;
    case QAbstractSocket::SocketResourceError: return 10055;
    case QAbstractSocket::SocketTimeoutError: return WinSockError::TimedOut;
    case QAbstractSocket::DatagramTooLargeError: return 10040;
    case QAbstractSocket::NetworkError: return WinSockError::NetworkDown;
    case QAbstractSocket::AddressInUseError: return WinSockError::AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError: return 10045;
    default: return 10053; // connection aborted: no closer Windows Sockets number
    }
}

std::string AsyncErrorText(int code)
{
    return Sjis("非同期ソケットエラー ") + std::to_string(code);
}

/// Runs a handler guarded like every event handler. It is copied first, since it may
/// replace itself while it runs.
template <class Handler, class... Args>
void Invoke(const Handler &handler, Args &&...args)
{
    if (!handler)
        return;
    const Handler copy = handler;
    Application::Guarded([&] { copy(std::forward<Args>(args)...); });
}

/// What is wrong with a certificate, in the words a person reads after "the certificate
/// cannot be checked".
std::string TlsErrorText(const QSslError &error)
{
    switch (error.error()) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain: return Sjis("自己署名で、信頼されていません");
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected: return Sjis("発行元が信頼されていません");
    case QSslError::HostNameMismatch: return Sjis("名前が一致しません");
    case QSslError::CertificateExpired: return Sjis("有効期限が切れています");
    case QSslError::CertificateNotYetValid: return Sjis("まだ有効になっていません");
    case QSslError::CertificateRevoked: return Sjis("失効しています");
    default: return FromQString(error.errorString());
    }
}

/// The most a certificate file the person names may hold: a PEM certificate, or a few, is
/// a few kilobytes.
constexpr qint64 pemFileMaxBytes = 1 << 20;

/// The certificates of pemFile (a path as the system spells it), read once; or why it cannot
/// be a connection's trusted certificates. Only a regular file is opened (a FIFO would block
/// the open, a device would never end), and no more of it is read than a certificate file holds.
struct PemCertificates
{
    QList<QSslCertificate> certificates;
    std::string problem;
};

PemCertificates ReadPemCertificates(const std::string &pemFile)
{
    const QString path = QFile::decodeName(QByteArray::fromStdString(pemFile));
    const std::string shown = FromQString(path);
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return {{}, Sjis("証明書のファイル ") + shown + Sjis(" は証明書のファイルではありません")};
    QFile pem(path);
    if (!pem.open(QIODevice::ReadOnly))
        return {{}, Sjis("証明書のファイル ") + shown + Sjis(" を読めません (") + FromQString(pem.errorString()) + ")"};
    const QByteArray bytes = pem.read(pemFileMaxBytes + 1);
    if (bytes.size() > pemFileMaxBytes)
        return {{}, Sjis("証明書のファイル ") + shown + Sjis(" が大きすぎます (1 MiB まで)")};
    PemCertificates read{QSslCertificate::fromData(bytes, QSsl::Pem), {}};
    if (read.certificates.isEmpty())
        read.problem = Sjis("証明書のファイル ") + shown + Sjis(" に PEM の証明書がありません");
    return read;
}

/// The certificates a connection trusts: those of pemFile when one is named; else the
/// system's, unless SSL_CERT_FILE names a PEM bundle, which then replaces them as it does
/// for OpenSSL's own tools (Qt would read only the system folders). An empty text when they
/// are set; else why pemFile cannot be used.
std::string SetTrustStore(QSslSocket &socket, const std::string &pemFile)
{
    QList<QSslCertificate> trusted;
    if (!pemFile.empty()) {
        PemCertificates read = ReadPemCertificates(pemFile);
        if (!read.problem.empty())
            return read.problem;
        trusted = std::move(read.certificates);
    } else {
        const char *bundle = std::getenv("SSL_CERT_FILE");
        if (!bundle || !*bundle)
            return {};
        trusted = QSslCertificate::fromPath(QString::fromLocal8Bit(bundle), QSsl::Pem);
    }
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(trusted);
    socket.setSslConfiguration(configuration);
    return {};
}

} // namespace

std::string TrustedCertificatesProblem(const std::string &pemFile)
{
    return pemFile.empty() ? std::string() : ReadPemCertificates(pemFile).problem;
}

// ---- one connection ---------------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(Owner &owner) : m_owner(owner) {}

TCustomWinSocket::~TCustomWinSocket()
{
    if (m_tcp) {
        m_tcp->disconnect(this);
        m_tcp->abort();
    }
}

void TCustomWinSocket::Attach(std::unique_ptr<QTcpSocket> tcp, bool connected, bool clearFirst)
{
    QTcpSocket *raw = tcp.get();
    raw->setReadBufferSize(readBufferBytes);
    m_tcp = std::move(tcp);
    m_connected = connected;
    m_errorText.clear();
    m_tlsErrors.clear();
    m_tlsFailed = false;
    m_certificateRefused = false;
    // Queued, so that handlers never run inside Qt's emission (which would hold back the
    // next readyRead while a handler's modal box is open), and all in the order they came;
    // held back while the program waits in Application::Sleep.
    // An event of a Qt socket this connection has let go of is stale and ignored.
    const auto onConnected = [this, raw] {
        Application::Deliver(this, [this, raw] {
            if (m_tcp.get() != raw)
                return;
            m_connected = true;
            ApplyKeepAlive();
            m_owner.SocketEvent(*this, Event::Connect);
        });
    };
    auto *ssl = qobject_cast<QSslSocket *>(raw);
    if (ssl) {
        // A TLS connection stands once its handshake is done.
        connect(ssl, &QSslSocket::encrypted, this, onConnected, Qt::QueuedConnection);
        // Direct: the reasons must be kept before the handshake's failure is handled.
        connect(ssl, &QSslSocket::sslErrors, this, [this, raw](const QList<QSslError> &errors) {
            if (m_tcp.get() == raw && !errors.isEmpty()) {
                m_tlsErrors = TlsErrorText(errors.front());
                m_certificateRefused = true;
            }
        });
    }
    if (!ssl || clearFirst)
        connect(raw, &QAbstractSocket::connected, this, onConnected, Qt::QueuedConnection);
    connect(raw, &QIODevice::readyRead, this, [this, raw] {
        Application::Deliver(this, [this, raw] {
            if (m_tcp.get() == raw)
                m_owner.SocketEvent(*this, Event::Read);
        });
    }, Qt::QueuedConnection);
    connect(raw, &QAbstractSocket::disconnected, this, [this, raw] {
        Application::Deliver(this, [this, raw] {
            if (m_tcp.get() == raw)
                Lost();
        });
    }, Qt::QueuedConnection);
    connect(raw, &QAbstractSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError error) {
        Application::Deliver(this, [this, raw, error] {
            if (m_tcp.get() == raw)
                OnTcpError(error);
        });
    }, Qt::QueuedConnection);
    if (connected)
        ApplyKeepAlive();
}

void TCustomWinSocket::SetKeepAlive(const KeepAlive &keepAlive)
{
    m_keepAlive = keepAlive;
    if (m_connected)
        ApplyKeepAlive();
}

void TCustomWinSocket::ApplyKeepAlive()
{
    if (!m_keepAlive || !m_tcp || m_tcp->socketDescriptor() < 0)
        return;
    const int fd = static_cast<int>(m_tcp->socketDescriptor());
    const int on = 1;
    // Data left unacknowledged holds the probes back: the same time bounds its retransmission.
    const unsigned int userTimeoutMs =
        static_cast<unsigned int>(m_keepAlive->idleSeconds + m_keepAlive->intervalSeconds * m_keepAlive->probes) * 1000u;
    const bool set = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &m_keepAlive->idleSeconds, sizeof(int)) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &m_keepAlive->intervalSeconds, sizeof(int)) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &m_keepAlive->probes, sizeof(int)) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) == 0;
    if (!set)
        qCWarning(lcNet).noquote() << "cannot keep the connection to" << m_tcp->peerName() << "alive:" << qt_error_string(errno);
}

void TCustomWinSocket::FailBeforeConnect(int code, std::string text)
{
    m_errorText = std::move(text);
    m_tlsFailed = true;
    m_certificateRefused = true;
    QMetaObject::invokeMethod(this, [this, code] {
        Application::Deliver(this, [this, code] {
            int number = code;
            m_owner.SocketError(*this, TErrorEvent::eeConnect, number);
            if (number != 0)
                Application::ShowException(AsyncErrorText(number));
        });
    }, Qt::QueuedConnection);
}

void TCustomWinSocket::Release(bool graceful)
{
    std::unique_ptr<QTcpSocket> tcp = std::move(m_tcp);
    m_connected = false;
    if (!tcp)
        return;
    tcp->disconnect(this);
    if (graceful && tcp->state() == QAbstractSocket::ConnectedState && tcp->bytesToWrite() > 0) {
        // Let the bytes already written go out, then the Qt socket removes itself.
        QTcpSocket *raw = tcp.release();
        connect(raw, &QAbstractSocket::stateChanged, raw, [raw](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                raw->deleteLater();
        });
        // A peer that never reads would keep the socket and its bytes for good.
        QTimer::singleShot(closeGraceMs, raw, [raw] { raw->abort(); });
        raw->disconnectFromHost();
        return;
    }
    tcp->abort();
    // Later, so that a new Qt socket never takes the address of one whose events are queued.
    tcp.release()->deleteLater();
}

void TCustomWinSocket::Lost()
{
    const bool wasConnected = m_connected;
    Release(false);
    if (wasConnected)
        m_owner.SocketEvent(*this, Event::Disconnect);
}

void TCustomWinSocket::OnTcpError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // an orderly end: the disconnect notification follows
    int code = WinSockNumber(error);
    m_tlsFailed = error == QAbstractSocket::SslHandshakeFailedError;
    m_errorText = m_tlsFailed && !m_tlsErrors.empty() ? m_tlsErrors
                  : m_tcp                            ? FromQString(m_tcp->errorString())
                                                     : std::string();
    if (error == QAbstractSocket::HostNotFoundError) {
        // A failed lookup has no error notification; it goes to the report directly.
        Release(false);
        m_owner.LookupError(*this, code);
        if (code != 0)
            Application::ShowException(AsyncErrorText(code));
        return;
    }
    const TErrorEvent kind = m_connected ? TErrorEvent::eeReceive : TErrorEvent::eeConnect;
    if (!m_connected)
        Release(false); // the attempt is over: the socket is inactive when the handler runs
    m_owner.SocketError(*this, kind, code);
    if (code != 0)
        Application::ShowException(AsyncErrorText(code));
}

void TCustomWinSocket::SendText(std::string_view bytes)
{
    if (!m_connected || !m_tcp || m_tcp->state() != QAbstractSocket::ConnectedState)
        return;
    m_tcp->write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Out at once, as a Windows Sockets send is, rather than at the loop's next turn.
    m_tcp->flush();
}

std::string TCustomWinSocket::ReceiveText()
{
    if (!m_tcp)
        return {};
    const QByteArray bytes = m_tcp->readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::int64_t TCustomWinSocket::BytesToWrite() const
{
    return m_tcp ? m_tcp->bytesToWrite() : 0;
}

std::string TCustomWinSocket::RemoteAddress() const
{
    if (!m_tcp)
        return {};
    QHostAddress address = m_tcp->peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return address.toString().toStdString();
}

void TCustomWinSocket::Close()
{
    if (!m_tcp)
        return;
    const bool wasConnected = m_connected;
    Release(true);
    if (wasConnected)
        m_owner.SocketEvent(*this, Event::Disconnect);
}

// ---- client -----------------------------------------------------------------------

TClientSocket::TClientSocket() : m_socket(*this) {}

TClientSocket::~TClientSocket() = default;

void TClientSocket::CheckInactive(bool changes) const
{
    if (changes && Active())
        throw ESocketError(Sjis("ソケットが接続している間は値を変更できません"));
}

void TClientSocket::SetHost(const std::string &host)
{
    CheckInactive(host != m_host);
    m_host = host;
}

void TClientSocket::SetAddress(const std::string &address)
{
    CheckInactive(address != m_address);
    m_address = address;
}

void TClientSocket::SetPort(int port)
{
    CheckInactive(port != m_port);
    m_port = port;
}

void TClientSocket::SetTls(bool tls)
{
    CheckInactive(tls != m_tls);
    m_tls = tls;
}

void TClientSocket::SetTlsDeferred(bool deferred)
{
    CheckInactive(deferred != m_tlsDeferred);
    m_tlsDeferred = deferred;
}

void TClientSocket::SetTrustedCertificates(const std::string &pemFile)
{
    CheckInactive(pemFile != m_trusted);
    m_trusted = pemFile;
}

void TClientSocket::StartTls(const std::string &peerName)
{
    auto *ssl = qobject_cast<QSslSocket *>(m_socket.m_tcp.get());
    if (!ssl || !m_socket.Connected() || ssl->mode() != QSslSocket::UnencryptedMode)
        return;
    ssl->setPeerVerifyName(ToQString(peerName));
    ssl->startClientEncryption();
}

bool TClientSocket::Active() const
{
    return m_socket.m_tcp != nullptr;
}

void TClientSocket::SetActive(bool active)
{
    if (active)
        Open();
    else
        Close();
}

void TClientSocket::Open()
{
    if (Active())
        return;
    const QString host = ToQString(m_host.empty() ? m_address : m_host);
    // Qt would take http_proxy from the environment and tunnel any connection through it. A
    // connection goes where it is told: the web fetch picks its own proxy, and a family relay
    // or a talk peer is no web page for a web proxy to carry.
    if (m_tls) {
        auto ssl = std::make_unique<QSslSocket>();
        QSslSocket *raw = ssl.get();
        raw->setProxy(QNetworkProxy::NoProxy);
        if (std::string why = SetTrustStore(*raw, m_trusted); !why.empty()) {
            // Never tried without the trust it was told to have.
            m_socket.FailBeforeConnect(WinSockError::ConnectionRefused, std::move(why));
            return;
        }
        m_socket.Attach(std::move(ssl), false, m_tlsDeferred);
        if (m_tlsDeferred)
            raw->connectToHost(host, static_cast<quint16>(m_port));
        else
            raw->connectToHostEncrypted(host, static_cast<quint16>(m_port));
        return;
    }
    auto tcp = std::make_unique<QTcpSocket>();
    QTcpSocket *raw = tcp.get();
    raw->setProxy(QNetworkProxy::NoProxy);
    m_socket.Attach(std::move(tcp), false);
    raw->connectToHost(host, static_cast<quint16>(m_port));
}

void TClientSocket::Close()
{
    m_socket.Close();
}

void TClientSocket::SocketEvent(TCustomWinSocket &socket, TCustomWinSocket::Event event)
{
    switch (event) {
    case TCustomWinSocket::Event::Connect: Invoke(OnConnect, socket); break;
    case TCustomWinSocket::Event::Read: Invoke(OnRead, socket); break;
    case TCustomWinSocket::Event::Disconnect: Invoke(OnDisconnect, socket); break;
    }
}

void TClientSocket::SocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode)
{
    Invoke(OnError, socket, errorEvent, errorCode);
}

void TClientSocket::LookupError(TCustomWinSocket &socket, int &errorCode)
{
    Invoke(OnLookupError, socket, TErrorEvent::eeConnect, errorCode);
}

// ---- server -----------------------------------------------------------------------

TServerSocket::TServerSocket()
    : m_server(std::make_unique<QTcpServer>()),
      m_listener(new TCustomWinSocket(*this))
{
    // A talk peer connects here, not at a proxy the environment names.
    m_server->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(m_server.get(), &QTcpServer::newConnection, m_listener.get(), [this] { Accept(); });
    QObject::connect(m_server.get(), &QTcpServer::acceptError, m_listener.get(),
                     [this](QAbstractSocket::SocketError error) {
                         Application::Deliver(m_listener.get(), [this, error] {
                             int code = WinSockNumber(error);
                             Invoke(OnClientError, *m_listener, TErrorEvent::eeAccept, code);
                             if (code != 0)
                                 Application::ShowException(AsyncErrorText(code));
                         });
                     }, Qt::QueuedConnection);
}

TServerSocket::~TServerSocket()
{
    m_server->disconnect(m_listener.get());
    m_connections.clear();
}

void TServerSocket::SetPort(int port)
{
    if (port != m_port && Active())
        throw ESocketError(Sjis("ソケットが待ち受けている間は値を変更できません"));
    m_port = port;
}

void TServerSocket::SetAddress(const std::string &address)
{
    if (address != m_address && Active())
        throw ESocketError(Sjis("ソケットが待ち受けている間は値を変更できません"));
    m_address = address;
}

int TServerSocket::LocalPort() const
{
    return m_server->serverPort();
}

bool TServerSocket::Active() const
{
    return m_server->isListening();
}

void TServerSocket::SetActive(bool active)
{
    if (active)
        Open();
    else
        Close();
}

void TServerSocket::Open()
{
    if (Active())
        return;
    const QHostAddress address = m_address.empty() ? QHostAddress(QHostAddress::Any)
                                                   : QHostAddress(QString::fromStdString(m_address));
    if (address.isNull())
        throw ESocketError(Sjis("アドレス ") + m_address + Sjis(" で待ち受けできません"));
    // Qt's default backlog of 50 drops connections that arrive in a burst.
    m_server->setListenBacklogSize(1024);
    if (!m_server->listen(address, static_cast<quint16>(m_port))) {
        const int code = WinSockNumber(m_server->serverError());
        throw ESocketError(Sjis("ソケットエラー ") + std::to_string(code) + Sjis(": ポート ") +
                           std::to_string(m_port) + Sjis(" で待ち受けできません"));
    }
}

void TServerSocket::Close()
{
    if (!Active())
        return;
    m_server->close();
    for (auto &connection : m_connections) {
        connection->Release(false);
        connection.release()->deleteLater(); // a handler of it may be running
    }
    m_connections.clear();
}

void TServerSocket::Accept()
{
    while (m_server->hasPendingConnections()) {
        std::unique_ptr<QTcpSocket> tcp(m_server->nextPendingConnection());
        tcp->setParent(nullptr);
        std::unique_ptr<TCustomWinSocket> connection(new TCustomWinSocket(*this));
        TCustomWinSocket *raw = connection.get();
        raw->Attach(std::move(tcp), true);
        m_connections.push_back(std::move(connection));
        // Queued like every other notification, so it comes before the connection's reads.
        QMetaObject::invokeMethod(raw, [this, raw] {
            Application::Deliver(raw, [this, raw] {
                if (raw->Connected())
                    SocketEvent(*raw, TCustomWinSocket::Event::Connect);
            });
        }, Qt::QueuedConnection);
    }
}

void TServerSocket::Remove(TCustomWinSocket &socket)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->get() == &socket) {
            it->release()->deleteLater(); // we may be inside its Close
            m_connections.erase(it);
            return;
        }
    }
}

void TServerSocket::SocketEvent(TCustomWinSocket &socket, TCustomWinSocket::Event event)
{
    switch (event) {
    case TCustomWinSocket::Event::Connect: Invoke(OnClientConnect, socket); break;
    case TCustomWinSocket::Event::Read: Invoke(OnClientRead, socket); break;
    case TCustomWinSocket::Event::Disconnect:
        Invoke(OnClientDisconnect, socket);
        Remove(socket);
        break;
    }
}

void TServerSocket::SocketError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode)
{
    Invoke(OnClientError, socket, errorEvent, errorCode);
}
