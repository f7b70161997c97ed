// SPDX-License-Identifier: MIT
// The family link over TLS, against a family server of the test's own on 127.0.0.1 whose
// certificates are made here: one signed by a test CA, one self-signed.
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Text.h"
#include "tests/support/FamilyServers.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

QByteArray B(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QStringList mainBalloons(const BalloonRecorder &balloons, const TForm1 &form)
{
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        if (balloon.owner == &form.TrayIcon)
            shown << balloon.title + '|' + balloon.text + '|' + QString::number(balloon.iconKind);
    return shown;
}

/// A family server over TLS that greets every connection once its handshake is done, and
/// keeps what each one sent.
class TlsFamilyServer
{
public:
    TlsFamilyServer(const QString &certificate, const QString &key)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate::fromPath(certificate).value(0));
        QFile keyFile(key);
        keyFile.open(QIODevice::ReadOnly);
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
        m_server.setSslConfiguration(configuration);
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            while (auto *peer = qobject_cast<QSslSocket *>(m_server.nextPendingConnection())) {
                m_peers.emplace_back(peer);
                m_received.emplace_back();
                const std::size_t index = m_received.size() - 1;
                QObject::connect(peer, &QIODevice::readyRead, [this, peer, index] { m_received[index] += peer->readAll(); });
                peer->write(B(FamilyFrame("#VERSION#", "1")));
            }
        });
    }
    int Port() const { return m_server.serverPort(); }
    std::size_t Encrypted() const { return m_peers.size(); }
    const QByteArray &Received(std::size_t index) const { return m_received.at(index); }

private:
    QSslServer m_server;
    std::vector<std::unique_ptr<QSslSocket>> m_peers;
    std::vector<QByteArray> m_received;
};

/// Every kiroru.family line while it lives, of every level the program lets through.
class FamilyLines
{
public:
    FamilyLines() { s_lines = &lines; m_previous = qInstallMessageHandler(record); }
    ~FamilyLines()
    {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines;

private:
    static void record(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (s_lines && QByteArrayView(context.category) == "kiroru.family")
            *s_lines << message;
    }
    static inline QStringList *s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestFamilyTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void joins_data();
    void joins();
    void refused_data();
    void refused();
    void plainServerAtATlsAddress();

private:
    /// setting.ini of a member who was in the family at the last end, so the form joins at
    /// start and would retry a failure by itself.
    void WriteSettings(const QString &familyHost, const QString &familyCert);

    QTemporaryDir m_certs;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BoxRecorder> m_boxes;
};

void TestFamilyTls::initTestCase()
{
    QVERIFY(m_certs.isValid());
    QVERIFY(MakeTestCertificates(m_certs.path()));
    QVERIFY(WriteFileBytes(m_certs.filePath("notes.txt"), "not a certificate\n"));
    // Files a person might name that are no certificate file: read whole, or opened at all,
    // they would hold the mascot up or fill its memory.
    QVERIFY(mkfifo(QFile::encodeName(m_certs.filePath("fifo.pem")).constData(), 0600) == 0);
    QVERIFY(QDir(m_certs.path()).mkdir("folder.pem"));
    QVERIFY(WriteFileBytes(m_certs.filePath("huge.pem"), std::string(2 << 20, '-')));
    // Trust is what the test gives: no bundle of whoever runs it.
    qunsetenv("SSL_CERT_FILE");
}

void TestFamilyTls::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    Application::SetExeDir(m_dir->path().toStdString());
    m_boxes = std::make_unique<BoxRecorder>();
}

void TestFamilyTls::cleanup()
{
    m_boxes.reset();
    m_dir.reset();
}

void TestFamilyTls::WriteSettings(const QString &familyHost, const QString &familyCert)
{
    std::string file = "[tiko]\r\nDisplayName=" + sj("きろる") + "\r\nComment=" + sj("よろしく") +
                       "\r\nFamilyAuto=1\r\nFamilyHost=" + familyHost.toStdString() + "\r\n";
    if (!familyCert.isEmpty())
        file += "FamilyCert=" + familyCert.toStdString() + "\r\n";
    QVERIFY(WriteFileBytes(m_dir->filePath("setting.ini"), file));
}

void TestFamilyTls::joins_data()
{
    QTest::addColumn<QString>("served"); // the server's certificate, beside its key
    QTest::addColumn<QString>("familyCert"); // %1 the folder of the test's certificates
    QTest::newRow("its own certificate named as FamilyCert") << "self" << "%1/self.pem";
    QTest::newRow("a certificate of the CA that FamilyCert names") << "server" << "%1/ca.pem";
    QTest::newRow("FamilyCert beside setting.ini, named without a folder") << "self" << "beside.pem";
}

void TestFamilyTls::joins()
{
    QFETCH(QString, served);
    QFETCH(QString, familyCert);
    QVERIFY(QFile::copy(m_certs.filePath("self.pem"), m_dir->filePath("beside.pem")));
    TlsFamilyServer server(m_certs.filePath(served + ".pem"), m_certs.filePath(served + ".key"));
    QVERIFY(server.Port() > 0);
    WriteSettings(QStringLiteral("tls://localhost:%1").arg(server.Port()), familyCert.arg(m_certs.path()));
    FamilyLines log;
    BalloonRecorder balloons;
    TForm1 form(1);
    QTRY_VERIFY(form.FamilyAuto && form.csTiko.Socket().Connected());
    // Greeted over TLS: the introduction went through the encrypted link.
    QTRY_VERIFY(server.Encrypted() == 1 && server.Received(0).contains("#SETHASH#"));
    QCOMPARE(mainBalloons(balloons, form),
             QStringList({QStringLiteral("TIKO！|h1|1"),
                          QStringLiteral("FAMILY!|接続に成功しました ( ´ー`)ﾌｩｰ．．．\r\n(暗号化されています)|1")}));
    QCOMPARE(ToQString(form.TrayIcon.Hint()), QStringLiteral("TIKO!ｷﾛﾙ(ふぁみりー: 暗号化)"));
    QVERIFY2(log.lines.contains(QStringLiteral("connected to localhost:%1 (encrypted, TLS)").arg(server.Port())),
             qPrintable(log.lines.join('\n')));

    // A connection made like the family link's reaches the same server the same way.
    TClientSocket like;
    form.PrepareFamilyConnection(like);
    bool connected = false;
    like.OnConnect = [&](TCustomWinSocket &) { connected = true; };
    like.Open();
    QTRY_VERIFY(connected);
    QVERIFY(like.Tls());
    QCOMPARE(server.Encrypted(), 2u);
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyTls::refused_data()
{
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("host"); // the name the server is reached by
    QTest::addColumn<QString>("familyCert"); // %1 the folder of the test's certificates
    QTest::addColumn<QString>("reason");
    QTest::newRow("a self-signed certificate the system does not trust")
        << "self" << "localhost" << "" << "自己署名で、信頼されていません";
    QTest::newRow("a certificate of a CA the system does not know")
        << "server" << "localhost" << "" << "発行元が信頼されていません";
    QTest::newRow("the name the certificate is for is checked")
        << "server" << "127.0.0.1" << "%1/ca.pem" << "名前が一致しません";
    QTest::newRow("FamilyCert takes the system's place, so a CA's certificate is not enough")
        << "server" << "localhost" << "%1/self.pem" << "発行元が信頼されていません";
    QTest::newRow("a FamilyCert that is not there")
        << "self" << "localhost" << "%1/gone.pem" << "証明書のファイル %1/gone.pem を読めません (No such file or directory)";
    QTest::newRow("a FamilyCert that is no certificate")
        << "self" << "localhost" << "%1/notes.txt" << "証明書のファイル %1/notes.txt に PEM の証明書がありません";
    QTest::newRow("a FamilyCert that is a FIFO")
        << "self" << "localhost" << "%1/fifo.pem" << "証明書のファイル %1/fifo.pem は証明書のファイルではありません";
    QTest::newRow("a FamilyCert that is a folder")
        << "self" << "localhost" << "%1/folder.pem" << "証明書のファイル %1/folder.pem は証明書のファイルではありません";
    QTest::newRow("a FamilyCert larger than a certificate file")
        << "self" << "localhost" << "%1/huge.pem" << "証明書のファイル %1/huge.pem が大きすぎます (1 MiB まで)";
}

void TestFamilyTls::refused()
{
    QFETCH(QString, served);
    QFETCH(QString, host);
    QFETCH(QString, familyCert);
    QFETCH(QString, reason);
    TlsFamilyServer server(m_certs.filePath(served + ".pem"), m_certs.filePath(served + ".key"));
    WriteSettings(QStringLiteral("tls://%1:%2").arg(host).arg(server.Port()), familyCert.arg(m_certs.path()));
    FamilyLines log;
    BalloonRecorder balloons;
    TForm1 form(1);
    const QString balloon = QStringLiteral("ERROR！|証明書を確かめられません (%1:%2): %3|3")
                                .arg(host).arg(server.Port()).arg(reason.arg(m_certs.path()));
    QTRY_COMPARE(mainBalloons(balloons, form), QStringList({QStringLiteral("TIKO！|h1|1"), balloon}));
    // Never tried again, in plain or at all: the person must act.
    QVERIFY(!form.tmFamilyRetry.Active());
    QVERIFY(!form.tmFamilyConnect.Active());
    QVERIFY(!form.csTiko.Active());
    QCOMPARE(ToQString(form.miFam0->Caption()), QStringLiteral("ふぁみりーと接続(&C)"));
    QTest::qWait(100);
    QCOMPARE(server.Encrypted(), 0u);
    QCOMPARE(mainBalloons(balloons, form).size(), 2);
    const QStringList warnings = log.lines.filter(QStringLiteral("cannot check the certificate"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.front().contains(reason.arg(m_certs.path())), qPrintable(warnings.front()));
    QVERIFY(m_boxes->boxes.empty());
}

void TestFamilyTls::plainServerAtATlsAddress()
{
    // A relay without TLS at the address: no certificate is wrong, the link just cannot be
    // made, and nothing of the family crosses it in the clear.
    ScriptedServer plain;
    WriteSettings(QStringLiteral("tls://localhost:%1").arg(plain.Port()), {});
    plain.OnAccepted = [](QTcpSocket &peer) {
        peer.write(B(FamilyFrame("#VERSION#", "1")));
        peer.flush();
    };
    TForm1 form(1);
    QVERIFY(plain.Accepted());
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    QVERIFY(!form.csTiko.Socket().Connected());
    QVERIFY(!plain.Received().isEmpty());
    QCOMPARE(plain.Received().at(0), '\x16'); // a TLS handshake record
    QVERIFY(!plain.Received().contains("#DSPNAME#"));
}

QTEST_MAIN(TestFamilyTls)
#include "tst_familytls.moc"
