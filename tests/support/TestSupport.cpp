// SPDX-License-Identifier: MIT
#include "tests/support/TestSupport.h"

#include "platform/Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <filesystem>

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

std::string sj(std::string_view utf8)
{
    return Sjis(utf8);
}

std::string euc(std::string_view utf8)
{
    return InCharset("EUC-JP", utf8);
}

std::string InCharset(const char *charset, std::string_view utf8)
{
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert UTF-8 to ") + charset);
    // Four bytes per input byte plus 16 leaves room for escape sequences: "あ" is 3 bytes in UTF-8,
    // so the buffer has 28, and ISO-2022-JP uses 8 of them. A buffer too small would also make
    // iconv return -1 and be reported as text without a form.
    std::string out(utf8.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *outPtr = out.data();
    std::size_t outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // A stateful charset returns to its initial state at the end (ESC ( B for ISO-2022-JP).
    if (rc != static_cast<std::size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    // Closed before the result is checked, so the throw below does not leak the descriptor.
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error(std::string("text has no ") + charset + " form");
    // outLeft counts the unused bytes: 28 - 20 leaves the 8 written.
    out.resize(out.size() - outLeft);
    return out;
}

bool LoopEnds(int ms)
{
    // The timer goes with the call: one left running after a loop that ended in time would
    // fire in a later test and write to this call's long-gone stack.
    bool timedOut = false;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    timeout.start(ms);
    // The flag still reports a timeout if another exit call replaced the timer's code 1 with 0
    // before the loop returned.
    return QCoreApplication::exec() == 0 && !timedOut;
}

// An unreadable file and an empty one give the same result, so a caller that must tell them apart
// has to check separately.
std::string ReadFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool WriteFileBytes(const QString &path, std::string_view bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure. The result is just returned, so the caller must check it,
    // as with QVERIFY in TestTalk::init().
    return file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

// Covers the folder's direct entries, subfolders included, but does not descend into them. A
// missing folder throws std::filesystem::filesystem_error.
void AgeFiles(const QString &folder)
{
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto &entry : std::filesystem::directory_iterator(QFile::encodeName(folder).toStdString()))
        std::filesystem::last_write_time(entry.path(), past);
}

namespace {

// Runs openssl from the PATH with folder as working directory, so the relative file names in
// arguments land there. Blocks for up to 30 seconds; a failed start, a crash, a timeout and a
// nonzero exit code each give false.
bool Openssl(const QString &folder, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.start("openssl", arguments);
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

} // namespace

// The steps run in order and stop at the first failure: signing server.csr needs the CA's
// certificate and key as well as server.ext, all made by earlier steps. The certificates are valid
// for two days, so they are meant to be made afresh rather than stored.
bool MakeTestCertificates(const QString &folder)
{
    // Without -nodes openssl would ask for a passphrase for each new key.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    return Openssl(folder, QStringList{"req", "-x509"} + ec +
                               QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kiroru Test CA",
                                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                           "keyUsage=critical,keyCertSign,cRLSign"}) &&
           Openssl(folder, QStringList{"req"} + ec +
                               QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}) &&
           WriteFileBytes(QDir(folder).filePath("server.ext"),
                          "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n") &&
           Openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                            "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}) &&
           Openssl(folder, QStringList{"req", "-x509"} + ec +
                               QStringList{"-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=localhost",
                                           "-addext", "subjectAltName=DNS:localhost"});
}

QProcessEnvironment MascotEnvironment(const QString &world)
{
    const QString runtime = world + "/runtime";
    QDir().mkpath(runtime);
    // The XDG runtime directory must be accessible to its owner alone, mode 0700.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime);
    environment.insert("XDG_CONFIG_HOME", world + "/config");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + world + "/no-bus");
    return environment;
}

RefusingPort::RefusingPort()
{
    // SOCK_CLOEXEC keeps programs started by a test from inheriting the descriptor and holding the
    // port after this object is gone.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks the kernel to pick a free port; getsockname then reads back which
    // one it chose.
    socklen_t length = sizeof address;
    // No SO_REUSEADDR: nobody else may bind the port while it is held.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(m_fd);
        // The destructor does not run when the constructor throws, hence the close just before.
        throw std::runtime_error("cannot bind a port of 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    ::close(m_fd);
}

// The lambdas capture this and have no context object, so Qt cannot drop the connections by
// itself. The handles are kept for the destructor; without it a later balloon would be written
// into a destroyed recorder.
BalloonRecorder::BalloonRecorder()
    : m_shown(QObject::connect(&Balloons::Instance(), &Balloons::shown,
                               [this](const Balloon &balloon) { shown.push_back(balloon); })),
      m_hidden(QObject::connect(&Balloons::Instance(), &Balloons::hidden,
                                [this](const Balloon &balloon) { hidden.push_back(balloon); })),
      m_sent(QObject::connect(&Balloons::Instance(), &Balloons::sent,
                              [this](const Balloon &balloon) { sent.push_back(balloon); }))
{
}

BalloonRecorder::~BalloonRecorder()
{
    QObject::disconnect(m_shown);
    QObject::disconnect(m_hidden);
    QObject::disconnect(m_sent);
}

// Code that calls SetResponder while this lives takes its place, and boxes then stays empty unless
// that responder fills it, as some talk tests do.
BoxRecorder::BoxRecorder()
{
    MessageBox::SetResponder([this](const MessageBox::Box &box) {
        boxes.push_back(box);
        return MessageBox::Result::Ok;
    });
}

BoxRecorder::~BoxRecorder()
{
    // Clears whichever responder is set, including one a test installed later; an earlier
    // responder is not restored.
    MessageBox::SetResponder(nullptr);
}

namespace {
// Qt takes a plain function pointer as message handler, so the lambda cannot capture the recorder
// and finds it here. Keep one LogRecorder at a time: a second overwrites this pointer and sets it
// to null when it goes.
LogRecorder *logRecorder = nullptr;
} // namespace

LogRecorder::LogRecorder()
{
    logRecorder = this;
    m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        // A message of category "kiroru.talk" is kept as "kiroru.talk: text", while one of
        // "default" goes to the previous handler.
        if (logRecorder && context.category && QByteArrayView(context.category).startsWith("kiroru."))
            logRecorder->lines << QString::fromLatin1(context.category) + ": " + message;
        else if (logRecorder)
            logRecorder->m_previous(type, context, message);
    });
}

LogRecorder::~LogRecorder()
{
    // The handler goes back before the pointer is cleared, because with a null pointer the lambda
    // would drop messages.
    qInstallMessageHandler(m_previous);
    logRecorder = nullptr;
}

QStringList LogRecorder::Matching(const QString &text) const
{
    // The match is case-sensitive: "failed" does not find "Failed".
    return lines.filter(text);
}

PageServer::PageServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // With the socket as context object, this connection ends when the socket is deleted.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The request line may arrive in pieces; the bytes stay buffered until a line end
                // has come.
                if (!socket->canReadLine())
                    return;
                // "GET /a HTTP/1.1" splits into three words and words[1] is "/a". A line without a
                // blank gives an empty path.
                const QList<QByteArray> words = socket->readLine().split(' ');
                const QByteArray path = words.size() > 1 ? words[1] : QByteArray();
                requests << path;
                if (m_held)
                    m_waiting.push_back({socket, path});
                else
                    answer(socket, path);
            });
        }
    });
}

void PageServer::Release()
{
    // Cleared first, so requests that come from now on are answered directly. Queued sockets
    // deleted in the meantime have become null in their QPointer and are skipped.
    m_held = false;
    for (const auto &[socket, path] : m_waiting)
        if (socket)
            answer(socket, path);
    m_waiting.clear();
}

void PageServer::answer(QTcpSocket *socket, const QByteArray &path)
{
    // A connection the reader has abandoned is already gone.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Whether the path was set decides the status, not its body: a page set with an empty body is
    // still 200.
    const bool found = m_pages.contains(path);
    const QByteArray body = m_pages.value(path);
    const QByteArray type = m_types.value(path);
    // A response from SetResponse takes precedence over a page set for the same path.
    if (m_responses.contains(path))
        socket->write(m_responses.value(path));
    else
        socket->write(QByteArray(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                      (type.isEmpty() ? QByteArray() : "Content-Type: " + type + "\r\n") + "Content-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Closes once the pending bytes are written, so the reply is not cut off.
    socket->disconnectFromHost();
}
