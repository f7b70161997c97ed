// SPDX-License-Identifier: MIT
// https through the mascot's fetch, against a local server whose certificates a test CA
// made here has signed. The CA is trusted only through SSL_CERT_FILE, as curl and Python
// trust it; verification is never turned off.
#include "platform/Text.h"
#include "tests/support/TestProxy.h"
#include "tests/support/TestSupport.h"
#include "tests/web/FetchOutcome.h"
#include "web/PageFetch.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <memory>

// Runs one local Python https server for the whole test program and fetches pages from its two
// ports, one showing the CA's certificate and one a self-signed one. initTestCase makes the
// certificates, starts the server and learns the ports; init sets the environment again before
// each data row, as rows change SSL_CERT_FILE and https_proxy. The tests fetch through
// FetchAndWait, which folds body and failure into one string to compare. What the server prints
// gathers in m_serverOutput, first for the ports and later for the server names it was sent.
class TestTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void fetches_data();
    void fetches();
    void serverNameIsSent_data();
    void serverNameIsSent();
    void redirectsToHttpsAndBack();

private:
    /// Fetches url; the body, or "failed: " and the failure's text.
    QString FetchAndWait(const QString &url);

    // Declared before m_server, so it is destroyed after it: the process works in this directory.
    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_serverOutput;
    int m_trustedPort = 0;
    int m_selfSignedPort = 0;
};

void TestTls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(MakeTestCertificates(m_dir.path()));

    m_server.setWorkingDirectory(m_dir.path());
    // Runs only while an event loop turns, as in the QTRY_ waits; a line may arrive in several
    // pieces.
    connect(&m_server, &QProcess::readyReadStandardOutput, this, [this] { m_serverOutput += m_server.readAllStandardOutput(); });
    m_server.start("python3", {QStringLiteral(KIRORU_TESTS_DIR "/https_server.py"), "server.pem:server.key", "self.pem:self.key"});
    // The newline shows that the ports line is complete. A failure here keeps the tests from
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(m_serverOutput.contains('\n'), 20000);
    // "PORTS 40001 40002" gives three words, the ports in the order of the certificate pairs
    // above. value() yields an empty word where one is missing, which becomes port 0 and fails the
    // last check.
    const QList<QByteArray> words = m_serverOutput.trimmed().split(' ');
    QCOMPARE(words.value(0), QByteArray("PORTS"));
    m_trustedPort = words.value(1).toInt();
    m_selfSignedPort = words.value(2).toInt();
    QVERIFY(m_trustedPort > 0 && m_selfSignedPort > 0);
}

void TestTls::cleanupTestCase()
{
    m_server.closeWriteChannel();
    if (!m_server.waitForFinished(5000))
        m_server.kill();
}

void TestTls::init()
{
    ClearProxyEnvironment();
    qputenv("SSL_CERT_FILE", m_dir.filePath("ca.pem").toLocal8Bit());
}

QString TestTls::FetchAndWait(const QString &url)
{
    THTTPReader reader;
    TPageFetch fetch(reader);
    return FetchOutcome(fetch, url);
}

void TestTls::fetches_data()
{
    QTest::addColumn<QString>("url"); // %1 the trusted server's port, %2 the self-signed one's
    QTest::addColumn<QString>("bundle"); // the file SSL_CERT_FILE names; empty: not set
    QTest::addColumn<QString>("proxy"); // the host by which https_proxy names a test proxy; empty: none
    QTest::addColumn<QString>("outcome");
    const QString failed = QStringLiteral("failed: ホスト %1 との暗号化通信に失敗しました (証明書を確かめられません: %2)\r\n");
    QTest::newRow("certificate of the trusted CA") << "https://localhost:%1/" << "ca.pem" << "" << "secure page";
    QTest::newRow("self-signed certificate refused")
        << "https://localhost:%2/" << "ca.pem" << "" << failed.arg("localhost", "自己署名で、信頼されていません");
    QTest::newRow("the system's store does not know the test CA")
        << "https://localhost:%1/" << "" << "" << failed.arg("localhost", "発行元が信頼されていません");
    QTest::newRow("the host name is checked")
        << "https://127.0.0.1:%1/" << "ca.pem" << "" << failed.arg("127.0.0.1", "名前が一致しません");
    QTest::newRow("a bundle replaces the system's store, it is not added to it")
        << "https://localhost:%1/" << "self.pem" << "" << failed.arg("localhost", "発行元が信頼されていません");
    QTest::newRow("through a proxy's tunnel") << "https://localhost:%1/" << "ca.pem" << "127.0.0.1" << "secure page";
    // The certificate is good for localhost, the proxy's name here, so checking the wrong name
    // would let this fetch succeed.
    QTest::newRow("through a tunnel, checked for the address's name, not the proxy's")
        << "https://127.0.0.1:%1/" << "ca.pem" << "localhost" << failed.arg("127.0.0.1", "名前が一致しません");
    QTest::newRow("through a tunnel, a self-signed certificate refused")
        << "https://localhost:%2/" << "ca.pem" << "127.0.0.1" << failed.arg("localhost", "自己署名で、信頼されていません");
}

void TestTls::fetches()
{
    QFETCH(QString, url);
    QFETCH(QString, bundle);
    QFETCH(QString, proxy);
    QFETCH(QString, outcome);
    if (bundle.isEmpty())
        qunsetenv("SSL_CERT_FILE");
    else
        qputenv("SSL_CERT_FILE", m_dir.filePath(bundle).toLocal8Bit());
    TestProxy tunnel;
    if (!proxy.isEmpty())
        qputenv("https_proxy", QStringLiteral("http://%1:%2").arg(proxy).arg(tunnel.Port()).toLatin1());
    // Not arg(), which fills the lowest marker present: a URL holding only %2 would get the
    // trusted port.
    url.replace("%1", QString::number(m_trustedPort)).replace("%2", QString::number(m_selfSignedPort));
    const QString got = FetchAndWait(url);
    // The failure's text ends with the URL, whose port is known only at run time.
    QCOMPARE(got, outcome.startsWith("failed: ") ? outcome + url : outcome);
    if (!proxy.isEmpty()) {
        const QByteArray authority = QUrl(url).authority().toLatin1();
        // Comparing the whole list proves a single CONNECT naming the target. Refused certificates
        // expect it too, since the tunnel opens before the TLS handshake.
        QCOMPARE(tunnel.heads, QList<QByteArray>{"CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"});
    }
}

void TestTls::serverNameIsSent_data()
{
    QTest::addColumn<bool>("tunnel");
    QTest::newRow("direct") << false;
    QTest::newRow("through a proxy's tunnel") << true;
}

void TestTls::serverNameIsSent()
{
    QFETCH(bool, tunnel);
    TestProxy proxy;
    if (tunnel)
        qputenv("https_proxy", proxy.Address());
    // Otherwise a name printed for an earlier fetch could satisfy the check below.
    m_serverOutput.clear();
    QCOMPARE(FetchAndWait(QStringLiteral("https://localhost:%1/").arg(m_trustedPort)), QStringLiteral("secure page"));
    // The server's output comes by its own pipe and may arrive after the page.
    QTRY_VERIFY(m_serverOutput.contains("SNI localhost\n"));
    QCOMPARE(proxy.heads.size(), tunnel ? 1 : 0);
}

void TestTls::redirectsToHttpsAndBack()
{
    // Plain: /start sends to https, whose /to sends back to plain /end.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
    const QString end = QStringLiteral("http://127.0.0.1:%1/end").arg(plain.serverPort());
    const QByteArray secure = QStringLiteral("https://localhost:%1/to?%2").arg(m_trustedPort).arg(end).toUtf8();
    QList<QByteArray> paths;
    connect(&plain, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = plain.nextPendingConnection();
        // The pointer is captured by value, since the outer lambda's local is gone when data
        // arrives.
        connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            // "GET /start HTTP/1.1" split at spaces has the path as item 1.
            const QByteArray path = socket->readAll().split(' ').value(1);
            paths << path;
            socket->write(path == "/start" ? "HTTP/1.1 301 Moved Permanently\r\nLocation: " + secure + "\r\nContent-Length: 0\r\n\r\n"
                                           : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nplain again"));
            // Closes only after the pending answer is written, so the redirect's target comes on a
            // new connection.
            socket->disconnectFromHost();
        });
    });
    QCOMPARE(FetchAndWait(QStringLiteral("http://127.0.0.1:%1/start").arg(plain.serverPort())), QStringLiteral("plain again"));
    // The https hop is missing here because the other server answers it.
    QCOMPARE(paths, (QList<QByteArray>{"/start", "/end"}));
}

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
