// SPDX-License-Identifier: MIT
// The family relay server, run as its own process and spoken to over real sockets: every
// test in plain, then all of them again over TLS, with the TLS-only ones after them.
#include "family/untCommuni.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

// The limit in milliseconds for one wait. qWaitFor returns as soon as its condition holds, so a
// passing test seldom spends it, and a busy machine has room. To show that nothing came, tests
// call Sync() rather than wait this long.
constexpr int kWait = 5000;
// Two well-formed identity hashes, each 32 lower-case hex digits. They differ, so that a record
// shows whose hash it carries.
const QByteArray kHashA = "0123456789abcdef0123456789abcdef";
const QByteArray kHashB = "fedcba9876543210fedcba9876543210";

// Copies with the length given, because a frame starts with a zero byte: the constructor that
// takes only a pointer would stop there and give an empty array. The copy also outlives the string
// that the view points into.
QByteArray B(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

/// Certificates made by openssl for the TLS rows: a test CA, the relay's certificate signed
/// by it for 127.0.0.1 and ::1, and a self-signed one, each with its key.
class Certificates
{
public:
    // The steps depend on each other and the chain stops at the first that fails. index.txt and
    // serial must exist before "openssl ca" runs, and the CA's own key and certificate before
    // Sign() uses them. The result has to be checked, since the other methods take the files for
    // granted.
    bool Make()
    {
        return m_folder.isValid() && WriteFileBytes(Path("index.txt"), "") && WriteFileBytes(Path("serial"), "01\n") &&
               WriteFileBytes(Path("ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
                                              "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                              "policy = any\ncopy_extensions = copy\nunique_subject = no\n"
                                              "[any]\ncommonName = supplied\n") &&
               OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kiroru test CA"}) &&
               OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1,IP:::1"}) &&
               Sign("relay", QDateTime::currentDateTimeUtc().addDays(2));
    }
    /// A certificate for 127.0.0.1 and ::1 signed by the CA, valid until the moment given.
    bool Sign(const QString &name, const QDateTime &until)
    {
        // Makes a key and a request first, then has the CA sign the request. The name serves both
        // as the common name and as the stem of the .key, .csr and .pem files. "openssl ca" takes
        // an end moment exact to the second, which a validity counted in days could not give. The
        // Z is appended as plain text with no conversion, so until must already be in UTC.
        return OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, "-addext",
                        "subjectAltName=IP:127.0.0.1,IP:::1"}) &&
               OpenSsl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
                        "-out", name + ".pem", "-notext", "-enddate", until.toString("yyyyMMddHHmmss'Z'")});
    }
    // Gives the full path of a file whether or not it exists. An empty name gives the folder
    // itself, which certificateRefusedAtStart_data() uses as a key that is not a file.
    QString Path(const QString &name) const { return m_folder.filePath(name); }
    // Read from the disk at each call, so nothing here has to be refreshed when a file is written
    // again.
    QList<QSslCertificate> Ca() const { return QSslCertificate::fromPath(Path("ca.pem")); }
    // value(0) gives a null certificate when the file is missing or holds none, where an index
    // would be out of range. A comparison with a real peer certificate then fails plainly.
    QSslCertificate Certificate(const QString &name) const { return QSslCertificate::fromPath(Path(name + ".pem")).value(0); }

private:
    // Runs one openssl command to its end and gives true only for exit code 0. On failure the
    // arguments and openssl's own message go to the test output, since the caller sees no more
    // than a false.
    bool OpenSsl(const QStringList &arguments)
    {
        QProcess openssl;
        // The arguments and ca.cnf name their files without a folder, so the command has to run
        // inside the temporary one.
        openssl.setWorkingDirectory(m_folder.path());
        openssl.start("openssl", arguments);
        // waitForFinished() is false both when openssl could not be started and when it is still
        // running after 30 seconds. The exit code is looked at only when it did finish.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), openssl.readAllStandardError().constData());
            return false;
        }
        return true;
    }
    // Deleted with all its files when this object goes. A server started with paths from here must
    // not outlive it, nor may g_tls point to it afterwards.
    QTemporaryDir m_folder;
};

/// While the TLS rows run: the certificates the server is started with and members check.
const Certificates *g_tls = nullptr;

/// What a newcomer is told when there is no room for it; over TLS nothing, as it is closed
/// before its handshake.
QByteArray Full()
{
    return g_tls ? "<none>" : "#MESSAGE#|" + B(sj("ふぁみりーは満員です。しばらくしてからまた接続してください。"));
}

/// Connects a socket to 127.0.0.1 or ::1, over TLS (checking the relay's certificate
/// against the test CA) when tls.
void Dial(QSslSocket &socket, const QHostAddress &to, quint16 port, bool tls)
{
    // Neither branch waits. A caller may write at once, and Qt keeps the bytes until the
    // connection stands or, over TLS, until the handshake is done.
    if (!tls) {
        socket.connectToHost(to, port);
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list instead of adding to it, so a certificate passes only when the
    // test CA signed it. A self-signed one needs a configuration of its own, as in
    // readAgainOnSighup().
    configuration.setCaCertificates(g_tls->Ca());
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(to.toString(), port);
}

/// The server process on ephemeral ports of 127.0.0.1. Over TLS it serves plain too, and
/// Port() is the TLS one.
class Server
{
public:
    // Starts the process with defaults for whatever the test did not give, then reads the chosen
    // ports from its log. With no arguments, over TLS, the command line is --port 0, --tls-cert
    // and --tls-key with the relay's files, and --tls-port 0. Gives false when the ports do not
    // show up in time or the process ends. Limits and environment must be set before this call.
    bool Start(const QStringList &arguments = {})
    {
        QStringList tls;
        // A test that names its own certificate gives the key along with it, so both defaults are
        // left out together. The TLS port is decided apart from them, as such a test still wants
        // an ephemeral one.
        if (g_tls && !arguments.contains("--tls-cert"))
            tls = {"--tls-cert", g_tls->Path("relay.pem"), "--tls-key", g_tls->Path("relay.key")};
        if (g_tls && !arguments.contains("--tls-port"))
            tls += {"--tls-port", "0"};
        // Under AddressSanitizer the relay would hold what it frees for a while, which the
        // rows that bound its memory would count: the bounds are the relay's own.
        QProcessEnvironment environment = m_process.processEnvironment();
        // An empty environment means that the child inherits this process's own. Once one variable
        // is inserted that no longer holds, and the child would get this variable alone, so the
        // inherited ones are filled in first. An environment set by SetEnvironment() is kept.
        if (environment.isEmpty())
            environment = QProcessEnvironment::systemEnvironment();
        // Options already set from outside are kept in front, joined with a colon:
        // "detect_leaks=1" becomes "detect_leaks=1:quarantine_size_mb=1".
        const QString asan = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "quarantine_size_mb=1");
        m_process.setProcessEnvironment(environment);
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The
        // test's own arguments come last.
        m_process.start(KIRORU_FAMILYD, (arguments.contains("--plain-port") ? QStringList{} : QStringList{"--port", "0"}) +
                                            tls + arguments);
        // The port is the captured number. The two patterns cannot be mistaken for each other, as
        // "listening for TLS on" does not contain "listening on".
        static const QRegularExpression plain("listening on (?:127\\.0\\.0\\.1|::1):(\\d+)");
        static const QRegularExpression secure("listening for TLS on (?:127\\.0\\.0\\.1|::1):(\\d+)");
        const bool servesPlain = !arguments.contains("--plain-port");
        // The wait ends when each expected port is known, or early when the process has ended, so
        // that a server which refuses its options does not cost the full time. The check of the
        // state behind it tells these two apart: only a server still running counts as started.
        return QTest::qWaitFor([&] {
            const QString log = Log();
            const auto plainMatch = plain.match(log);
            const auto secureMatch = secure.match(log);
            // Both ports are worked out afresh from the whole log at each poll, and stay 0 until
            // their line has come.
            m_plainPort = plainMatch.hasMatch() ? plainMatch.captured(1).toUShort() : 0;
            m_tlsPort = secureMatch.hasMatch() ? secureMatch.captured(1).toUShort() : 0;
            return ((m_plainPort != 0 || !servesPlain) && (m_tlsPort != 0 || !g_tls)) ||
                   m_process.state() == QProcess::NotRunning;
        }, kWait) && m_process.state() == QProcess::Running;
    }
    /// The port members connect to: the TLS one over TLS.
    quint16 Port() const { return g_tls ? m_tlsPort : m_plainPort; }
    // Known over TLS too, as the server then serves both ports. Tests that mix the two kinds of
    // members, and the family-member program, which speaks plain only, connect here.
    quint16 PlainPort() const { return m_plainPort; }
    // Takes what the server has written since the last call and returns everything since its
    // start, so an old line can be found again. It does not wait: a line that may come a moment
    // later needs a QTRY macro or qWaitFor around the check. Reading also empties the pipe, which
    // a server with much to log would otherwise fill.
    QString Log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    // For signals, state and exit code. Standard error should be read through Log() only: bytes
    // taken from the process directly would be missing from m_log.
    QProcess &Process() { return m_process; }

    /// The descriptor limits the server process starts with.
    void SetDescriptorLimits(rlim_t soft, rlim_t hard)
    {
        // The modifier runs in the child after the fork and before the program starts, so only the
        // server is limited and the test keeps its own descriptors. It has no effect on a process
        // already started.
        m_process.setChildProcessModifier([soft, hard] {
            const rlimit limit{soft, hard};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
    }
    void SetEnvironment(const QString &name, const QString &value)
    {
        // Begins with the system environment at each call, so a second call drops the variable set
        // by the first. Start() takes the result over and adds its own option to it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(name, value);
        m_process.setProcessEnvironment(environment);
    }
    // A path in Linux's /proc. It needs a running process, since processId() is 0 otherwise.
    QString Proc(const QString &what) const { return "/proc/" + QString::number(m_process.processId()) + "/" + what; }
    /// Descriptors the server holds open.
    qsizetype Descriptors() const
    {
        // The folder has one entry for each open descriptor. Those of sockets and pipes are links
        // to something that is no ordinary file, which QDir lists only with the System filter;
        // without it they would be left out of the count.
        return QDir(Proc("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
    }
    /// Processor time the server has used so far, in seconds.
    double ProcessorSeconds() const
    {
        QFile stat(Proc("stat"));
        // A file that cannot be read gives -1, a value that no real measurement has.
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // After the name in parentheses: state is field 3, utime and stime fields 14 and 15.
        const QByteArrayList fields = stat.readAll().split(')').last().trimmed().split(' ');
        // What is left after the parenthesis starts with field 3 at index 0, so field 14 is at
        // index 11 and field 15 at index 12. Both are in clock ticks: with 100 ticks a second, 30
        // and 20 ticks give 0.5 seconds. The split is at the last parenthesis because the name may
        // hold spaces or parentheses itself.
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    /// The soft limit of open files the server runs with.
    QString OpenFilesLimit() const
    {
        QFile limits(Proc("limits"));
        if (!limits.open(QIODevice::ReadOnly))
            return {};
        // The row is a name padded to 26 characters, then the soft limit, the hard limit and the
        // unit. Cutting the name off and joining runs of spaces leaves, for example, "1024 4096
        // files", of which the first is taken. It stays text, to be compared with a number written
        // as text.
        for (const QByteArray &line : limits.readAll().split('\n'))
            if (line.startsWith("Max open files"))
                return QString::fromLatin1(line.mid(26).simplified().split(' ').value(0));
        return {};
    }
    // Counts over the whole log since the start, not since the last call. A test that expects
    // exactly one line thereby also shows that the line did not come a second time.
    int LogCount(const QString &text) { return static_cast<int>(Log().count(text)); }

private:
    QProcess m_process;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
    // All that Log() has read so far. It only grows, and goes with the server object after each
    // test.
    QString m_log;
};

/// One member speaking the wire format, collecting what the server sends as "TAG|payload".
class Member
{
public:
    /// From the given source address (loopback answers every address of 127/8), to the
    /// server on the loopback of the source's kind; over TLS while the TLS rows run.
    explicit Member(quint16 port, const QHostAddress &from = {}, bool tls = g_tls != nullptr)
    {
        if (!from.isNull())
            m_socket.bind(from);
        const bool ipv6 = from.protocol() == QAbstractSocket::IPv6Protocol;
        // Connected before Dial(), so that no bytes can come unheard. What arrives may hold part
        // of a frame or several: the buffer keeps the rest, and each whole frame is queued as one
        // text, such as "#VERSION#|1".
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] {
            m_buffer.Append(m_socket.readAll().toStdString());
            m_buffer.Extract([this](std::string_view tag, std::string_view payload) {
                m_frames.push_back(B(tag) + '|' + B(payload));
            });
        });
        Dial(m_socket, ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, port, tls);
    }

    /// The next frame, or "<none>" when none comes in time or the connection is closed.
    QByteArray Next(int timeout = kWait)
    {
        if (!QTest::qWaitFor(
                [this] { return !m_frames.empty() || m_socket.state() == QAbstractSocket::UnconnectedState; },
                timeout) ||
            m_frames.empty())
            return "<none>";
        return m_frames.takeFirst();
    }
    /// Waits for the greeting and keeps the identifier it carries.
    bool Greeted()
    {
        // The two frames must come in this order and first of all. A message of the day comes
        // behind them and is left in the queue for the test.
        if (Next() != "#VERSION#|1")
            return false;
        const QByteArray identif = Next();
        if (!identif.startsWith("#IDENTIF#|"))
            return false;
        // The tag and the bar are 10 characters, so the rest is the identifier. One that cannot be
        // read becomes 0, which counts as no identifier and makes the greeting fail.
        const auto id = ReadMemberID(identif.mid(10).toStdString());
        m_id = id.value_or(0);
        return m_id != 0;
    }
    /// Greeted, then introduced as the client does it.
    bool Introduce(const QByteArray &name, const QByteArray &comment = {}, const QByteArray &hash = kHashA)
    {
        // Returns as soon as the three frames are handed to the socket; the server may not have
        // handled them yet. A test in which another member depends on them calls Sync() on this
        // one first, as frames on two connections have no fixed order between them.
        if (!Greeted())
            return false;
        Send("#DSPNAME#", name);
        Send("#COMMENT#", comment);
        Send("#SETHASH#", hash);
        return true;
    }
    void Send(const char *tag, const QByteArray &payload = {}) { Write(B(FamilyFrame(tag, payload.toStdString()))); }
    // Past the framing, for bytes that FamilyFrame() would not make: broken frames, unfinished
    // ones, or several in one piece.
    void Write(const QByteArray &bytes) { m_socket.write(bytes); }
    /// What came before the answer to a request that is always answered: everything the
    /// server sent in between (the server handles one member's frames in order).
    QByteArrayList Sync()
    {
        Send("#LETSTLK#", "0");
        QByteArrayList before;
        for (QByteArray frame = Next(); frame != "#TLKDNAL#|"; frame = Next()) {
            before << frame;
            if (frame == "<none>")
                break;
        }
        return before;
    }
    bool Disconnected()
    {
        // True once this end has seen the connection close. The frames that came before can still
        // be read with Next().
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, kWait);
    }
    std::uint32_t ID() const { return m_id; }
    // The identifier in the form it has in frames and in the log. Kept by the member, so it can
    // still be asked for after the connection is gone.
    QByteArray IDText() const { return B(WriteMemberID(m_id)); }
    QSslSocket &Socket() { return m_socket; }

private:
    QSslSocket m_socket;
    FamilyFrameBuffer m_buffer;
    QByteArrayList m_frames;
    // Stays 0 until Greeted() has read an identifier.
    std::uint32_t m_id = 0;
};

// Keys of 64 lower-case hex digits, the form the relay takes: relayedTalkRefused() has rows for a
// key that is shorter or in upper case. Two different ones, so that a frame shows whose key was
// passed on.
const QByteArray kKeyA = QByteArray(64, 'a');
const QByteArray kKeyB = QByteArray("0123456789abcdef").repeated(4);

/// A member that says it can talk through the relay, and hears the relay say so.
bool IntroduceRelaying(Member &member, const QByteArray &name, const QByteArray &hash = kHashA)
{
    // The comment is made from the name, "alice" giving "alice's comment", which relayedTalk()
    // expects to find in the frames.
    if (!member.Introduce(name, name + "'s comment", hash))
        return false;
    member.Send("#ABILITY#", "talk-relay");
    // The answer has to be the very next frame, so this fails on a server that joins no talks and
    // on one that still has a message of the day in the queue.
    return member.Next() == "#ABILITY#|talk-relay";
}

/// The tickets of a talk that alice asked bob for and bob answered, both through the relay.
struct Tickets
{
    // Each side has a ticket of its own. An empty one means that the talk was not arranged.
    QByteArray asker, asked;
};
Tickets Arrange(Member &alice, Member &bob, const QByteArray &relayOnly = "0")
{
    // Plays both members from the request to the answer, and takes both frames from their queues.
    // The members must have nothing else waiting there, since each Next() here is taken for the
    // frame of this talk. When no talk comes about, the asker's ticket is empty, which is what
    // callers check.
    alice.Send("#TALKREQ#", bob.IDText() + "%%%" + kKeyA + "%%%" + relayOnly);
    // Splitting at single percent signs leaves empty pieces between the fields, but the last piece
    // is still the ticket, as it holds none itself. A name or comment with a bar in it would cut
    // the payload short, so the members here have none.
    const QList<QByteArray> ask = bob.Next().split('|').value(1).split('%');
    // name, comment, id, info, address, key, ticket, with "%%%" between them
    const QByteArray asked = ask.value(ask.size() - 1);
    bob.Send("#TALKANS#", alice.IDText() + "%%%" + kKeyB + "%%%0");
    const QByteArray ack = alice.Next();
    const QByteArray prefix = "#TALKACK#|" + bob.IDText() + "%%%" + kKeyB + "%%%";
    // The ticket is what follows the expected identifier and key. Any other frame, such as a
    // refusal or the answer for a plain member, does not have that prefix and gives an empty
    // ticket.
    return {ack.startsWith(prefix) ? ack.mid(prefix.size()) : QByteArray(), asked};
}

/// One side's connection of a talk the relay joins: it shows its ticket, and from the
/// relay's answer on holds the other side's bytes.
class Side
{
public:
    Side(quint16 port, const QByteArray &ticket, const QByteArray &behind = {}, bool tls = g_tls != nullptr)
    {
        // Raw bytes are kept, not frames: behind the relay's answer comes the other side's talk,
        // which need not have any form.
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { m_bytes += m_socket.readAll(); });
        Dial(m_socket, QHostAddress::LocalHost, port, tls);
        // Sent at once, without waiting for the greeting, and with its first talk bytes behind.
        m_socket.write(B(FamilyFrame("#JOINTLK#", ticket.toStdString())) + behind);
    }
    /// Waits for the relay's answer: true for ok; the greeting and the answer are taken.
    bool Joined()
    {
        // Waits for either answer, so that a refused ticket is known at once and not after the
        // whole timeout. Call this before looking at the bytes, and only once, since it takes the
        // frame it waits for.
        const QByteArray ok = B(FamilyFrame("#JOINTLK#", "ok"));
        const bool answered =
            QTest::qWaitFor([&] { return m_bytes.contains(ok) || m_bytes.contains("bad-ticket"); }, kWait);
        if (!answered || !m_bytes.contains(ok))
            return false;
        // Drops everything up to the end of the answer, the greeting included. Bytes of the other
        // side that came in the same piece stay, so that m_bytes starts exactly with the talk.
        m_bytes.remove(0, m_bytes.indexOf(ok) + ok.size());
        return true;
    }
    /// Waits until at least size bytes of the other side have come.
    QByteArray Received(qsizetype size)
    {
        // Gives all bytes since the join and takes none away, so later calls have to count the
        // earlier ones in: relayedTalk() waits for 23 + 256 bytes and compares from the 24th on.
        // After a timeout it returns what there is, and the caller's comparison shows the
        // difference.
        static_cast<void>(QTest::qWaitFor([&] { return m_bytes.size() >= size; }, kWait));
        return m_bytes;
    }
    bool Refused()
    {
        // The refusal must be the last thing sent before the close, and its identifier field is
        // empty, as a ticket that is not accepted belongs to no known member. Not to be used after
        // Joined(), which would first wait for the same answer.
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                               kWait) &&
               m_bytes.endsWith(B(FamilyFrame("#TALKERR#", "%%%bad-ticket")));
    }
    bool Closed()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, kWait);
    }
    QSslSocket &Socket() { return m_socket; }
    QByteArray &Bytes() { return m_bytes; }
    /// What waits to be sent: over TLS, encrypted already.
    qint64 Waiting() { return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite(); }

private:
    QSslSocket m_socket;
    QByteArray m_bytes;
};

/// Two members that can talk through the relay, the first asking the second, and the
/// connections of their sides once joined.
struct RelayPair
{
    // Opens both family connections at once, but sends nothing. Arranged() and then Joined() have
    // to follow in this order, each checked by the test.
    RelayPair(quint16 relay, const QByteArray &askerName = "alice", const QByteArray &askedName = "bob")
        : port(relay), asker(relay), asked(relay), names{askerName, askedName}
    {
    }
    bool Arranged()
    {
        // The two get different hashes, and each must have had the relay's word before the talk is
        // asked for. Otherwise the request would go without an answer.
        if (!IntroduceRelaying(asker, names[0], kHashA) || !IntroduceRelaying(asked, names[1], kHashB))
            return false;
        tickets = Arrange(asker, asked);
        return !tickets.asker.isEmpty() && !tickets.asked.isEmpty();
    }
    bool Joined()
    {
        // Both sides are connected before either is waited for, so the order in which the relay
        // gets their tickets is left open. A ticket works once, so this can be called once for
        // each talk arranged.
        askerSide = std::make_unique<Side>(port, tickets.asker);
        askedSide = std::make_unique<Side>(port, tickets.asked);
        return askerSide->Joined() && askedSide->Joined();
    }
    quint16 port;
    Member asker, asked;
    QByteArray names[2];
    Tickets tickets;
    // Empty until Joined(). Destroying a side closes its connection, and with it ends the talk.
    std::unique_ptr<Side> askerSide, askedSide;
};

/// The resident memory of a process, in KiB.
long ResidentKiB(qint64 pid)
{
    QFile status("/proc/" + QString::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The line reads like "VmRSS:     5120 kB", of which 5120 is taken. A status that cannot be
    // read, or has no such line, gives -1.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

// Each test gets its own server through init() and cleanup(), starts it with the options it needs,
// and speaks to it through Member and Side. No test relies on another. Qt Test also runs inherited
// slots, so the derived class repeats them all; tests that must be plain on either run ask for
// PlainPort() and pass false for tls.
class TestFamilyd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void greeting_data();
    void greeting();
    void identifiersAreUnique();
    void comments_data();
    void comments();
    void requestFamily_data();
    void requestFamily();
    void talkArranged();
    void talkRefused_data();
    void talkRefused();
    void failureRelayedToThePartnerOnly();
    void malformedInput_data();
    void malformedInput();
    void overlongFrameClosesOnlyThatMember_data();
    void overlongFrameClosesOnlyThatMember();
    void memberThatDoesNotReadIsLetGo();
    void fullFamily();
    void makeRoom_data();
    void makeRoom();
    void perAddress();
    void perAddressIPv6();
    void manyMembers();
    void logsWithoutComments();

    void helpAndBadOptions_data();
    void helpAndBadOptions();
    void portInUse();
    void endsOnSignal_data();
    void endsOnSignal();
    void membersHearEachOther();
    void membersTalkThroughTheRelay();

    void descriptorLimitAtStart_data();
    void descriptorLimitAtStart();
    void outOfDescriptors();
    void closedMembersLetGoOfEverything();
    void floodingMemberHeldToItsRate();
    void floodWaitsAtTheFlooder();
    void othersServedWhileOneFloods();
    void silentConnections();
    void drawsFollowMembersChanges();

    void ability_data();
    void ability();
    void relayedTalk_data();
    void relayedTalk();
    void talkWithAPlainMember_data();
    void talkWithAPlainMember();
    void relayedTalkRefused_data();
    void relayedTalkRefused();
    void fullOfTalks();
    void badJoins_data();
    void badJoins();
    void manyMadeUpTickets();
    void leavingEndsTheRelayedTalk();
    void talksStayApart();
    void floodHeldToTheTalkRate();
    void peerThatNeverReads();

protected:
    // New for each test and each data row. The derived class uses it too, hence protected.
    std::unique_ptr<Server> m_server;
};

void TestFamilyd::init()
{
    // Only made, not started, because some tests set descriptor limits or environment variables
    // first, and most rows choose their own options.
    m_server = std::make_unique<Server>();
}

void TestFamilyd::cleanup()
{
    // A failed check leaves the test function at once, so the process is ended here and not in the
    // tests. kill() cannot be ignored by a server that hangs, and waiting for the end keeps two
    // servers from running at once.
    m_server->Process().kill();
    m_server->Process().waitForFinished();
    m_server.reset();
}

void TestFamilyd::greeting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("motd");

    QTest::newRow("without a motd") << QStringList{} << QByteArray();
    // The option is given as Unicode text and expected back in Shift_JIS, the encoding on the
    // wire.
    QTest::newRow("with a motd, in Shift_JIS")
        << QStringList{"--motd", QStringLiteral("ようこそ、ふぁみりーへ")} << B(sj("ようこそ、ふぁみりーへ"));
}

void TestFamilyd::greeting()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, motd);
    QVERIFY(m_server->Start(arguments));

    Member member(m_server->Port());
    QCOMPARE(member.Next(), "#VERSION#|1");
    const QByteArray identif = member.Next();
    // A decimal number that does not start with 0, which also rules out 0 itself, the value that
    // stands for no member.
    QVERIFY2(QRegularExpression("^#IDENTIF#\\|[1-9][0-9]*$").match(QString::fromLatin1(identif)).hasMatch(),
             identif);
    if (!motd.isEmpty())
        QCOMPARE(member.Next(), "#MESSAGE#|" + motd);
    // Nothing may follow the greeting unasked, with or without a message.
    QCOMPARE(member.Sync(), QByteArrayList{});
}

void TestFamilyd::identifiersAreUnique()
{
    QVERIFY(m_server->Start());
    std::vector<std::unique_ptr<Member>> members;
    QSet<std::uint32_t> ids;
    for (int i = 0; i < 20; ++i) {
        members.push_back(std::make_unique<Member>(m_server->Port()));
        QVERIFY(members.back()->Greeted());
        ids.insert(members.back()->ID());
        // At i = 0 the newcomer itself leaves, at i = 3, 6 and so on the oldest one left. Seven of
        // the twenty leave while others still come, so a server that handed a freed identifier out
        // again would leave fewer than 20 in the set.
        if (i % 3 == 0)
            members.erase(members.begin()); // a leaving member's identifier is not reused
    }
    QCOMPARE(ids.size(), 20);
    QVERIFY(!ids.contains(0));
}

void TestFamilyd::comments_data()
{
    QTest::addColumn<QByteArrayList>("other"); // frames the other member sends after the greeting
    QTest::addColumn<QByteArray>("answer");

    // The answer when there is nobody to draw. It is a message for the user, not an empty comment.
    const QByteArray none = "#MESSAGE#|" + B(sj("いまコメントしているふぁみりーはいません。"));
    QTest::newRow("nobody else") << QByteArrayList{} << none;
    QTest::newRow("another member with a comment")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hello"} << QByteArray("#COMMENT#|bob%%%hello");
    QTest::newRow("Shift_JIS name and comment, byte for byte")
        << QByteArrayList{"#DSPNAME#", B(sj("キロル")), "#COMMENT#", B(sj("こんにちは"))}
        << "#COMMENT#|" + B(sj("キロル")) + "%%%" + B(sj("こんにちは"));
    QTest::newRow("a member without a comment is not drawn")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", ""} << none;
    QTest::newRow("a member without a name is not drawn") << QByteArrayList{"#COMMENT#", "hello"} << none;
    QTest::newRow("an empty name does not introduce")
        << QByteArrayList{"#DSPNAME#", "", "#COMMENT#", "hello"} << none;
    QTest::newRow("the latest comment counts")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "old", "#DSPNAME#", "robert", "#COMMENT#", "new"}
        << QByteArray("#COMMENT#|robert%%%new");
    // Three percent signs separate the fields, so "a%%%b" as a name would turn two fields into
    // three. The server is expected to replace each sign with its full-width form, while the
    // separator it writes itself stays as it is.
    QTest::newRow("percent signs cannot add fields")
        << QByteArrayList{"#DSPNAME#", "a%%%b", "#COMMENT#", "c%%"}
        << "#COMMENT#|a" + B(sj("％％％")) + "b%%%c" + B(sj("％％"));
}

void TestFamilyd::comments()
{
    QFETCH(QByteArrayList, other);
    QFETCH(QByteArray, answer);
    QVERIFY(m_server->Start());

    // The asker has a comment itself, and is never its own answer.
    Member asker(m_server->Port());
    QVERIFY(asker.Introduce("alice", "my own comment"));
    if (!other.isEmpty()) {
        Member bob(m_server->Port());
        QVERIFY(bob.Greeted());
        // The list holds a tag and its payload in turn. The names are literals, so they end with a
        // zero as Send() needs.
        for (qsizetype i = 0; i < other.size(); i += 2)
            bob.Send(other[i].constData(), other[i + 1]);
        // Bob's frames must have been handled before the asker asks, or the answer would depend on
        // which connection the server read first. It also shows that none of them is answered.
        QCOMPARE(bob.Sync().size(), 0);
        // Asked five times, as the answer is drawn at random: an asker who wrongly counted among
        // the candidates could be missed by a single draw.
        for (int i = 0; i < 5; ++i) {
            asker.Send("#GETCMNT#");
            QCOMPARE(asker.Next(), answer);
        }
    } else {
        asker.Send("#GETCMNT#");
        QCOMPARE(asker.Next(), answer);
    }
    // The answer is a record the client can split: a comment is never empty.
    if (answer.startsWith("#COMMENT#"))
        QCOMPARE(SplitFields(answer.mid(10).toStdString()).size(), std::size_t(2));
}

void TestFamilyd::requestFamily_data()
{
    QTest::addColumn<QByteArrayList>("other");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QByteArray>("record"); // with ID for the other's identifier

    const QByteArray record = "bob%%%hi%%%ID%%%" + kHashB;
    QTest::newRow("a member that is free")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hi", "#SETHASH#", kHashB} << true << record;
    // Six percent signs in a row are two separators with an empty field between them, so the
    // identifier stays the third field.
    QTest::newRow("an empty comment keeps its field")
        << QByteArrayList{"#DSPNAME#", "bob", "#SETHASH#", kHashB} << true << "bob%%%%%%ID%%%" + kHashB;
    QTest::newRow("a talking member is not offered")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hi", "#SETHASH#", kHashB, "#TLKFLAG#", "1"} << false
        << QByteArray();
    QTest::newRow("a member whose talk ended is offered again")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hi", "#SETHASH#", kHashB, "#TLKFLAG#", "1",
                          "#TLKFLAG#", "0"}
        << true << record;
    QTest::newRow("a member without an identity hash is not offered")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hi"} << false << QByteArray();
    // A hash with separators in it could add a field to the record, here one that looks like an
    // address. Such a member is treated as one without a hash.
    QTest::newRow("a malformed identity hash is not kept")
        << QByteArrayList{"#DSPNAME#", "bob", "#COMMENT#", "hi", "#SETHASH#", "x%%%127.0.0.2"} << false
        << QByteArray();
    QTest::newRow("a member not introduced is not offered")
        << QByteArrayList{"#COMMENT#", "hi", "#SETHASH#", kHashB} << false << QByteArray();
}

void TestFamilyd::requestFamily()
{
    QFETCH(QByteArrayList, other);
    QFETCH(bool, offered);
    QFETCH(QByteArray, record);
    QVERIFY(m_server->Start());

    Member asker(m_server->Port());
    QVERIFY(asker.Introduce("alice", "free", kHashA));
    asker.Send("#REQFMLY#");
    // Asked first while alone, so that the only candidate is the asker, who would otherwise fit in
    // every respect.
    QCOMPARE(asker.Next(), "#REQFMLY#|not found"); // never oneself

    Member bob(m_server->Port());
    QVERIFY(bob.Greeted());
    for (qsizetype i = 0; i < other.size(); i += 2)
        bob.Send(other[i].constData(), other[i + 1]);
    QCOMPARE(bob.Sync().size(), 0);
    asker.Send("#REQFMLY#");
    // The placeholder is replaced only now, as the identifier is known only once bob is connected.
    // Neither the name, the comment nor the lower-case hash contains the letters ID.
    QCOMPARE(asker.Next(), offered ? "#REQFMLY#|" + record.replace("ID", bob.IDText()) : "#REQFMLY#|not found");
}

void TestFamilyd::talkArranged()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "asks", kHashA));
    QVERIFY(bob.Introduce("bob", "is asked", kHashB));
    QCOMPARE(bob.Sync().size(), 0);

    alice.Send("#LETSTLK#", bob.IDText());
    QCOMPARE(alice.Next(), "#TLKACPT#|");
    const QByteArray request = bob.Next();
    // The fields are name, comment, identifier, hash and address. The address is the one the
    // server sees for the connection, as alice sends none herself.
    QCOMPARE(request, "#LETSTLK#|alice%%%asks%%%" + alice.IDText() + "%%%" + kHashA + "%%%127.0.0.1");
    QCOMPARE(SplitFields(request.mid(10).toStdString()).size(), std::size_t(5));
    QVERIFY(m_server->Log().contains("talk arranged: member " + alice.IDText() + " asked member " + bob.IDText()));
}

void TestFamilyd::talkRefused_data()
{
    QTest::addColumn<QString>("target"); // "bob", "self", or a literal payload
    QTest::addColumn<QByteArrayList>("bobSends");
    QTest::addColumn<bool>("askerIntroduced");

    const QByteArrayList introduced{"#DSPNAME#", "bob", "#SETHASH#", kHashB};
    // 4000000000 fits into 32 bits, so it can be read as an identifier and is refused because
    // nobody has it. The row with b0b covers one that cannot be read at all.
    QTest::newRow("unknown member") << "4000000000" << introduced << true;
    QTest::newRow("no member") << "0" << introduced << true;
    QTest::newRow("not a number") << "b0b" << introduced << true;
    QTest::newRow("oneself") << "self" << introduced << true;
    QTest::newRow("target not introduced") << "bob" << QByteArrayList{"#COMMENT#", "hi"} << true;
    QTest::newRow("target talking") << "bob" << (introduced + QByteArrayList{"#TLKFLAG#", "1"}) << true;
    QTest::newRow("asker not introduced") << "bob" << introduced << false;
}

void TestFamilyd::talkRefused()
{
    QFETCH(QString, target);
    QFETCH(QByteArrayList, bobSends);
    QFETCH(bool, askerIntroduced);
    QVERIFY(m_server->Start());

    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(askerIntroduced ? alice.Introduce("alice", "asks") : alice.Greeted());
    QVERIFY(bob.Greeted());
    for (qsizetype i = 0; i < bobSends.size(); i += 2)
        bob.Send(bobSends[i].constData(), bobSends[i + 1]);
    QCOMPARE(bob.Sync().size(), 0);

    // The words in the rows stand for identifiers that exist only once both are connected.
    // Anything else is sent as it is.
    const QByteArray payload = target == "bob" ? bob.IDText() : target == "self" ? alice.IDText() : target.toLatin1();
    alice.Send("#LETSTLK#", payload);
    QCOMPARE(alice.Next(), "#TLKDNAL#|");
    QCOMPARE(bob.Sync(), QByteArrayList{}); // bob heard nothing of it
    // This line can only come from the request above, as alice has not called Sync() in this test.
    // That call asks for member 0, which the row "no member" shows to be logged as a refusal too.
    QVERIFY(m_server->Log().contains("talk refused: member " + alice.IDText()));
}

void TestFamilyd::failureRelayedToThePartnerOnly()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    Member carol(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a", kHashA));
    QVERIFY(bob.Introduce("bob", "b", kHashB));
    QVERIFY(carol.Introduce("carol", "c", kHashB));

    // Before any talk was arranged, nobody's failure reaches bob.
    alice.Send("#TFAILED#", bob.IDText());
    // The sender is synced before the receiver: only then has the server handled the failure for
    // certain, and bob's silence means that it was not passed on.
    QCOMPARE(alice.Sync().size(), 0);
    QCOMPARE(bob.Sync(), QByteArrayList{});

    alice.Send("#LETSTLK#", bob.IDText());
    QCOMPARE(alice.Next(), "#TLKACPT#|");
    QVERIFY(bob.Next().startsWith("#LETSTLK#|"));

    // Either partner's failure goes to the other; a stranger's does not.
    bob.Send("#TFAILED#", alice.IDText());
    // The frame names the other end: bob sends alice's identifier, and alice gets bob's.
    QCOMPARE(alice.Next(), "#TFAILED#|" + bob.IDText());
    alice.Send("#TFAILED#", bob.IDText());
    QCOMPARE(bob.Next(), "#TFAILED#|" + alice.IDText());
    carol.Send("#TFAILED#", bob.IDText());
    QCOMPARE(carol.Sync().size(), 0);
    QCOMPARE(bob.Sync(), QByteArrayList{});
    // A failure for a member that has left goes nowhere, and nothing breaks.
    const QByteArray bobID = bob.IDText();
    bob.Socket().disconnectFromHost();
    QVERIFY(bob.Disconnected());
    alice.Send("#TFAILED#", bobID);
    QCOMPARE(alice.Sync(), QByteArrayList{});
}

void TestFamilyd::malformedInput_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // A frame starts with a zero byte and ends with \x01. The zero is made by count because a text
    // literal that starts with it would give an empty array.
    const QByteArray start(1, '\0');
    QTest::newRow("garbage without markers") << QByteArray("GET / HTTP/1.0\r\n\r\n");
    QTest::newRow("lone end markers") << QByteArray("\x01\x01x\x01");
    QTest::newRow("empty frame") << start + '\x01';
    QTest::newRow("short tag") << start + "#GET\x01";
    QTest::newRow("unknown tag") << start + "#NOTATAG#xyz\x01";
    QTest::newRow("lower-case tag") << start + "#getcmnt#\x01";
    QTest::newRow("tags the server sends") << start + "#VERSION#2\x01" + start + "#IDENTIF#5\x01" + start +
                                                  "#TLKACPT#\x01" + start + "#TLKDNAL#\x01";
    QTest::newRow("talk flag of another value") << start + "#TLKFLAG#yes\x01";
    QTest::newRow("failure for a garbage identifier") << start + "#TFAILED#-x-\x01";
    // Neither "#GETC" nor "MNT#" is a tag, but without the marker between them they would make
    // "#GETCMNT#", which is answered. Silence shows that the two parts are not put together.
    QTest::newRow("a start marker inside a frame") << start + "#GETC" + start + "MNT#\x01";
}

void TestFamilyd::malformedInput()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));

    bob.Write(bytes);
    QCOMPARE(bob.Sync(), QByteArrayList{}); // no answer to any of it, and still served
    // Both are asked for a comment, so the check covers that bob is served himself and that he
    // still counts for others after what he sent.
    bob.Send("#GETCMNT#");
    QCOMPARE(bob.Next(), "#COMMENT#|alice%%%a");
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
}

void TestFamilyd::overlongFrameClosesOnlyThatMember_data()
{
    QTest::addColumn<bool>("finished");
    QTest::newRow("unfinished frame growing in pieces") << false;
    QTest::newRow("finished frame in one piece") << true;
}

void TestFamilyd::overlongFrameClosesOnlyThatMember()
{
    QFETCH(bool, finished);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));

    // Just under the limit is served.
    bob.Send("#COMMENT#", QByteArray(64 * 1024 - 16, 'c'));
    // The frame is 65520 bytes of comment, 9 of tag and 2 markers: 65531 in all, five under the
    // limit.
    QCOMPARE(bob.Sync().size(), 0);

    bob.Write(QByteArray(1, '\0') + "#COMMENT#");
    // 80 pieces of 1024 bytes are 81920, well over 65536. In the unfinished row the short wait
    // sends each piece by itself, so the server sees the frame grow and has to stop without an end
    // marker. In the other row the pieces gather and go out together.
    for (int i = 0; i < 80; ++i) {
        bob.Write(QByteArray(1024, 'x'));
        if (!finished)
            QTest::qWait(1);
    }
    if (finished)
        bob.Write("\x01");
    QVERIFY(bob.Disconnected());
    QVERIFY(m_server->Log().contains("member " + bob.IDText() + " closed: a frame longer than 65536 bytes"));

    alice.Send("#GETCMNT#");
    QVERIFY(alice.Next().startsWith("#MESSAGE#|")); // bob is gone, alice still served
}

void TestFamilyd::memberThatDoesNotReadIsLetGo()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    QVERIFY(alice.Introduce("alice", QByteArray(60000, 'c')));
    QCOMPARE(alice.Sync().size(), 0);

    // Bob asks for many long comments and reads nothing: Qt takes one byte from the
    // system and leaves the rest there, so the answers pile up at the server.
    QSslSocket bob;
    bob.setReadBufferSize(1);
    Dial(bob, QHostAddress::LocalHost, m_server->Port(), g_tls);
    // Waited for so that the requests below go out on a standing connection.
    QVERIFY(bob.waitForConnected(kWait));
    QByteArray requests = B(FamilyFrame("#DSPNAME#", "bob"));
    // A thousand answers of 60,000 bytes each come to about 60 MB, far more than the system's
    // buffers between the two hold, so the server is bound to be left with unsent answers.
    for (int i = 0; i < 1000; ++i)
        requests += B(FamilyFrame("#GETCMNT#"));
    bob.write(requests);
    QVERIFY(QTest::qWaitFor([&] { return m_server->Log().contains("closed: it does not read its answers"); },
                            kWait * 2));

    alice.Send("#GETCMNT#");
    QVERIFY(alice.Next().startsWith("#MESSAGE#|")); // bob no longer counts; alice is served
}

void TestFamilyd::fullFamily()
{
    QVERIFY(m_server->Start({"--max-members", "2"}));
    auto first = std::make_unique<Member>(m_server->Port());
    Member second(m_server->Port());
    QVERIFY(first->Introduce("first"));
    QVERIFY(second.Introduce("second"));
    // Only introduced members hold their places: a silent one would have to make room for the
    // third, as makeRoom() shows. The names must therefore have been handled before the third
    // connects.
    QCOMPARE(first->Sync().size(), 0);
    QCOMPARE(second.Sync().size(), 0);

    Member third(m_server->Port());
    QCOMPARE(third.Next(), Full());
    QVERIFY(third.Disconnected());
    QCOMPARE(third.Next(100), "<none>");
    QVERIFY(m_server->Log().contains("refused: the family is full"));

    first.reset();
    // The place comes free when the server notices the close, not when the client closes, so the
    // next one waits for the line in the log.
    QVERIFY(QTest::qWaitFor([&] { return m_server->Log().contains("disconnected"); }, kWait));
    Member fourth(m_server->Port());
    QVERIFY(fourth.Greeted());
}

void TestFamilyd::makeRoom_data()
{
    QTest::addColumn<int>("maxMembers");
    QTest::addColumn<int>("introduced");
    QTest::addColumn<int>("silent"); // connected after the introduced, greeted and saying nothing
    QTest::addColumn<bool>("admitted");

    // Only 51 of 100 places are taken, yet the newcomer costs the oldest silent connection its
    // place. In a family of this size 50 silent ones are the most that stay at a time, so the rest
    // is left to introduced members.
    QTest::newRow("the places kept for silent connections are taken") << 100 << 1 << 50 << true;
    QTest::newRow("a family full of silent and introduced members") << 4 << 1 << 3 << true;
    QTest::newRow("a family full of silent connections") << 3 << 0 << 3 << true;
    QTest::newRow("a family of one held by a silent connection") << 1 << 0 << 1 << true;
    // With nobody silent there is no one to make room, so the newcomer is refused.
    QTest::newRow("a family full of introduced members") << 3 << 3 << 0 << false;
}

void TestFamilyd::makeRoom()
{
    QFETCH(int, maxMembers);
    QFETCH(int, introduced);
    QFETCH(int, silent);
    QFETCH(bool, admitted);
    QVERIFY(m_server->Start({"--max-members", QString::number(maxMembers)}));

    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < introduced; ++i) {
        members.push_back(std::make_unique<Member>(m_server->Port()));
        QVERIFY(members.back()->Introduce("m" + QByteArray::number(i)));
        QCOMPARE(members.back()->Sync().size(), 0);
    }
    std::vector<std::unique_ptr<Member>> crowd;
    for (int i = 0; i < silent; ++i) {
        crowd.push_back(std::make_unique<Member>(m_server->Port()));
        // Waiting for each greeting before the next connects gives the server the same order of
        // age as the vector has, so the front is the oldest.
        QVERIFY(crowd.back()->Greeted());
    }

    Member newcomer(m_server->Port());
    if (admitted) {
        // The oldest silent connection makes room; the younger ones and the introduced stay.
        QVERIFY(newcomer.Greeted());
        QVERIFY(crowd.front()->Disconnected());
        QVERIFY(m_server->Log().contains("member " + crowd.front()->IDText() + " closed: room for a newcomer"));
        for (std::size_t i = 1; i < crowd.size(); ++i)
            QCOMPARE(crowd[i]->Sync(), QByteArrayList{});
    } else {
        QCOMPARE(newcomer.Next(), Full());
        QVERIFY(newcomer.Disconnected());
        QVERIFY(m_server->Log().contains("refused: the family is full"));
    }
    // Whatever happened to the newcomer, those who were introduced are still connected and heard
    // nothing of it.
    for (auto &member : members)
        QCOMPARE(member->Sync(), QByteArrayList{});
}

void TestFamilyd::perAddress()
{
    QVERIFY(m_server->Start({"--per-address", "2"}));
    const QHostAddress two("127.0.0.2");
    const QHostAddress three("127.0.0.3");
    // The first stays silent and the second introduces itself, so of the two on this address only
    // the first can be asked to make room.
    auto first = std::make_unique<Member>(m_server->Port(), two);
    Member second(m_server->Port(), two);
    QVERIFY(first->Greeted());
    QVERIFY(second.Introduce("second"));
    QCOMPARE(second.Sync().size(), 0);
    Member other(m_server->Port(), three);
    QVERIFY(other.Greeted());
    QVERIFY(m_server->Log().contains("connected from 127.0.0.2"));

    // One address past its limit: its own oldest silent connection makes room, not another address's.
    Member third(m_server->Port(), two);
    QVERIFY(third.Greeted());
    QVERIFY(first->Disconnected());
    QCOMPARE(second.Sync(), QByteArrayList{});
    QCOMPARE(other.Sync(), QByteArrayList{});

    // Once all of the address's connections have introduced themselves, its newcomers are
    // refused; another address still has room.
    third.Send("#DSPNAME#", "third");
    // The name has to be handled before the next newcomer comes, or the third would still count as
    // silent and be closed for it.
    QCOMPARE(third.Sync().size(), 0);
    for (int i = 0; i < 2; ++i) {
        Member refused(m_server->Port(), two);
        QCOMPARE(refused.Next(), Full());
        QVERIFY(refused.Disconnected());
    }
    Member fourth(m_server->Port(), three);
    QVERIFY(fourth.Greeted());
    QCOMPARE(other.Sync(), QByteArrayList{});
    QCOMPARE(second.Sync(), QByteArrayList{});
    QCOMPARE(third.Sync(), QByteArrayList{});

    // One line for the address in the minute, whatever happened to its newcomers.
    QCOMPARE(m_server->LogCount("connections from 127.0.0.2 at --per-address 2"), 1);
    // Two connections came from this address, exactly its limit, so there is nothing to report.
    QCOMPARE(m_server->LogCount("connections from 127.0.0.3"), 0);
}

void TestFamilyd::perAddressIPv6()
{
    // An IPv6 source counts under its /64.
    QTcpServer probe;
    // Listening on ::1 for a moment shows whether the machine has it at all. The server chooses
    // its own port afterwards.
    if (!probe.listen(QHostAddress::LocalHostIPv6))
        QSKIP("this machine has no IPv6 loopback");
    probe.close();
    QVERIFY(m_server->Start({"--listen", "::1", "--per-address", "1"}));
    const QHostAddress loopback(QHostAddress::LocalHostIPv6);
    // The IPv6 source also makes Member connect to ::1 rather than to 127.0.0.1.
    Member first(m_server->Port(), loopback);
    QVERIFY(first.Greeted());
    Member second(m_server->Port(), loopback);
    QVERIFY(second.Greeted());
    QVERIFY(first.Disconnected());
    QCOMPARE(m_server->LogCount("connections from ::/64 at --per-address 1"), 1);
}

void TestFamilyd::manyMembers()
{
    QVERIFY(m_server->Start());
    constexpr int kMembers = 300;
    std::vector<std::unique_ptr<Member>> members;
    // All connect before any is waited for, so the server gets the 300 connections as a rush
    // rather than one by one.
    for (int i = 0; i < kMembers; ++i)
        members.push_back(std::make_unique<Member>(m_server->Port()));
    for (int i = 0; i < kMembers; ++i)
        QVERIFY2(members[i]->Introduce("m" + QByteArray::number(i), "c" + QByteArray::number(i)),
                 qPrintable(QString::number(i) + " " + members[i]->Socket().errorString() + m_server->Log().right(300)));
    // Nobody asks before all 300 are introduced, so each draw is made among the same 299 others.
    for (auto &member : members)
        QCOMPARE(member->Sync().size(), 0);
    for (auto &member : members)
        member->Send("#GETCMNT#");
    QSet<QByteArray> heard;
    for (int i = 0; i < kMembers; ++i) {
        const QByteArray answer = members[i]->Next();
        // The \1 stands for the number found after the m, so the comment must belong to the same
        // member as the name: "m17%%%c17" passes, "m17%%%c18" does not.
        QVERIFY2(QRegularExpression("^#COMMENT#\\|m(\\d+)%%%c\\1$").match(QString::fromLatin1(answer)).hasMatch(),
                 answer);
        QVERIFY(answer != "#COMMENT#|m" + QByteArray::number(i) + "%%%c" + QByteArray::number(i));
        heard.insert(answer);
    }
    // 300 draws among 299 others give about 190 different answers on average, so the bound of 75
    // leaves ample room for chance.
    QVERIFY(heard.size() > kMembers / 4); // drawn at random, not always the same member
}

void TestFamilyd::logsWithoutComments()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "secret-comment-a"));
    QVERIFY(bob.Introduce("bob", "secret-comment-b", kHashB));
    QCOMPARE(bob.Sync().size(), 0);
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%secret-comment-b");
    alice.Send("#LETSTLK#", bob.IDText());
    QCOMPARE(alice.Next(), "#TLKACPT#|");
    bob.Socket().disconnectFromHost();
    QVERIFY(bob.Disconnected());
    // The last line this test needs. Once it is there, the lines for the talk and the connections
    // before it are there as well.
    QVERIFY(QTest::qWaitFor([&] { return m_server->Log().contains(" disconnected"); }, kWait));

    const QString log = m_server->Log();
    QVERIFY2(log.contains("member " + alice.IDText() + " connected from 127.0.0.1"), qPrintable(log));
    QVERIFY(log.contains("member " + bob.IDText() + " disconnected"));
    QVERIFY(log.contains("talk arranged"));
    // By now a comment has been set, drawn and passed on with a talk request. The one prefix
    // covers both members' comments.
    QVERIFY(!log.contains("secret-comment"));
}

void TestFamilyd::helpAndBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "--max-members";
    // The line break after the version makes sure that nothing follows the number.
    QTest::newRow("version") << QStringList{"--version"} << 0 << "kiroru-familyd " KIRORU_VERSION "\n";
    QTest::newRow("port not a number") << QStringList{"--port", "x"} << 1 << "--port must be a number";
    QTest::newRow("port out of range") << QStringList{"--port", "70000"} << 1 << "--port must be a number";
    QTest::newRow("no members allowed") << QStringList{"--max-members", "0"} << 1 << "--max-members must be";
    QTest::newRow("no connections per address") << QStringList{"--per-address", "0"} << 1 << "--per-address must be";
    QTest::newRow("negative talks") << QStringList{"--max-talks", "-1"} << 1 << "--max-talks must be";
    QTest::newRow("no talk rate") << QStringList{"--talk-rate", "0"} << 1 << "--talk-rate must be";
    QTest::newRow("help names the talk options") << QStringList{"--help"} << 0 << "--talk-rate";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 1 << "frobnicate";
    QTest::newRow("address that is none") << QStringList{"--listen", "not-an-address", "--port", "0"} << 1
                                          << "cannot listen on not-an-address";
    QTest::newRow("the plain port named twice") << QStringList{"--port", "0", "--plain-port", "0"} << 1
                                                << "--port and --plain-port name the same port";
    QTest::newRow("nothing to listen on") << QStringList{"--plain-port", "0"} << 1 << "leaves nothing to listen on";
    QTest::newRow("a certificate without its key") << QStringList{"--tls-cert", "relay.pem"} << 1
                                                   << "TLS needs both --tls-cert and --tls-key";
    QTest::newRow("a TLS port without TLS") << QStringList{"--tls-port", "0"} << 1
                                            << "--tls-port needs --tls-cert and --tls-key";
    QTest::newRow("TLS port out of range")
        << QStringList{"--tls-cert", "a", "--tls-key", "b", "--tls-port", "70000"} << 1 << "--tls-port must be a number";
}

void TestFamilyd::helpAndBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, says);
    QProcess process;
    // Run without the Server class, as these are meant to end by themselves and not to open a
    // port. One that kept running would fail at the wait below.
    process.start(KIRORU_FAMILYD, arguments);
    QVERIFY(process.waitForFinished(kWait));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    // Both streams are put together, so a row need not know to which one its text goes.
    const QString output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(output.contains(says), qPrintable(output));
}

void TestFamilyd::portInUse()
{
    QTcpServer taken;
    // This listener keeps the port for the whole test, so the server cannot find it free.
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    QProcess process;
    process.start(KIRORU_FAMILYD, {"--port", QString::number(taken.serverPort())});
    QVERIFY(process.waitForFinished(kWait));
    QCOMPARE(process.exitCode(), 1);
    const QString output = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(output.contains("cannot listen on 127.0.0.1 port " + QString::number(taken.serverPort())),
             qPrintable(output));
}

void TestFamilyd::endsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestFamilyd::endsOnSignal()
{
    QFETCH(int, signal);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    QVERIFY(alice.Greeted());
    ::kill(static_cast<pid_t>(m_server->Process().processId()), signal);
    QVERIFY(m_server->Process().waitForFinished(kWait));
    // A process that the signal itself had ended would count as crashed. A normal exit shows that
    // the server caught it and stopped on its own.
    QCOMPARE(m_server->Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server->Process().exitCode(), 0);
    QVERIFY(m_server->Log().contains("stopping on"));
    QVERIFY(alice.Disconnected());
}

void TestFamilyd::membersHearEachOther()
{
    // The hand-run demonstration: the server and two small members in their own processes.
    QVERIFY(m_server->Start());
    const auto start = [&](QProcess &member, const QString &name, const QString &comment) {
        // On the plain port even while the tests run over TLS, as this program uses a plain
        // socket.
        member.start(KIRORU_FAMILY_MEMBER,
                     {"--port", QString::number(m_server->PlainPort()), "--name", name, "--comment", comment});
    };
    QProcess alice, bob;
    start(alice, "alice", QStringLiteral("こんにちは"));
    start(bob, "bob", QStringLiteral("やあ"));
    QString aliceOut, bobOut;
    const auto heard = [](QProcess &member, QString &out, const QString &what) {
        // The command is repeated at each poll, since the other member may not have introduced
        // itself yet and the first answers may be the message that nobody has a comment. Nothing
        // is typed before the greeting was seen. The output is kept between calls, as one member's
        // lines may arrive while the other is waited for.
        return QTest::qWaitFor([&] {
            out += QString::fromUtf8(member.readAllStandardOutput());
            if (!out.contains("#IDENTIF#"))
                return false;
            if (!out.contains(what))
                member.write("comment\n");
            return out.contains(what);
        }, kWait);
    };
    QVERIFY2(heard(bob, bobOut, QStringLiteral("#COMMENT# alice%%%こんにちは")), qPrintable(bobOut));
    QVERIFY2(heard(alice, aliceOut, QStringLiteral("#COMMENT# bob%%%やあ")), qPrintable(aliceOut));
    for (QProcess *member : {&alice, &bob}) {
        member->write("quit\n");
        QVERIFY(member->waitForFinished(kWait));
        QCOMPARE(member->exitCode(), 0);
    }
}

void TestFamilyd::membersTalkThroughTheRelay()
{
    // The same demonstration with a talk: alice asks bob, both join, a line crosses.
    QVERIFY(m_server->Start());
    QProcess alice, bob;
    for (auto [member, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}})
        member->start(KIRORU_FAMILY_MEMBER, {"--port", QString::number(m_server->PlainPort()), "--name", name});
    QString aliceOut, bobOut;
    const auto says = [](QProcess &member, QString &out, const QString &what) {
        return QTest::qWaitFor(
            [&] {
                out += QString::fromUtf8(member.readAllStandardOutput());
                return out.contains(what);
            },
            kWait);
    };
    // Both must have the relay's word before anything is typed: alice would otherwise find nobody,
    // or a partner known as a plain member only.
    QVERIFY2(says(alice, aliceOut, "#ABILITY# talk-relay"), qPrintable(aliceOut));
    QVERIFY2(says(bob, bobOut, "#ABILITY# talk-relay"), qPrintable(bobOut));
    alice.write("family\n");
    QVERIFY2(says(alice, aliceOut, "#REQFMLY# bob%%%"), qPrintable(aliceOut));
    // The program uses the partner offered last, so the offer above has to have come first. It
    // asks for the relay only.
    alice.write("talk\n");
    QVERIFY2(says(bob, bobOut, "#TALKASK# alice%%%"), qPrintable(bobOut));
    QVERIFY2(says(alice, aliceOut, "joined"), qPrintable(aliceOut));
    QVERIFY2(says(bob, bobOut, "joined"), qPrintable(bobOut));
    alice.write("say hello bob\n");
    QVERIFY2(says(bob, bobOut, "heard hello bob"), qPrintable(bobOut));
    // Alice asked for the relay only: bob was given no address of hers.
    QVERIFY2(bobOut.contains("%%%%%%" + QString(64, 'e')), qPrintable(bobOut));
    for (QProcess *member : {&alice, &bob}) {
        member->write("quit\n");
        QVERIFY(member->waitForFinished(kWait));
        QCOMPARE(member->exitCode(), 0);
    }
    // Nine bytes are "hello bob": the program sends what follows "say " and leaves out the line
    // break. The count is written when the talk ends, after both have quit.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains(": 9 bytes from the first, 0 from the second"), kWait);
}

void TestFamilyd::descriptorLimitAtStart_data()
{
    QTest::addColumn<int>("soft");
    QTest::addColumn<int>("hard");
    QTest::addColumn<bool>("fits");

    QTest::newRow("soft limit raised to the hard one") << 64 << 4096 << true;
    QTest::newRow("a family that cannot fit is told") << 64 << 64 << false;
}

void TestFamilyd::descriptorLimitAtStart()
{
    QFETCH(int, soft);
    QFETCH(int, hard);
    QFETCH(bool, fits);
    m_server->SetDescriptorLimits(static_cast<rlim_t>(soft), static_cast<rlim_t>(hard));
    QVERIFY(m_server->Start({"--max-members", "1000"}));
    // Both rows expect the hard limit: 64 is raised to 4096 in the first, and in the second there
    // is nothing to raise.
    QCOMPARE(m_server->OpenFilesLimit(), QString::number(hard));
    // No --max-talks is given, so the 500 is what the server works with by itself for 1000
    // members. The line must be there in the row that does not fit and must be missing in the
    // other.
    QCOMPARE(m_server->Log().contains("--max-members 1000 with --max-talks 500 cannot fit"), !fits);
    Member alice(m_server->Port());
    // The warning does not keep the server from serving as many as it can.
    QVERIFY(alice.Introduce("alice", "a"));
}

void TestFamilyd::outOfDescriptors()
{
    // Soft and hard limit are the same, so the server cannot raise its own.
    m_server->SetDescriptorLimits(64, 64);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));

    // More connections than the server has descriptors: the rest wait in the backlog.
    std::vector<std::unique_ptr<QSslSocket>> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<QSslSocket>());
        Dial(*crowd.back(), QHostAddress::LocalHost, m_server->Port(), g_tls);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("cannot accept connections"), kWait);
    // Waiting for descriptors costs next to nothing and is said once, and members are served.
    const double before = m_server->ProcessorSeconds();
    QTest::qWait(1000);
    const double used = m_server->ProcessorSeconds() - before;
    // A server that tried to accept again and again would use nearly the whole second. A quarter
    // of it leaves room for a slow machine.
    QVERIFY2(used < 0.25, qPrintable(QString::number(used)));
    QCOMPARE(m_server->LogCount("cannot accept connections"), 1);
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");

    // Once the crowd is gone, the server accepts again.
    crowd.clear();
    Member carol(m_server->Port());
    QVERIFY(carol.Introduce("carol", "c"));
    bob.Send("#GETCMNT#");
    QVERIFY(bob.Next().startsWith("#COMMENT#|"));
}

void TestFamilyd::closedMembersLetGoOfEverything()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    QVERIFY(alice.Introduce("alice", QByteArray(60000, 'c')));
    QCOMPARE(alice.Sync().size(), 0);
    // The count with alice alone is what the server has to come back to.
    const qsizetype descriptors = m_server->Descriptors();

    // Members that ask for long comments and never read them, and keep their end open.
    std::vector<std::unique_ptr<QSslSocket>> readers;
    QByteArray requests = B(FamilyFrame("#DSPNAME#", "lazy"));
    // 300 answers of 60,000 bytes are about 18 MB for each reader, too much for the system's
    // buffers to take.
    for (int i = 0; i < 300; ++i)
        requests += B(FamilyFrame("#GETCMNT#"));
    for (int i = 0; i < 10; ++i) {
        readers.push_back(std::make_unique<QSslSocket>());
        readers.back()->setReadBufferSize(1);
        Dial(*readers.back(), QHostAddress::LocalHost, m_server->Port(), g_tls);
        QVERIFY(readers.back()->waitForConnected(kWait));
        readers.back()->write(requests);
    }
    // The ten sockets here are still open while this waits, so it is the server that ended the
    // connections, and the descriptors must go without the clients' help.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->LogCount("closed: it does not read its answers"), 10, kWait * 2);
    // Their descriptors (and what was waiting to be sent) are gone with them.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->Descriptors(), descriptors, kWait);
    alice.Send("#GETCMNT#");
    QVERIFY(alice.Next().startsWith("#MESSAGE#|"));
}

void TestFamilyd::floodingMemberHeldToItsRate()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member flooder(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(flooder.Introduce("flooder", "f"));
    QCOMPARE(flooder.Sync().size(), 0);

    QByteArray flood;
    for (int i = 0; i < 3000; ++i)
        flood += B(FamilyFrame("#GETCMNT#"));
    // The second round shows that the limit holds again after the first flood was worked off, and
    // that the log line is not repeated for it.
    for (int round = 0; round < 2; ++round) {
        QElapsedTimer elapsed;
        elapsed.start();
        flooder.Write(flood);
        // The flooder's requests wait for their turn, each answered in order; the request
        // after them comes last, later than the rate lets three thousand through.
        const QByteArrayList before = flooder.Sync();
        const qint64 took = elapsed.elapsed();
        QCOMPARE(before.size(), 3000);
        QCOMPARE(before.count("#COMMENT#|alice%%%a"), 3000);
        // At 1000 a second, 3000 requests take two seconds even if the first thousand passes at
        // once. 1.5 seconds leaves some room and is still far from no limit at all.
        QVERIFY2(took >= 1500, qPrintable(QString::number(took)));
        QCOMPARE(m_server->LogCount("member " + flooder.IDText() + ": more than 1000 requests a second"), 1);
    }
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|flooder%%%f");
}

void TestFamilyd::floodWaitsAtTheFlooder()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));
    QCOMPARE(bob.Sync().size(), 0);

    // 32 MiB of requests: over its rate the flooder is not read, so what it wrote stays
    // on its side of the connection rather than being read and thrown away.
    QSslSocket flooder;
    // The answers are taken and thrown away. Otherwise the server could close this connection
    // because it does not read, and the test would measure something else.
    QObject::connect(&flooder, &QSslSocket::readyRead, [&] { flooder.readAll(); });
    Dial(flooder, QHostAddress::LocalHost, m_server->Port(), g_tls);
    QVERIFY(flooder.waitForConnected(kWait));
    QByteArray flood = B(FamilyFrame("#DSPNAME#", "flooder"));
    const QByteArray request = B(FamilyFrame("#GETCMNT#"));
    while (flood.size() < 32 * 1024 * 1024)
        flood += request;
    flooder.write(flood);

    // Meanwhile the others are answered as soon as they ask.
    QElapsedTimer during;
    during.start();
    qint64 slowest = 0;
    while (during.elapsed() < 1500) {
        QElapsedTimer roundTrip;
        roundTrip.start();
        alice.Send("#GETCMNT#");
        QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
        // The slowest round trip counts, not the average, which a single long wait behind the
        // flood would hardly move.
        slowest = std::max(slowest, roundTrip.elapsed());
        QTest::qWait(20);
    }
    QVERIFY2(slowest < 500, qPrintable(QString::number(slowest)));
    QVERIFY(flooder.state() == QAbstractSocket::ConnectedState);
    // Over TLS what waits is encrypted already, a little longer than what was written.
    const qint64 waiting = flooder.bytesToWrite() + flooder.encryptedBytesToWrite();
    // More than 16 of the 32 MiB are still on this side. The system's buffers and the few requests
    // let through account for far less than the other half.
    QVERIFY2(waiting > flood.size() / 2, qPrintable(QString::number(waiting)));
}

void TestFamilyd::othersServedWhileOneFloods()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));

    // The flooder asks without pause and reads what it gets.
    QSslSocket flooder;
    QByteArray chunk = B(FamilyFrame("#DSPNAME#", "flooder"));
    while (chunk.size() < 1024 * 1024)
        chunk += B(FamilyFrame("#GETCMNT#"));
    QObject::connect(&flooder, &QSslSocket::readyRead, [&] { flooder.readAll(); });
    // Over TLS what waits is encrypted at once: both count.
    const auto waiting = [&] { return flooder.bytesToWrite() + flooder.encryptedBytesToWrite(); };
    // Writes another chunk whenever less than one is left, so the flood does not dry up while the
    // test measures. It hangs on both signals below, as the progress shows on one in plain and on
    // the other over TLS.
    const auto more = [&] {
        if (waiting() < chunk.size())
            flooder.write(chunk);
    };
    QObject::connect(&flooder, &QSslSocket::bytesWritten, more);
    QObject::connect(&flooder, &QSslSocket::encryptedBytesWritten, more);
    Dial(flooder, QHostAddress::LocalHost, m_server->Port(), g_tls);
    QVERIFY(flooder.waitForConnected(kWait));
    // Two chunks to begin with, so that one is still waiting when the first has gone. The name at
    // the head of each chunk introduces the flooder, and sending it again does no harm.
    flooder.write(chunk);
    flooder.write(chunk);
    QTest::qWait(200);

    qint64 slowest = 0;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer roundTrip;
        roundTrip.start();
        alice.Send("#GETCMNT#");
        QVERIFY(alice.Next().startsWith("#COMMENT#|"));
        slowest = std::max(slowest, roundTrip.elapsed());
    }
    // Without this the round trips might have been measured against a flood that had already ended
    // or been cut off.
    QVERIFY(flooder.state() == QAbstractSocket::ConnectedState && waiting() > 0); // still flooding
    // Far above what a member waits in a quiet family, far below a turn spent on a flood.
    QVERIFY2(slowest < 500, qPrintable(QString::number(slowest)));
}

void TestFamilyd::silentConnections()
{
    // Shortens the time a connection has to introduce itself to two seconds, so that the test need
    // not wait for the usual one.
    m_server->SetEnvironment("KIRORU_FAMILYD_INTRODUCTION_MS", "2000");
    // With 100 members, 50 silent connections just fit, as the first row of makeRoom() shows. So
    // they go because of the time and not to make room for each other, and the count of 50 below
    // holds.
    QVERIFY(m_server->Start({"--max-members", "100"}));
    Member alice(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));

    std::vector<std::unique_ptr<Member>> silent;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(std::make_unique<Member>(m_server->Port()));
        QVERIFY(silent.back()->Greeted());
    }
    // Talking is not introducing: only a display name is.
    silent.front()->Send("#COMMENT#", "chatty");
    silent.front()->Send("#GETCMNT#");
    alice.Send("#GETCMNT#");
    // The silent one's comment must not be drawn while it has no name, so alice is told that there
    // is none.
    QVERIFY(alice.Next().startsWith("#MESSAGE#|"));

    // Those that never introduce themselves are let go; the introduced stay.
    for (auto &member : silent)
        QVERIFY(member->Disconnected());
    QCOMPARE(m_server->LogCount("closed: it did not introduce itself in time"), 50);
    Member bob(m_server->Port());
    QVERIFY(bob.Introduce("bob", "b"));
    // Longer than the two seconds allowed, so a timer that wrongly went on after the introduction
    // would have closed bob by now.
    QTest::qWait(2500);
    QCOMPARE(bob.Sync(), QByteArrayList{});
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
}

void TestFamilyd::drawsFollowMembersChanges()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    QVERIFY(alice.Introduce("alice", "asks"));
    std::vector<std::unique_ptr<Member>> others;
    for (const char *name : {"bob", "carol", "dave"}) {
        others.push_back(std::make_unique<Member>(m_server->Port()));
        QVERIFY(others.back()->Introduce(name, QByteArray(name) + "'s", kHashB));
    }
    Member &bob = *others[0], &carol = *others[1], &dave = *others[2];
    for (auto &member : others)
        QCOMPARE(member->Sync().size(), 0);

    // The names of the members drawn for each kind of request, over enough draws to see each.
    const auto drawn = [&](const char *tag) {
        QSet<QByteArray> names;
        // With three candidates, the chance that 60 draws miss a given one is (2/3) to the 60th,
        // about 3 in 100 billion. With two it is smaller still.
        for (int i = 0; i < 60; ++i) {
            alice.Send(tag);
            const QByteArray answer = alice.Next();
            // Both tags are 9 characters and a bar follows, so the name runs from index 10 to the
            // first separator: in "#COMMENT#|bob%%%bob's" that is at 13, which gives "bob". Both
            // ways of saying that there is nobody become one word.
            names.insert(answer.startsWith("#MESSAGE#|") || answer == "#REQFMLY#|not found"
                             ? QByteArray("nobody")
                             : answer.mid(10, answer.indexOf("%%%") - 10));
        }
        return names;
    };
    using Names = QSet<QByteArray>;
    QCOMPARE(drawn("#GETCMNT#"), Names({"bob", "carol", "dave"}));
    QCOMPARE(drawn("#REQFMLY#"), Names({"bob", "carol", "dave"}));

    // An empty comment takes carol out of one draw and the talk flag out of the other. She stays
    // connected, so the server has to change its choice without a member leaving.
    carol.Send("#COMMENT#", "");
    carol.Send("#TLKFLAG#", "1");
    QCOMPARE(carol.Sync().size(), 0);
    QCOMPARE(drawn("#GETCMNT#"), Names({"bob", "dave"}));
    QCOMPARE(drawn("#REQFMLY#"), Names({"bob", "dave"}));

    const QByteArray bobID = bob.IDText();
    bob.Socket().disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("member " + bobID + " disconnected"), kWait);
    QCOMPARE(drawn("#GETCMNT#"), Names({"dave"}));
    QCOMPARE(drawn("#REQFMLY#"), Names({"dave"}));

    carol.Send("#COMMENT#", "back");
    carol.Send("#TLKFLAG#", "0");
    dave.Send("#TLKFLAG#", "1");
    Member erin(m_server->Port());
    QVERIFY(erin.Introduce("erin", {}, kHashB));
    QCOMPARE(carol.Sync().size(), 0);
    QCOMPARE(dave.Sync().size(), 0);
    QCOMPARE(erin.Sync().size(), 0);
    // The two draws differ on purpose: dave is talking but still has his comment, and erin has a
    // hash but no comment. Bob is gone from both.
    QCOMPARE(drawn("#GETCMNT#"), Names({"carol", "dave"}));
    QCOMPARE(drawn("#REQFMLY#"), Names({"carol", "erin"}));

    dave.Socket().disconnectFromHost();
    carol.Socket().disconnectFromHost();
    erin.Socket().disconnectFromHost();
    // Three leave here and bob left before, which makes four.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->LogCount(" disconnected"), 4, kWait);
    QCOMPARE(drawn("#GETCMNT#"), Names({"nobody"}));
    QCOMPARE(drawn("#REQFMLY#"), Names({"nobody"}));
}

void TestFamilyd::ability_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("words");
    QTest::addColumn<bool>("answered");

    QTest::newRow("talk-relay") << QStringList{} << QByteArray("talk-relay") << true;
    QTest::newRow("among words the relay does not know")
        << QStringList{} << QByteArray("sealed,talk-relay,later") << true;
    // The first word only begins like the right one, so words have to be compared whole.
    QTest::newRow("only other words") << QStringList{} << QByteArray("talk-relayed,sealed") << false;
    QTest::newRow("a relay that joins no talks")
        << QStringList{"--max-talks", "0"} << QByteArray("talk-relay") << false;
    // A talk needs two members, so in a family of one the relay does not offer to join any.
    QTest::newRow("a family of one joins no talks")
        << QStringList{"--max-members", "1"} << QByteArray("talk-relay") << false;
}

void TestFamilyd::ability()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, words);
    QFETCH(bool, answered);
    QVERIFY(m_server->Start(arguments));
    Member alice(m_server->Port());
    QVERIFY(alice.Introduce("alice", "a"));
    alice.Send("#ABILITY#", words);
    // Without the relay's word, the new frames get no answer: the talk stays the original one.
    alice.Send("#TALKREQ#", "4000000000%%%" + kKeyA + "%%%0");
    // The request names nobody, so a server that knows the frame refuses it. One that did not give
    // its word stays silent even to that.
    QCOMPARE(alice.Sync(), answered
                               ? QByteArrayList({"#ABILITY#|talk-relay", "#TALKERR#|4000000000%%%refused"})
                               : QByteArrayList{});
}

void TestFamilyd::relayedTalk_data()
{
    QTest::addColumn<QByteArray>("relayOnly");
    QTest::addColumn<QByteArray>("address"); // of alice, as bob is told it
    QTest::newRow("the asker gives its address") << QByteArray("0") << QByteArray("127.0.0.1");
    QTest::newRow("the asker asks for the relay only") << QByteArray("1") << QByteArray();
}

void TestFamilyd::relayedTalk()
{
    QFETCH(QByteArray, relayOnly);
    QFETCH(QByteArray, address);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(IntroduceRelaying(alice, "alice", kHashA));
    QVERIFY(IntroduceRelaying(bob, "bob", kHashB));

    alice.Send("#TALKREQ#", bob.IDText() + "%%%" + kKeyA + "%%%" + relayOnly);
    const QByteArray ask = bob.Next();
    // When alice asks for the relay only, the address is empty and two separators stand side by
    // side. The field is still there, so the split below gives seven in both rows.
    const QByteArray prefix = "#TALKASK#|alice%%%alice's comment%%%" + alice.IDText() + "%%%" + kHashA +
                              "%%%" + address + "%%%" + kKeyA + "%%%";
    QVERIFY2(ask.startsWith(prefix), ask.constData());
    const QByteArray bobTicket = ask.mid(prefix.size());
    // 64 lower-case hex digits. The ticket has no percent sign and so can stand last in the
    // record.
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(bobTicket)).hasMatch());
    QCOMPARE(SplitFields(ask.mid(10).toStdString()).size(), std::size_t(7));
    QCOMPARE(alice.Sync(), QByteArrayList{}); // nothing for alice until bob answers

    bob.Send("#TALKANS#", alice.IDText() + "%%%" + kKeyB + "%%%1");
    const QByteArray ack = alice.Next();
    const QByteArray ackPrefix = "#TALKACK#|" + bob.IDText() + "%%%" + kKeyB + "%%%";
    QVERIFY2(ack.startsWith(ackPrefix), ack.constData());
    const QByteArray aliceTicket = ack.mid(ackPrefix.size());
    // One ticket for each side, so neither can be used to take the partner's place.
    QVERIFY(aliceTicket != bobTicket);
    bob.Send("#TALKANS#", alice.IDText() + "%%%" + kKeyB + "%%%1"); // answered once only
    // The second answer brings no second acknowledgement, and so no second ticket for alice.
    QCOMPARE(alice.Sync(), QByteArrayList{});

    // Alice joins first, with her first bytes behind her ticket; they wait for bob.
    Side aliceSide(m_server->Port(), aliceTicket, "header from alice");
    QVERIFY(aliceSide.Joined());
    aliceSide.Socket().write(", more");
    // Gives the added bytes time to reach the relay before bob joins, so that they too are held
    // for him and not passed straight on.
    QTest::qWait(100);
    // Bob's first bytes look like a frame, and are passed on as they are.
    const QByteArray bobFirst("\0#NOTAFRM#\x01bob", 14);
    Side bobSide(m_server->Port(), bobTicket, bobFirst);
    QVERIFY(bobSide.Joined());
    // "header from alice" is 17 bytes and ", more" is 6, together 23. They come as one run, in the
    // order in which they were sent.
    QCOMPARE(bobSide.Received(23), "header from alice, more");
    QCOMPARE(aliceSide.Received(bobFirst.size()), bobFirst);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("relayed talk between member " + alice.IDText() +
                                                      " and member " + bob.IDText() + " started"),
                             kWait);

    // Byte for byte both ways, whatever the bytes.
    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    aliceSide.Socket().write(all);
    // The first 23 bytes are still in the buffer, so all 256 byte values are expected behind them,
    // the zero and the frame markers included.
    QCOMPARE(bobSide.Received(23 + 256).mid(23), all);
    bobSide.Socket().write("secret line");
    QCOMPARE(aliceSide.Received(bobFirst.size() + 11).mid(bobFirst.size()), "secret line");
    // The relay still serves its members meanwhile.
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%bob's comment");

    // Bob hangs up: alice's side is closed, alice hears it on her family link, the log has counts.
    bobSide.Socket().disconnectFromHost();
    QVERIFY(aliceSide.Closed());
    // The partner of the one who hung up is told, and it is told on the family connection, as its
    // side of the talk is closed. Bob knows already and hears nothing.
    QCOMPARE(alice.Next(), "#TALKERR#|" + bob.IDText() + "%%%ended");
    QCOMPARE(bob.Sync(), QByteArrayList{});
    // The first is alice, who sent 17 + 6 + 256 = 279 bytes. Bob sent 14 and then the 11 of
    // "secret line", 25 in all. Bytes that came behind the tickets are counted too.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_server->Log().contains("(a connection closed): 279 bytes from the first, 25 from the second"),
        kWait);
    QVERIFY(!m_server->Log().contains("secret"));
    QVERIFY(!m_server->Log().contains("header"));
    // Done with, the two can be joined again.
    const Tickets again = Arrange(alice, bob);
    QVERIFY(!again.asker.isEmpty());
}

void TestFamilyd::talkWithAPlainMember_data()
{
    QTest::addColumn<QByteArray>("relayOnly");
    QTest::newRow("the asker gives its address") << QByteArray("0");
    QTest::newRow("the asker asks for the relay only") << QByteArray("1");
}

void TestFamilyd::talkWithAPlainMember()
{
    QFETCH(QByteArray, relayOnly);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(IntroduceRelaying(alice, "alice", kHashA));
    QVERIFY(bob.Introduce("bob", "plain", kHashB)); // never says what it knows

    alice.Send("#TALKREQ#", bob.IDText() + "%%%" + kKeyA + "%%%" + relayOnly);
    // The partner can only use the original talk, which passes the asker's address to the other.
    // Asked for the relay only, the server has to refuse rather than give it away.
    if (relayOnly == "1") {
        // Bob would need alice's address, which she keeps to herself.
        QCOMPARE(alice.Next(), "#TALKERR#|" + bob.IDText() + "%%%plain-peer");
        QCOMPARE(bob.Sync(), QByteArrayList{});
        return;
    }
    // Instead of a key and a ticket comes the word plain, and bob gets the same request as in
    // talkArranged().
    QCOMPARE(alice.Next(), "#TALKACK#|" + bob.IDText() + "%%%plain");
    QCOMPARE(bob.Next(),
             "#LETSTLK#|alice%%%alice's comment%%%" + alice.IDText() + "%%%" + kHashA + "%%%127.0.0.1");
    // The failure of that talk is passed on as ever.
    bob.Send("#TFAILED#", alice.IDText());
    QCOMPARE(alice.Next(), "#TFAILED#|" + bob.IDText());
}

void TestFamilyd::relayedTalkRefused_data()
{
    QTest::addColumn<QByteArray>("request"); // BOB for bob's id
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("bobTalking");

    const QByteArray key = "%%%" + kKeyA;
    QTest::newRow("unknown member") << "4000000000" + key + "%%%0" << QByteArray("4000000000%%%refused")
                                    << false;
    QTest::newRow("oneself") << "ALICE" + key + "%%%0" << QByteArray("ALICE%%%refused") << false;
    QTest::newRow("a member that is talking") << "BOB" + key + "%%%0" << QByteArray("BOB%%%refused") << true;
    // An identifier that cannot be read is not sent back: the field is empty. In the other rows
    // the asker can tell from it which request was refused.
    QTest::newRow("not a member id") << "b0b" + key + "%%%0" << QByteArray("%%%refused") << false;
    QTest::newRow("a key too short") << QByteArray("BOB%%%abcd%%%0") << QByteArray("BOB%%%refused") << false;
    QTest::newRow("a key in upper case")
        << "BOB%%%" + kKeyA.toUpper() + "%%%0" << QByteArray("BOB%%%refused") << false;
    QTest::newRow("relay only of another value")
        << "BOB" + key + "%%%yes" << QByteArray("BOB%%%refused") << false;
    QTest::newRow("a field missing") << "BOB" + key << QByteArray("BOB%%%refused") << false;
}

void TestFamilyd::relayedTalkRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(bool, bobTalking);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->Port());
    QVERIFY(IntroduceRelaying(alice, "alice"));
    QVERIFY(IntroduceRelaying(bob, "bob", kHashB));
    if (bobTalking)
        bob.Send("#TLKFLAG#", "1");
    QCOMPARE(bob.Sync().size(), 0);

    // The placeholders are replaced in the request and in the answer alike. The keys hold no such
    // words, not even the one in upper case, which is one letter repeated.
    alice.Send("#TALKREQ#", request.replace("ALICE", alice.IDText()).replace("BOB", bob.IDText()));
    QCOMPARE(alice.Next(),
             "#TALKERR#|" + answer.replace("ALICE", alice.IDText()).replace("BOB", bob.IDText()));
    QCOMPARE(bob.Sync(), QByteArrayList{});
    QVERIFY(m_server->Log().contains("talk refused: member " + alice.IDText()));
}

void TestFamilyd::fullOfTalks()
{
    QVERIFY(m_server->Start({"--max-talks", "1"}));
    RelayPair first(m_server->Port());
    // The first talk is arranged but not joined, and takes the only place all the same: it counts
    // from the arrangement on.
    QVERIFY(first.Arranged());
    RelayPair second(m_server->Port(), "carol", "dave");
    // Introduced one by one and not with Arranged(), which would ask for the talk itself and fail
    // here.
    QVERIFY(IntroduceRelaying(second.asker, "carol"));
    QVERIFY(IntroduceRelaying(second.asked, "dave", kHashB));
    second.asker.Send("#TALKREQ#", second.asked.IDText() + "%%%" + kKeyA + "%%%0");
    QCOMPARE(second.asker.Next(), "#TALKERR#|" + second.asked.IDText() + "%%%full");
    QCOMPARE(second.asked.Sync(), QByteArrayList{});
    QVERIFY(m_server->Log().contains("(the relay joins 1 talks already)"));
    // A talk with a member that speaks only the original talk needs no place.
    Member plain(m_server->Port());
    QVERIFY(plain.Introduce("plain", "p", kHashB));
    QCOMPARE(plain.Sync().size(), 0);
    second.asker.Send("#TALKREQ#", plain.IDText() + "%%%" + kKeyA + "%%%0");
    QCOMPARE(second.asker.Next(), "#TALKACK#|" + plain.IDText() + "%%%plain");
    // The place comes free when the talk ends.
    QVERIFY(first.Joined());
    first.askerSide->Socket().disconnectFromHost();
    // Waiting for the partner's side to close makes sure that the relay has ended the talk before
    // the next one is asked for.
    QVERIFY(first.askedSide->Closed());
    QVERIFY(!Arrange(second.asker, second.asked).asker.isEmpty());
}

void TestFamilyd::badJoins_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a made-up ticket") << "made up";
    QTest::newRow("a ticket sent twice") << "twice";
    QTest::newRow("two joins with one ticket") << "two at once";
    QTest::newRow("a join for a member that left") << "left";
    QTest::newRow("the ticket for the other side of another talk") << "crossed";
    QTest::newRow("a join from a member's own family link") << "family link";
}

void TestFamilyd::badJoins()
{
    QFETCH(QString, how);
    // Two places, as the crossed row arranges a second talk beside the first.
    QVERIFY(m_server->Start({"--max-talks", "2"}));
    RelayPair talk(m_server->Port());
    QVERIFY(talk.Arranged());
    Member &alice = talk.asker;
    Member &bob = talk.asked;

    QByteArray ticket = talk.tickets.asked;
    std::unique_ptr<Side> first;
    if (how == "made up")
        ticket = QByteArray(64, '7');
    else if (how == "twice") {
        // The ticket is used and its connection closed before it is shown again. first is then
        // emptied, so the check near the end for a side still waiting is left out.
        first = std::make_unique<Side>(m_server->Port(), ticket);
        QVERIFY(first->Joined());
        first->Socket().disconnectFromHost();
        QVERIFY(first->Closed());
        first.reset();
    } else if (how == "two at once") {
        first = std::make_unique<Side>(m_server->Port(), ticket);
        QVERIFY(first->Joined());
    } else if (how == "left") {
        // Alice's leaving makes both tickets of the talk void. Bob's notice is taken from his
        // queue here, so that the silence expected of him at the end still holds.
        alice.Socket().disconnectFromHost();
        QCOMPARE(bob.Next(), "#TALKERR#|" + alice.IDText() + "%%%left");
        ticket = talk.tickets.asker;
    } else if (how == "crossed") {
        RelayPair other(m_server->Port(), "carol", "dave");
        QVERIFY(other.Arranged());
        // Carol waits on her side of her talk; alice's ticket must not take dave's place.
        Side carolSide(m_server->Port(), other.tickets.asker);
        QVERIFY(carolSide.Joined());
        Side wrong(m_server->Port(), talk.tickets.asker);
        QVERIFY(wrong.Joined()); // alice's own ticket joins alice's talk, not carol's
        wrong.Socket().write("for bob only");
        QTest::qWait(200);
        QCOMPARE(carolSide.Bytes(), QByteArray());
        ticket = other.tickets.asker; // carol's ticket, used already
    } else if (how == "family link") {
        alice.Send("#JOINTLK#", talk.tickets.asker);
        QCOMPARE(alice.Sync(), QByteArrayList{}); // not a join: alice is a member, and still served
        // A family connection cannot be turned into a side of a talk. The frame is ignored, and
        // the same ticket then works on a connection of its own.
        Side aliceSide(m_server->Port(), talk.tickets.asker);
        QVERIFY(aliceSide.Joined()); // the ticket was not used up by it
        return;
    }

    Side side(m_server->Port(), ticket, "bytes behind a bad ticket");
    QVERIFY(side.Refused());
    // The other answer to a ticket must not appear anywhere in what came, and the bytes behind the
    // ticket are not sent back either.
    QVERIFY(!side.Bytes().contains("#JOINTLK#"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_server->Log().contains("closed: a talk ticket that is unknown, used or expired"), kWait);
    if (first) {
        // The side that joined with it first still waits for its partner, untouched.
        QCOMPARE(first->Socket().state(), QAbstractSocket::ConnectedState);
        QCOMPARE(first->Bytes(), QByteArray());
    }
    // The members are still served.
    QCOMPARE(bob.Sync(), QByteArrayList{});
}

void TestFamilyd::manyMadeUpTickets()
{
    QVERIFY(m_server->Start());
    RelayPair talk(m_server->Port());
    QVERIFY(talk.Arranged());
    // Taken after the talk is arranged and before any of the joins, so it counts the two family
    // connections alone.
    const qsizetype descriptors = m_server->Descriptors();

    // 10,000 joins with made-up tickets, a hundred at a time: each is refused and closed.
    // In plain also while the rows run over TLS: a ticket is the same on either port, and
    // 10,000 handshakes would outlast the real talk's tickets on a busy machine.
    int refused = 0;
    for (int round = 0; round < 100; ++round) {
        std::vector<std::unique_ptr<Side>> sides;
        for (int i = 0; i < 100; ++i) {
            // The running number filled up with zeros to 64 digits has the form of a real ticket
            // and is different each time: round 3, i = 7 gives 307 behind 61 zeros.
            QByteArray ticket = QByteArray::number(round * 100 + i).rightJustified(64, '0');
            sides.push_back(std::make_unique<Side>(m_server->PlainPort(), ticket, QByteArray(), false));
        }
        for (auto &side : sides)
            refused += side->Refused() ? 1 : 0;
        m_server->Log(); // keeps the server's log pipe from filling
    }
    QCOMPARE(refused, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->LogCount("closed: a talk ticket that is unknown, used or expired"),
                              10000, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->Descriptors(), descriptors, kWait);
    // None of them took the real talk's place: its tickets still join.
    QVERIFY(talk.Joined());
    talk.askerSide->Socket().write("still here");
    QCOMPARE(talk.askedSide->Received(10), "still here");
}

void TestFamilyd::leavingEndsTheRelayedTalk()
{
    QVERIFY(m_server->Start());
    RelayPair talk(m_server->Port());
    QVERIFY(talk.Arranged());
    QVERIFY(talk.Joined());
    // While it runs, neither can be asked for another talk through the relay.
    Member carol(m_server->Port());
    QVERIFY(IntroduceRelaying(carol, "carol"));
    carol.Send("#TALKREQ#", talk.asked.IDText() + "%%%" + kKeyA + "%%%0");
    // Bob is in a talk, so he counts as busy although he never sent the talk flag himself.
    QCOMPARE(carol.Next(), "#TALKERR#|" + talk.asked.IDText() + "%%%refused");

    const QByteArray aliceID = talk.asker.IDText();
    talk.asker.Socket().disconnectFromHost();
    // Alice closes only her family connection. The relay then has to close her side of the talk as
    // well as bob's.
    QVERIFY(talk.askerSide->Closed());
    QVERIFY(talk.askedSide->Closed());
    QCOMPARE(talk.asked.Next(), "#TALKERR#|" + aliceID + "%%%left");
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("ended (a member left)"), kWait);
    // Bob is free again.
    QVERIFY(!Arrange(carol, talk.asked).asker.isEmpty());
}

void TestFamilyd::talksStayApart()
{
    QVERIFY(m_server->Start());
    // Three talks at once, their sides joined in a crossed order, each sending its own bytes.
    std::vector<std::unique_ptr<RelayPair>> talks;
    for (const char *names : {"ab", "cd", "ef"}) {
        talks.push_back(
            std::make_unique<RelayPair>(m_server->Port(), QByteArray(1, names[0]), QByteArray(1, names[1])));
        QVERIFY(talks.back()->Arranged());
    }
    std::vector<std::unique_ptr<Side>> sides(6);
    // Side i belongs to talk i / 2, an even number being the asker and an odd one the asked. The
    // order starts with the last talk's second side, and no talk has both its sides joined one
    // right after the other until 2 follows 3.
    for (std::size_t i : {5, 0, 3, 2, 1, 4}) {
        const Tickets &tickets = talks[i / 2]->tickets;
        sides[i] = std::make_unique<Side>(m_server->Port(), i % 2 ? tickets.asked : tickets.asker,
                                          QByteArray(100, char('A' + i)));
    }
    for (auto &side : sides)
        QVERIFY(side->Joined());
    for (std::size_t i = 0; i < 6; ++i)
        sides[i]->Socket().write(QByteArray(5000, char('a' + i)));
    for (std::size_t i = 0; i < 6; ++i) {
        // Turning the lowest bit over gives the partner: 0 and 1, 2 and 3, 4 and 5. Side 2 thus
        // expects 100 times D and then 5000 times d.
        const std::size_t partner = i ^ 1;
        const QByteArray expected =
            QByteArray(100, char('A' + partner)) + QByteArray(5000, char('a' + partner));
        QCOMPARE(sides[i]->Received(expected.size()), expected);
    }
    QTest::qWait(100);
    // Received() is content with at least so many bytes. After a short wait the exact size shows
    // that nothing from another talk came behind them.
    for (auto &side : sides)
        QCOMPARE(side->Bytes().size(), 5100);
}

void TestFamilyd::floodHeldToTheTalkRate()
{
    // 64 KiB a second, bursts of 256 KiB.
    QVERIFY(m_server->Start({"--talk-rate", "64"}));
    RelayPair talk(m_server->Port());
    QVERIFY(talk.Arranged());
    QVERIFY(talk.Joined());
    Side &alice = *talk.askerSide;
    Side &bob = *talk.askedSide;

    QElapsedTimer elapsed;
    elapsed.start();
    alice.Socket().write(QByteArray(4 * 1024 * 1024, 'f'));
    QTest::qWait(2000);
    // The burst is through however slowly a busy machine carries it; the rate bounds the rest
    // by the time it took.
    QTRY_VERIFY_WITH_TIMEOUT(bob.Bytes().size() > 256 * 1024, kWait);
    // The bytes are counted before the time is read, so a delay between the two can only make the
    // bound wider.
    const qint64 got = bob.Bytes().size();
    const double seconds = double(elapsed.elapsed()) / 1000;
    // The burst, the rate over the time passed, and 64 KiB to spare. For two seconds that is
    // 262144 + 131072 + 65536 = 458752 bytes, about a ninth of the 4 MiB written.
    const double most = 256 * 1024 + 64 * 1024 * seconds + 64 * 1024;
    QVERIFY2(got > 256 * 1024 && got <= most, qPrintable(QString("%1 bytes in %2 s").arg(got).arg(seconds)));
    // The other way is not held up by it.
    bob.Socket().write("reply");
    QTRY_COMPARE_WITH_TIMEOUT(alice.Bytes(), QByteArray("reply"), kWait);
    // The relay has not read the rest of the flood to hold it itself.
    const long resident = ResidentKiB(m_server->Process().processId());
    QVERIFY2(resident > 0 && resident < 32 * 1024, qPrintable(QString::number(resident)));
}

void TestFamilyd::peerThatNeverReads()
{
    // A rate of 100,000 KiB a second is far above what is needed here, so it is the sleeper that
    // holds the flood up and not the rate.
    QVERIFY(m_server->Start({"--talk-rate", "100000"}));
    RelayPair flood(m_server->Port(), "flooder", "sleeper");
    RelayPair quiet(m_server->Port(), "carol", "dave");
    for (RelayPair *talk : {&flood, &quiet}) {
        QVERIFY(talk->Arranged());
        QVERIFY(talk->Joined());
    }
    Side &flooder = *flood.askerSide;
    // Measured with all connections joined, so that the growth below comes from the flood alone.
    const long before = ResidentKiB(m_server->Process().processId());

    // The sleeper takes one byte at a time from the system, and never asks for more.
    flood.askedSide->Socket().setReadBufferSize(1);
    const QByteArray chunk(1024 * 1024, 'x');
    // Keeps the flood going from the signals, as in othersServedWhileOneFloods(). Once the relay
    // stops reading, nothing is written any more, the signals cease and the rest stays in this
    // socket.
    const auto more = [&] {
        if (flooder.Waiting() < chunk.size())
            flooder.Socket().write(chunk);
    };
    QObject::connect(&flooder.Socket(), &QSslSocket::bytesWritten, more);
    QObject::connect(&flooder.Socket(), &QSslSocket::encryptedBytesWritten, more);
    flooder.Socket().write(chunk);
    QTest::qWait(1500);

    // The relay holds no more of it than its bound; the flood stays with the flooder.
    const long after = ResidentKiB(m_server->Process().processId());
    QVERIFY2(after - before < 8 * 1024, qPrintable(QString("%1 KiB then %2 KiB").arg(before).arg(after)));
    QVERIFY(flooder.Waiting() > 0);
    // Meanwhile the other talk and the family are served, with the flood still held back:
    // they do not wait behind it.
    quiet.askerSide->Socket().write("to dave");
    QCOMPARE(quiet.askedSide->Received(7), "to dave");
    quiet.asker.Send("#GETCMNT#");
    QVERIFY(quiet.asker.Next().startsWith("#COMMENT#|"));
    QVERIFY(flooder.Waiting() > 0);
    // Dave sent nothing, so no byte of the other talk may have strayed to carol.
    QCOMPARE(quiet.askerSide->Bytes(), QByteArray());

    // Once the sleeper reads again, the flood flows on to it.
    Side &sleeper = *flood.askedSide;
    // 0 means no bound. What already waits in the socket is then taken by hand, since the handler
    // runs only when new bytes come.
    sleeper.Socket().setReadBufferSize(0);
    sleeper.Bytes() += sleeper.Socket().readAll();
    QTRY_VERIFY_WITH_TIMEOUT(sleeper.Bytes().size() > 16 * 1024 * 1024, kWait);
}

/// The same tests over TLS, and those that only TLS has.
class TestFamilydOverTls : public TestFamilyd
{
    Q_OBJECT

private slots:
    // Runs once, before the inherited tests. From then on g_tls makes Server, Member and Side use
    // TLS without a change to the tests themselves.
    void initTestCase();
    void cleanupTestCase();

    void bothPortsOneFamily();
    void certificateRefusedAtStart_data();
    void certificateRefusedAtStart();
    void readAgainOnSighup();
    void badInput_data();
    void badInput();
    void unfinishedHandshakes();
    void certificateExpiresWhileConnected();

private:
    // Lives as long as the test object, so the files outlast each server started with them.
    Certificates m_certificates;
};

namespace {

/// The first bytes a TLS client sends: its hello, as Qt's TLS sends it.
QByteArray ClientHello()
{
    // A listener that never answers stands in for the server, so the bytes caught are a real hello
    // of the Qt in use. The handshake does not get any further.
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost))
        return {};
    QSslSocket client;
    client.connectToHostEncrypted("127.0.0.1", listener.serverPort());
    if (!listener.waitForNewConnection(kWait))
        return {};
    QTcpSocket *server = listener.nextPendingConnection();
    QByteArray hello;
    // A record: type, version, a length of two bytes, and that many bytes.
    const bool whole = QTest::qWaitFor([&] {
        hello += server->readAll();
        // The length is in bytes 3 and 4, the high one first: 0x02 and 0x00 mean 512, so 517 bytes
        // with the five in front. The casts are needed as char may be signed, and a byte from 0x80
        // on would turn negative.
        return hello.size() >= 5 &&
               hello.size() >= 5 + ((static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]));
    }, kWait);
    // A hello that did not come whole gives an empty array, which badInput_data() refuses by its
    // size.
    return whole ? hello : QByteArray();
}

} // namespace

void TestFamilydOverTls::initTestCase()
{
    QVERIFY(m_certificates.Make());
    // Set only when all files are made. Otherwise the pointer stays null and Qt Test skips the
    // tests of this class.
    g_tls = &m_certificates;
}

void TestFamilydOverTls::cleanupTestCase()
{
    // The object still exists here, but nothing started later may use its certificates.
    g_tls = nullptr;
}

void TestFamilydOverTls::bothPortsOneFamily()
{
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    // The plain port needs the false beside it, since Member would start a handshake by default
    // while g_tls is set.
    Member bob(m_server->PlainPort(), {}, false);
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b", kHashB));
    QCOMPARE(alice.Sync(), QByteArrayList{});
    QCOMPARE(bob.Sync(), QByteArrayList{});
    QVERIFY(alice.Socket().isEncrypted());
    QCOMPARE(alice.Socket().peerCertificate(), m_certificates.Certificate("relay"));
    QVERIFY(m_server->Log().contains("member " + alice.IDText() + " connected from 127.0.0.1 over TLS"));
    // The line break right behind the address shows that the line does not go on with "over TLS".
    QVERIFY(m_server->Log().contains("member " + bob.IDText() + " connected from 127.0.0.1\n"));

    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
    bob.Send("#GETCMNT#");
    QCOMPARE(bob.Next(), "#COMMENT#|alice%%%a");
    bob.Send("#LETSTLK#", alice.IDText());
    QCOMPARE(bob.Next(), "#TLKACPT#|");
    QCOMPARE(alice.Next(), "#LETSTLK#|bob%%%b%%%" + bob.IDText() + "%%%" + kHashB + "%%%127.0.0.1");
}

void TestFamilydOverTls::certificateRefusedAtStart_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("says");

    const QString relay = m_certificates.Path("relay.pem");
    const QString relayKey = m_certificates.Path("relay.key");
    const QString missing = m_certificates.Path("missing.pem");
    const QString garbage = m_certificates.Path("garbage.pem");
    // It has the right first and last line but nothing valid between them, so looking for the
    // markers alone would not be enough to refuse it.
    QVERIFY(WriteFileBytes(garbage, "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n"));
    QTest::newRow("no certificate file") << missing << relayKey
                                         << "cannot read the certificate " + missing + ": No such file or directory";
    QTest::newRow("no key file") << relay << missing << "cannot read the key " + missing + ": No such file or directory";
    QTest::newRow("a folder for a key") << relay << m_certificates.Path("")
                                        << "the key " + m_certificates.Path("") + " is not a file";
    QTest::newRow("a file that holds no certificate") << garbage << relayKey
                                                      << "the certificate " + garbage + " holds no PEM certificate";
    QTest::newRow("a key in the certificate's place") << relayKey << relayKey
                                                      << "the certificate " + relayKey + " holds no PEM certificate";
    QTest::newRow("a certificate in the key's place") << relay << relay
                                                      << "the key " + relay + " holds no unencrypted PEM private key";
    QTest::newRow("the key of another certificate")
        << relay << m_certificates.Path("self.key")
        << "the key " + m_certificates.Path("self.key") + " does not belong to the certificate " + relay;
}

void TestFamilydOverTls::certificateRefusedAtStart()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, says);
    QProcess process;
    process.start(KIRORU_FAMILYD, {"--port", "0", "--tls-port", "0", "--tls-cert", certificate, "--tls-key", key});
    QVERIFY(process.waitForFinished(kWait));
    QCOMPARE(process.exitCode(), 1);
    const QString output = QString::fromUtf8(process.readAllStandardError());
    // The server must stop as a whole: the plain port was asked for as well, and it may not be
    // opened without the TLS one.
    QVERIFY2(output.contains(says) && output.contains("not started") && !output.contains("listening"),
             qPrintable(output));
}

void TestFamilydOverTls::readAgainOnSighup()
{
    // The relay reads its files where certbot would keep them; the test renews them there.
    const QString live = m_certificates.Path("live.pem");
    const QString liveKey = m_certificates.Path("live.key");
    // Writes another certificate and its key over the two files whose paths the server was given.
    // The paths stay the same, as they do when a certificate is renewed.
    const auto place = [&](const QString &name) {
        return WriteFileBytes(live, ReadFileBytes(m_certificates.Path(name + ".pem"))) &&
               WriteFileBytes(liveKey, ReadFileBytes(m_certificates.Path(name + ".key")));
    };
    QVERIFY(place("self"));
    QVERIFY(m_server->Start({"--tls-cert", live, "--tls-key", liveKey}));
    Member alice(m_server->PlainPort(), {}, false);
    QVERIFY(alice.Introduce("alice", "a"));
    // The self-signed certificate, trusted for itself, as the mascot's FamilyCert has it.
    QSslSocket first;
    // Dial() trusts the test CA alone, and this certificate is not signed by it. So the socket is
    // set up here with that one certificate as its own authority.
    QSslConfiguration selfTrusted = QSslConfiguration::defaultConfiguration();
    selfTrusted.setCaCertificates({m_certificates.Certificate("self")});
    first.setSslConfiguration(selfTrusted);
    first.connectToHostEncrypted("127.0.0.1", m_server->Port());
    QVERIFY(first.waitForEncrypted(kWait));
    first.write(B(FamilyFrame("#DSPNAME#", "first")));
    QCOMPARE(alice.Sync(), QByteArrayList{});

    // Renewed: signed by the CA now. Who is connected stays; a newcomer gets the new one.
    QVERIFY(m_certificates.Sign("renewed", QDateTime::currentDateTimeUtc().addDays(1)));
    QVERIFY(place("renewed"));
    ::kill(static_cast<pid_t>(m_server->Process().processId()), SIGHUP);
    // The signal is handled at some later moment, so the log line has to be there before a
    // newcomer can be expected to get the new certificate.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("SIGHUP: read the certificate " + live + " again (/CN=renewed"),
                             kWait);
    Member bob(m_server->Port());
    QVERIFY(bob.Introduce("bob", "b"));
    QCOMPARE(bob.Socket().peerCertificate(), m_certificates.Certificate("renewed"));
    QCOMPARE(first.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(first.peerCertificate(), m_certificates.Certificate("self"));
    first.write(B(FamilyFrame("#GETCMNT#")));
    QByteArray heard;
    // The expression is evaluated several times, and each time adds what has come since. The
    // greeting comes first, hence the search within all of it.
    QTRY_VERIFY_WITH_TIMEOUT((heard += first.readAll()).contains("#COMMENT#"), kWait);

    // A file that cannot be used keeps the certificate read before.
    QVERIFY(WriteFileBytes(liveKey, "not a key"));
    ::kill(static_cast<pid_t>(m_server->Process().processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("SIGHUP: the key " + liveKey +
                                                      " holds no unencrypted PEM private key"),
                             kWait);
    QVERIFY(m_server->Log().contains("the certificate read before stays in use"));
    Member carol(m_server->Port());
    QVERIFY(carol.Introduce("carol", "c"));
    QCOMPARE(carol.Socket().peerCertificate(), m_certificates.Certificate("renewed"));
    QCOMPARE(alice.Sync(), QByteArrayList{});
    QCOMPARE(bob.Sync(), QByteArrayList{});
}

void TestFamilydOverTls::badInput_data()
{
    QTest::addColumn<bool>("toTls");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QString>("says");

    const QByteArray hello = ClientHello();
    // Large enough that half of it is a real beginning of a handshake and still not the whole.
    QVERIFY(hello.size() > 100);
    QTest::newRow("plain frames to the TLS port") << true << B(FamilyFrame("#DSPNAME#", "plain")) << false
                                                  << "closed: it does not speak TLS";
    QTest::newRow("a TLS hello to the plain port") << false << hello << false
                                                   << "closed: it speaks TLS to the plain port; TLS is on port ";
    QTest::newRow("a handshake cut half-way") << true << hello.left(hello.size() / 2) << true
                                              << "closed: its TLS handshake was cut off";
    // The same bytes as in the row before, but the connection stays open, so only the server's
    // time limit can end it.
    QTest::newRow("a handshake never finished") << true << hello.left(hello.size() / 2) << false
                                                << "closed: its TLS handshake did not finish in time";
    QTest::newRow("a hello of noise") << true << QByteArray("\x16\x03\x01\x00\x10") + QByteArray(16, 'x') << false
                                      << "closed: TLS handshake failed: ";
}

void TestFamilydOverTls::badInput()
{
    QFETCH(bool, toTls);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, hangUp);
    QFETCH(QString, says);
    // Shortens the time allowed for the handshake to 1.5 seconds. It is also the time the members
    // below have to introduce themselves.
    m_server->SetEnvironment("KIRORU_FAMILYD_INTRODUCTION_MS", "1500");
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->PlainPort(), {}, false);
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));
    QCOMPARE(alice.Sync(), QByteArrayList{});
    QCOMPARE(bob.Sync(), QByteArrayList{});

    QTcpSocket intruder;
    // A plain socket even for the TLS port, as Qt's TLS would send a proper handshake in place of
    // these bytes.
    intruder.connectToHost(QHostAddress::LocalHost, toTls ? m_server->Port() : m_server->PlainPort());
    QVERIFY(intruder.waitForConnected(kWait));
    intruder.write(bytes);
    // The bytes must have left before the socket is closed, so that the server sees a beginning
    // and then the cut.
    QVERIFY(intruder.waitForBytesWritten(kWait));
    if (hangUp)
        intruder.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains(says), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(intruder.state(), QAbstractSocket::UnconnectedState, kWait);

    // The family is unharmed, on both ports, and a newcomer still joins.
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
    bob.Send("#GETCMNT#");
    QCOMPARE(bob.Next(), "#COMMENT#|alice%%%a");
    Member carol(m_server->Port());
    QVERIFY(carol.Introduce("carol"));
}

void TestFamilydOverTls::unfinishedHandshakes()
{
    // 5,000 connections start a handshake and never go on: they take the places kept for
    // silent connections in turn, the oldest going first.
    rlimit limit{};
    // This is the limit of the test process, which holds the client's end of all 5,000
    // connections. A process may raise its soft limit up to the hard one by itself.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 6000)
        QSKIP("the descriptor limit of this test is too low for 5,000 connections");
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    QVERIFY(m_server->Start());
    Member alice(m_server->Port());
    Member bob(m_server->PlainPort(), {}, false);
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));
    QCOMPARE(alice.Sync(), QByteArrayList{});

    const QByteArray hello = ClientHello();
    const QByteArray half = hello.left(hello.size() / 2);
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 5000; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, m_server->Port());
        // The half hello is sent as each connection comes up. Every hundredth time the event loop
        // runs for a moment, so that the connections are made along the way and not all at the
        // end.
        QObject::connect(crowd.back().get(), &QTcpSocket::connected, crowd.back().get(),
                         [socket = crowd.back().get(), half] { socket->write(half); });
        if (i % 100 == 99)
            QTest::qWait(1);
    }
    // At least 4400 of the 5000 closed leaves at most 600 that can still hold a place. The wait is
    // longer, as the server has to accept each of them.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->LogCount("closed: room for a newcomer") >= 4400, kWait * 6);

    // Meanwhile the family is served, on both ports, and a newcomer over TLS joins.
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
    bob.Send("#GETCMNT#");
    QCOMPARE(bob.Next(), "#COMMENT#|alice%%%a");
    Member carol(m_server->Port());
    QVERIFY(carol.Introduce("carol"));
    // Of the crowd, only those in the places kept for silent connections hold a descriptor.
    QVERIFY2(m_server->Descriptors() < 600, qPrintable(QString::number(m_server->Descriptors())));
}

void TestFamilydOverTls::certificateExpiresWhileConnected()
{
    // Four seconds have to be enough to start the server and for alice's handshake, which checks
    // the certificate as well. After that the same certificate has to fail.
    QVERIFY(m_certificates.Sign("brief", QDateTime::currentDateTimeUtc().addSecs(4)));
    const QString brief = m_certificates.Path("brief.pem");
    QVERIFY(m_server->Start({"--tls-cert", brief, "--tls-key", m_certificates.Path("brief.key")}));
    Member alice(m_server->Port());
    Member bob(m_server->PlainPort(), {}, false);
    QVERIFY(alice.Introduce("alice", "a"));
    QVERIFY(bob.Introduce("bob", "b"));
    QCOMPARE(alice.Sync(), QByteArrayList{});
    QVERIFY(!m_server->Log().contains("expired"));

    QTRY_VERIFY_WITH_TIMEOUT(m_server->Log().contains("the certificate " + brief + " expired at "), kWait * 2);
    QVERIFY(m_server->Log().contains("renew it and send SIGHUP"));
    // Those connected stay; a newcomer that checks the certificate does not get in.
    alice.Send("#GETCMNT#");
    QCOMPARE(alice.Next(), "#COMMENT#|bob%%%b");
    Member late(m_server->Port());
    // The newcomer's own check fails on the expired certificate, so its handshake is not completed
    // and no frame reaches it.
    QCOMPARE(late.Next(), "<none>");
    QVERIFY(!late.Socket().isEncrypted());
    QVERIFY(late.Disconnected());
    bob.Send("#GETCMNT#");
    QCOMPARE(bob.Next(), "#COMMENT#|alice%%%a");
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestFamilyd plain;
    TestFamilydOverTls tls;
    // The plain run comes first, while g_tls is still null, and is over before the certificates
    // are made.
    const int failedPlain = QTest::qExec(&plain, argc, argv);
    // Each run returns the number of its failed tests, so the program ends with 0 only when both
    // passed.
    return failedPlain + QTest::qExec(&tls, argc, argv);
}

#include "tst_familyd.moc"
