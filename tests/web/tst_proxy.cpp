// SPDX-License-Identifier: MIT
// The mascot's fetch through an http proxy on 127.0.0.1 written for the test: which variable
// applies, the bytes the proxy receives, no_proxy, credentials, and refusals in words.
#include "platform/Text.h"
#include "tests/support/TestProxy.h"
#include "tests/support/TestSupport.h"
#include "tests/web/FetchOutcome.h"
#include "web/PageFetch.h"

#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

QStringList g_messages;

void RecordMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

/// The request the reader writes, with the request line given.
QByteArray Request(const QByteArray &requestLine, const QByteArray &host, const QByteArray &referer = {})
{
    return requestLine + "\r\nAccept: */*\r\nReferer: " + referer + "\r\nHost: " + host +
           "\r\nAccept-Encoding: identity\r\nAccept-Language: ja\r\nAccept-Charset: Shift_JIS\r\n"
           "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; windows NT 5.0) kiroru/" KIRORU_VERSION "\r\nConnection: Close\r\n\r\n";
}

} // namespace

class TestProxy_ : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void throughTheProxy_data();
    void throughTheProxy();
    void noProxy_data();
    void noProxy();
    void credentialsSentAtOnce_data();
    void credentialsSentAtOnce();
    void refusals_data();
    void refusals();

private:
    /// Fetches url; the body, or "failed: " and the failure's text.
    QString FetchAndWait(const QString &url, int readerPort = 0);

    std::unique_ptr<TestProxy> m_proxy;
    std::unique_ptr<PageServer> m_origin;
};

void TestProxy_::initTestCase()
{
    QLoggingCategory::setFilterRules("kiroru.web.debug=true");
    qInstallMessageHandler(RecordMessage);
}

void TestProxy_::init()
{
    ClearProxyEnvironment();
    g_messages.clear();
    m_proxy = std::make_unique<TestProxy>();
    m_origin = std::make_unique<PageServer>();
    m_origin->SetPage("/a", "page a");
    m_origin->SetPage("/b", "page b");
}

void TestProxy_::cleanup()
{
    ClearProxyEnvironment();
    m_origin.reset();
    m_proxy.reset();
}

QString TestProxy_::FetchAndWait(const QString &url, int readerPort)
{
    THTTPReader reader;
    if (readerPort)
        reader.SetPort(readerPort);
    TPageFetch fetch(reader);
    fetch.SetTimeouts(1000, 5000);
    return FetchOutcome(fetch, url);
}

void TestProxy_::throughTheProxy_data()
{
    // %1 the origin's port; every name is reached at 127.0.0.1 by the proxy.
    QTest::addColumn<QByteArrayList>("variables"); // name=value; "%P" the proxy's address
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("readerPort"); // the reader's port is the origin's
    QTest::addColumn<QByteArrayList>("heads"); // what the proxy receives
    QTest::addColumn<QString>("page");
    const QByteArray a = "GET http://news.example:%1/a HTTP/1.1";
    QTest::newRow("http_proxy: absolute address, the rest as without a proxy")
        << QByteArrayList{"http_proxy=%P"} << "http://news.example:%1/a" << false
        << QByteArrayList{Request(a, "news.example:%1")} << "page a";
    QTest::newRow("the reader's port written into the address, not into Host")
        << QByteArrayList{"http_proxy=%P"} << "http://news.example/a" << true
        << QByteArrayList{Request(a, "news.example")} << "page a";
    QTest::newRow("all_proxy when http_proxy is unset") << QByteArrayList{"all_proxy=%P"} << "http://news.example:%1/a"
                                                        << false << QByteArrayList{Request(a, "news.example:%1")} << "page a";
    QTest::newRow("ALL_PROXY when all_proxy is unset") << QByteArrayList{"ALL_PROXY=%P"} << "http://news.example:%1/a"
                                                       << false << QByteArrayList{Request(a, "news.example:%1")} << "page a";
    QTest::newRow("an empty http_proxy counts as unset")
        << QByteArrayList{"http_proxy=", "all_proxy=%P"} << "http://news.example:%1/a" << false
        << QByteArrayList{Request(a, "news.example:%1")} << "page a";
    QTest::newRow("a proxy written without http://") << QByteArrayList{"http_proxy=127.0.0.1:%Q"}
                                                     << "http://news.example:%1/a" << false
                                                     << QByteArrayList{Request(a, "news.example:%1")} << "page a";
    QTest::newRow("a redirect's next address through the proxy again")
        << QByteArrayList{"http_proxy=%P"} << "http://news.example:%1/to-b" << false
        << QByteArrayList{Request("GET http://news.example:%1/to-b HTTP/1.1", "news.example:%1"),
                          Request("GET http://other.example:%1/b HTTP/1.1", "other.example:%1", "/to-b")}
        << "page b";
    QTest::newRow("a redirect ended by the close, through the proxy")
        << QByteArrayList{"http_proxy=%P"} << "http://news.example:%1/old" << false
        << QByteArrayList{Request("GET http://news.example:%1/old HTTP/1.1", "news.example:%1"),
                          Request(a, "news.example:%1", "/old")}
        << "page a";
    // Neither is what curl reads for http: HTTP_PROXY can come from a request's Proxy header.
    QTest::newRow("HTTP_PROXY is not read") << QByteArrayList{"HTTP_PROXY=%P"} << "http://127.0.0.1:%1/a" << false
                                            << QByteArrayList{} << "page a";
    QTest::newRow("https_proxy is not for http") << QByteArrayList{"https_proxy=%P", "HTTPS_PROXY=%P"}
                                                 << "http://127.0.0.1:%1/a" << false << QByteArrayList{} << "page a";
}

void TestProxy_::throughTheProxy()
{
    QFETCH(QByteArrayList, variables);
    QFETCH(QString, url);
    QFETCH(bool, readerPort);
    QFETCH(QByteArrayList, heads);
    QFETCH(QString, page);
    const QByteArray port = QByteArray::number(m_origin->Port());
    for (const QByteArray &variable : variables) {
        const QByteArray value = variable.mid(variable.indexOf('=') + 1)
                                     .replace("%P", m_proxy->Address())
                                     .replace("%Q", QByteArray::number(m_proxy->Port()));
        qputenv(variable.left(variable.indexOf('=')), value);
    }
    // Its 301 names another host, which only the proxy reaches.
    m_origin->SetResponse("/to-b", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://other.example:" + port +
                                       "/b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    url.replace("%1", port);
    // An HTTP/1.0 server ends a body-less redirect only by closing.
    m_origin->SetResponse("/old", "HTTP/1.0 301 Moved Permanently\r\nLocation: /a\r\n\r\n");
    QCOMPARE(FetchAndWait(url, readerPort ? m_origin->Port() : 0), page);
    for (QByteArray &head : heads)
        head.replace("%1", port);
    QCOMPARE(m_proxy->heads, heads);
}

void TestProxy_::noProxy_data()
{
    QTest::addColumn<QByteArray>("noProxy");  // no_proxy's value
    QTest::addColumn<QByteArray>("NOPROXY");  // NO_PROXY's value
    QTest::addColumn<QString>("host");        // the address's host
    QTest::addColumn<bool>("proxied");
    QTest::newRow("loopback is not exempted unless listed") << QByteArray() << QByteArray() << "127.0.0.1" << true;
    QTest::newRow("localhost neither") << QByteArray() << QByteArray() << "localhost" << true;
    QTest::newRow("the address listed") << QByteArray("127.0.0.1") << QByteArray() << "127.0.0.1" << false;
    QTest::newRow("a range that holds it") << QByteArray("10.0.0.0/8, 127.0.0.0/8") << QByteArray() << "127.0.0.1" << false;
    QTest::newRow("a range that does not") << QByteArray("127.0.0.2/31") << QByteArray() << "127.0.0.1" << true;
    QTest::newRow("the name listed") << QByteArray("example.jp,localhost") << QByteArray() << "localhost" << false;
    QTest::newRow("a name is not its address") << QByteArray("localhost") << QByteArray() << "127.0.0.1" << true;
    QTest::newRow("*") << QByteArray("*") << QByteArray() << "127.0.0.1" << false;
    QTest::newRow("NO_PROXY when no_proxy is unset") << QByteArray() << QByteArray("127.0.0.1") << "127.0.0.1" << false;
    QTest::newRow("no_proxy before NO_PROXY") << QByteArray("10.0.0.1") << QByteArray("127.0.0.1") << "127.0.0.1" << true;
    // Not loopback to Qt: were Qt's own pick-up of http_proxy left on, it would tunnel this.
    QTest::newRow("an address Qt does not exempt, listed") << QByteArray("0.0.0.0") << QByteArray() << "0.0.0.0" << false;
}

void TestProxy_::noProxy()
{
    QFETCH(QByteArray, noProxy);
    QFETCH(QByteArray, NOPROXY);
    QFETCH(QString, host);
    QFETCH(bool, proxied);
    qputenv("http_proxy", m_proxy->Address());
    if (!noProxy.isEmpty())
        qputenv("no_proxy", noProxy);
    if (!NOPROXY.isEmpty())
        qputenv("NO_PROXY", NOPROXY);
    const QString url = QStringLiteral("http://%1:%2/a").arg(host).arg(m_origin->Port());
    QCOMPARE(FetchAndWait(url), QStringLiteral("page a"));
    QCOMPARE(m_proxy->heads.size(), proxied ? 1 : 0);
    QCOMPARE(m_origin->requests, QList<QByteArray>{"/a"});
}

void TestProxy_::credentialsSentAtOnce_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("variable");
    QTest::newRow("http") << "http://news.example:%1/a" << QByteArray("http_proxy");
    // The tunnel's far end speaks no TLS; what matters is the CONNECT.
    QTest::newRow("https") << "https://news.example:%1/a" << QByteArray("https_proxy");
}

void TestProxy_::credentialsSentAtOnce()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, variable);
    url.replace("%1", QString::number(m_origin->Port()));
    // "alice@home" and "s3:cr%et", percent-encoded in the address.
    const QByteArray basic = QByteArray("alice@home:s3:cr%et").toBase64();
    qputenv(variable.constData(), m_proxy->Address("alice%40home:s3%3Acr%25et@"));
    m_proxy->RequireAuthorization("Basic " + basic);
    const QString outcome = FetchAndWait(url);
    QCOMPARE(m_proxy->heads.size(), 1);
    QVERIFY2(m_proxy->heads.front().endsWith("\r\nProxy-Authorization: Basic " + basic + "\r\n\r\n"),
             m_proxy->heads.front().constData());
    if (url.startsWith("http:"))
        QCOMPARE(outcome, QStringLiteral("page a"));
    else
        QVERIFY2(outcome.startsWith("failed: ホスト news.example "), qPrintable(outcome));

    // Refused with the same credentials: neither the message nor a log line shows them.
    m_proxy->Refuse("407 Proxy Authentication Required");
    const QString refused = FetchAndWait(url);
    QCOMPARE(refused, QStringLiteral("failed: プロキシ 127.0.0.1:%1 が接続を拒否しました (407 Proxy Authentication Required)\r\n%2")
                          .arg(m_proxy->Port())
                          .arg(url));
    QVERIFY(!g_messages.isEmpty());
    for (const QString &shown : g_messages + QStringList{outcome, refused})
        for (const QByteArray &secret : {QByteArray("alice"), QByteArray("s3:cr"), QByteArray("s3%3A"), basic})
            QVERIFY2(!shown.contains(QLatin1String(secret)), qPrintable(shown));
}

void TestProxy_::refusals_data()
{
    // %P the proxy's port (or a port nothing listens on); the message is followed by the address.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("proxy");   // what the variable names
    QTest::addColumn<QByteArray>("answer");  // the proxy refuses with this status; "silent", "close", "say:" bytes
    QTest::addColumn<QString>("text");
    const QString refused = QStringLiteral("プロキシ 127.0.0.1:%P が接続を拒否しました (%1)");
    QTest::newRow("407 to a plain request") << "http://news.example/a" << QByteArray("http://127.0.0.1:%P")
                                            << QByteArray("407 Proxy Authentication Required")
                                            << refused.arg("407 Proxy Authentication Required");
    QTest::newRow("407 to CONNECT") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                    << QByteArray("407 Proxy Authentication Required")
                                    << refused.arg("407 Proxy Authentication Required");
    QTest::newRow("403 to CONNECT") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                    << QByteArray("403 Forbidden") << refused.arg("403 Forbidden");
    QTest::newRow("any status but 2xx to CONNECT") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                                   << QByteArray("302 Found") << refused.arg("302 Found");
    QTest::newRow("a proxy nothing listens on") << "http://news.example/a" << QByteArray("http://127.0.0.1:%P")
                                                << QByteArray("closed port")
                                                << "プロキシ 127.0.0.1:%P に接続できません (接続を拒否されました)";
    QTest::newRow("a proxy name with blanks is no name")
        << "http://news.example/a" << QByteArray("http://no such proxy:3128") << QByteArray("closed port")
        << "プロキシ no such proxy:3128 に接続できません (アドレスが正しくありません)";
    QTest::newRow("a proxy silent after CONNECT") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                                  << QByteArray("silent")
                                                  << "プロキシ 127.0.0.1:%P から 1 秒間応答がありません";
    QTest::newRow("a proxy that closes before it answers CONNECT")
        << "https://news.example/a" << QByteArray("127.0.0.1:%P") << QByteArray("close")
        << "プロキシ 127.0.0.1:%P が応答の途中で接続を切りました";
    const QString garbled = refused.arg("応答が正しくありません");
    QTest::newRow("an answer to CONNECT that is no HTTP") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                                         << QByteArray("say:SSH-2.0-OpenSSH_9.2\r\n\r\n") << garbled;
    QTest::newRow("bytes after the answer to CONNECT") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                                      << QByteArray("say:HTTP/1.1 200 OK\r\n\r\n\x16\x03") << garbled;
    QTest::newRow("an answer to CONNECT without end") << "https://news.example/a" << QByteArray("127.0.0.1:%P")
                                                     << "say:HTTP/1.1 200 OK\r\n" + QByteArray("X: y\r\n").repeated(12000)
                                                     << garbled;
    QTest::newRow("a kind of proxy the fetch does not speak")
        << "http://news.example/a" << QByteArray("socks5://127.0.0.1:%P") << QByteArray("silent")
        << "プロキシ 127.0.0.1:%P に接続できません (socks5 のプロキシには対応していません)";
}

void TestProxy_::refusals()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, proxy);
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    // The proxy of the row: the test proxy refusing, or a bare server that stays silent or closes.
    QTcpServer bare;
    QVERIFY(bare.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&bare, &QTcpServer::newConnection, &bare, [&bare, answer] {
        while (QTcpSocket *socket = bare.nextPendingConnection()) {
            if (answer == "close")
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->abort(); });
            else if (answer.startsWith("say:"))
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [socket, answer] { socket->write(answer.mid(4)); });
        }
    });
    const RefusingPort refusing;
    int port = m_proxy->Port();
    if (answer == "silent" || answer == "close" || answer.startsWith("say:")) {
        port = bare.serverPort();
    } else if (answer == "closed port") {
        port = refusing.Port();
    } else {
        m_proxy->Refuse(answer);
    }
    const QString portText = QString::number(port);
    qputenv(url.startsWith("https") ? "https_proxy" : "http_proxy", proxy.replace("%P", portText.toLatin1()));
    QCOMPARE(FetchAndWait(url), "failed: " + text.replace("%P", portText) + "\r\n" + url);
}

QTEST_GUILESS_MAIN(TestProxy_)
#include "tst_proxy.moc"
