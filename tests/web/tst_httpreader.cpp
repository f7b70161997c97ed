// SPDX-License-Identifier: MIT
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "web/CUnit_Sckt.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

namespace {

/// A web server on 127.0.0.1 that records the requests and answers with scripted segments,
/// each flushed and given time to arrive as a read of its own.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        // Port 0 lets the system pick a free port, so test runs cannot clash over a fixed one.
        // Port() reads back the number chosen, and init() hands it to the reader.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // empties the queue until nextPendingConnection() gives null.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Qt makes the socket a child of the server, so these pointers are not owned here
                // and stay valid until m_server is destroyed.
                m_connections.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    // All connections append to the same buffer. This keeps the requests in order
                    // as long as a test sends the next one after the last has arrived, which
                    // FetchAndWait sees to.
                    received += socket->readAll();
                });
            }
        });
    }

    int Port() const { return m_server.serverPort(); }
    int Connections() const { return static_cast<int>(m_connections.size()); }
    // Needs at least one connection, as back() on an empty vector is undefined. Tests call it
    // after FetchAndWait.
    QTcpSocket *Latest() const { return m_connections.back(); }

    /// The requests received so far on all connections, split at their blank lines.
    QList<QByteArray> Requests() const
    {
        QList<QByteArray> requests;
        qsizetype from = 0;
        // The 4 covers the two CR LF pairs, so each piece keeps its blank line. Bytes after the
        // last blank line belong to an unfinished request and are not counted, so the count grows
        // when a request is whole.
        for (qsizetype end; (end = received.indexOf("\r\n\r\n", from)) >= 0; from = end + 4)
            requests << received.mid(from, end + 4 - from);
        return requests;
    }

    void Send(const QList<QByteArray> &segments)
    {
        // The wait runs the event loop that the reader shares, so each segment is read before the
        // next is written. Without it the system could join segments into one read and the cuts
        // under test would vanish.
        for (const auto &segment : segments) {
            Latest()->write(segment);
            Latest()->flush();
            QTest::qWait(30);
        }
    }

    QByteArray received;

private:
    QTcpServer m_server;
    std::vector<QTcpSocket *> m_connections;
};

// The fixed fields between the Host and the Connection line. Those two and the lines above them
// vary by request, so the tests put them around this.
const QByteArray kRequestTail = "Accept-Encoding: identity\r\n"
                                "Accept-Language: ja\r\n"
                                "Accept-Charset: Shift_JIS\r\n"
                                "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; windows NT 5.0) kiroru/" KIRORU_VERSION "\r\n";

} // namespace

class TestHttpReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestBytes_data();
    void requestBytes();
    void refererFollowsTheLastPath();
    void responses_data();
    void responses();
    void bodyArrivesInTwoReads();
    void readsAfterCompletionIgnored();
    void newFetchAbandonsTheFirst();
    void keepAliveReusesTheConnection();
    void failedConnectionReportsWithoutNotification_data();
    void failedConnectionReportsWithoutNotification();
    void lengthThatDoesNotConvertIsReported();

private:
    /// Fetches url from the scripted server and waits for the request to arrive.
    void FetchAndWait(const std::string &url);
    QStringList Reports() const;

    // QTest runs init() and cleanup() around each test function and each data row, so these three
    // are new every time.
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<THTTPReader> m_reader;
    int m_notified = 0;
    std::string m_body;
};

void TestHttpReader::init()
{
    m_boxes = std::make_unique<BoxRecorder>();
    m_server = std::make_unique<ScriptedServer>();
    m_reader = std::make_unique<THTTPReader>();
    // The default port is checked before it is replaced. The urls in these tests carry no port, so
    // SetPort is what leads them to the scripted server.
    QCOMPARE(m_reader->Port(), 80);
    m_reader->SetPort(m_server->Port());
    m_notified = 0;
    m_body.clear();
    // Counts calls instead of setting a flag, so a second notification for the same response
    // shows. The body is copied at that moment, apart from what Body() holds later.
    m_reader->OnHTTPRead = [this](THTTPReader &sender) {
        ++m_notified;
        m_body = sender.Body();
    };
}

void TestHttpReader::cleanup()
{
    // Taken down in the reverse order of init(): the reader goes first, while the server and the
    // box recorder still exist.
    m_reader.reset();
    m_server.reset();
    m_boxes.reset();
}

void TestHttpReader::FetchAndWait(const std::string &url)
{
    // Waits for one request more than before the fetch, so this also works for later fetches and
    // for one that reuses a connection.
    const auto before = m_server->Requests().size();
    m_reader->Fetch(url);
    QTRY_COMPARE(m_server->Requests().size(), before + 1);
}

QStringList TestHttpReader::Reports() const
{
    QStringList texts;
    for (const auto &box : m_boxes->boxes)
        texts << QString::fromStdString(Utf8(box.text));
    return texts;
}

void TestHttpReader::requestBytes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("firstLines"); // the request line and up to the Host line
    // The Referer line is sent even when empty, and Host is without the port set through SetPort.
    QTest::newRow("path")
        << "http://127.0.0.1/news/index.html"
        << QByteArray("GET /news/index.html HTTP/1.1\r\nAccept: */*\r\nReferer: \r\nHost: 127.0.0.1\r\n");
    QTest::newRow("prefix in upper case, host by name")
        << "HTTP://localhost/a?b=c" << QByteArray("GET /a?b=c HTTP/1.1\r\nAccept: */*\r\nReferer: \r\nHost: localhost\r\n");
    QTest::newRow("no prefix, no path")
        << "127.0.0.1" << QByteArray("GET / HTTP/1.1\r\nAccept: */*\r\nReferer: \r\nHost: 127.0.0.1\r\n");
}

void TestHttpReader::requestBytes()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, firstLines);
    FetchAndWait(url.toStdString());
    // value(0) gives an empty array when no request came, so the comparison fails instead of
    // reading past the list.
    QCOMPARE(m_server->Requests().value(0), firstLines + kRequestTail + "Connection: Close\r\n\r\n");
    QCOMPARE(m_server->received, m_server->Requests().value(0)); // nothing else was sent
}

void TestHttpReader::refererFollowsTheLastPath()
{
    // The first fetch has no earlier path to name, the second names /first, and SetReferer before
    // the third wins over /second.
    FetchAndWait("http://127.0.0.1/first");
    QCOMPARE(m_reader->LastPath(), std::string("/first"));
    FetchAndWait("http://127.0.0.1/second");
    m_reader->SetReferer("http://example.jp/");
    FetchAndWait("http://127.0.0.1/third");
    const QList<QByteArray> requests = m_server->Requests();
    QVERIFY(requests.value(0).contains("\r\nReferer: \r\n"));
    QVERIFY(requests.value(1).startsWith("GET /second HTTP/1.1\r\n"));
    QVERIFY(requests.value(1).contains("\r\nReferer: /first\r\n"));
    QVERIFY(requests.value(2).contains("\r\nReferer: http://example.jp/\r\n"));
    QCOMPARE(m_server->Connections(), 3); // without KeepAlive every fetch connects anew
}

void TestHttpReader::responses_data()
{
    QTest::addColumn<QList<QByteArray>>("segments");
    QTest::addColumn<bool>("notified");
    QTest::addColumn<QByteArray>("body");
    // The cuts fall inside a field's name and just before the blank line, so the reader has to
    // join reads to find the length 4.
    QTest::newRow("header in several reads")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nConte", "nt-Length: 4\r\n", "\r\nbody"} << true
        << QByteArray("body");
    QTest::newRow("blank line of a lone LF")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\n", "ok"} << true << QByteArray("ok");
    // The field's name is matched by case, so this response has no length: hello is kept as a line
    // and the 0 line ends the body.
    QTest::newRow("content-length in lower case: line mode")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "hello\r\n", "0\r\n"} << true
        << QByteArray("hello\r\n");
    QTest::newRow("chunked example")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"}
        << true << QByteArray("hello\r\n");
    // cafe and 10 read as hexadecimal numbers and are dropped, while tea and milk do not and stay.
    QTest::newRow("hex-looking body lines are taken as lengths")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n\r\n", "tea\r\ncafe\r\n10\r\nmilk\r\n", "0\r\n"} << true
        << QByteArray("tea\r\nmilk\r\n");
    // A line's CR counts too: 99 letters and a CR make 100, which is not past the limit. The line
    // yz brings it to 103 and completes the body, so rest is dropped.
    QTest::newRow("past 100 characters without lengths")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n\r\n", QByteArray(99, 'x') + "\r\n", "yz\r\nrest\r\n"} << true
        << QByteArray(99, 'x') + "\r\nyz\r\n";
    QTest::newRow("Content-Length 0 completes at the header's end")
        << QList<QByteArray>{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"} << true << QByteArray();
    QTest::newRow("a short body without a 0 line never completes")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n\r\n", "short\r\n"} << false << QByteArray();
}

void TestHttpReader::responses()
{
    QFETCH(QList<QByteArray>, segments);
    QFETCH(bool, notified);
    QFETCH(QByteArray, body);
    FetchAndWait("http://127.0.0.1/page");
    m_server->Send(segments);
    // The server closes after its last segment, so the row without a 0 line shows that the end of
    // the connection alone does not complete a response.
    m_server->Latest()->disconnectFromHost();
    if (notified) {
        QTRY_COMPARE(m_notified, 1);
        QCOMPARE(QByteArray::fromStdString(m_body), body);
    } else {
        // An absence cannot be waited for, so the test gives a wrong notification 100 ms to turn
        // up.
        QTest::qWait(100);
        QCOMPARE(m_notified, 0);
    }
    QVERIFY(Reports().isEmpty());
}

void TestHttpReader::bodyArrivesInTwoReads()
{
    FetchAndWait("http://127.0.0.1/");
    // Two of the five bytes arrive first: Body() already shows them, but no notification comes
    // before the fifth.
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he"});
    QTRY_COMPARE(m_reader->Body(), std::string("he"));
    QCOMPARE(m_notified, 0);
    m_server->Send({"llo"});
    QTRY_COMPARE(m_notified, 1);
    QCOMPARE(m_body, std::string("hello"));
}

void TestHttpReader::readsAfterCompletionIgnored()
{
    FetchAndWait("http://127.0.0.1/");
    // The first segment is a whole response. The second is another whole one that no request asked
    // for, and it may change neither the count nor the body.
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
    QTest::qWait(50);
    QCOMPARE(m_notified, 1);
    QCOMPARE(m_reader->Body(), std::string("hello"));
}

void TestHttpReader::newFetchAbandonsTheFirst()
{
    FetchAndWait("http://127.0.0.1/slow");
    // Taken before the second fetch, after which Latest() is the new connection. The first
    // response stays open, with 5 of its 10 bytes sent.
    QTcpSocket *first = m_server->Latest();
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst"});
    FetchAndWait("http://127.0.0.1/fast");
    QCOMPARE(m_server->Connections(), 2);
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState); // the reader closed it
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfast"});
    QTRY_COMPARE(m_notified, 1);
    QCOMPARE(m_body, std::string("fast"));
    // Leaves time for a late notification from the abandoned fetch, which would raise the count to
    // 2.
    QTest::qWait(50);
    QCOMPARE(m_notified, 1);
}

void TestHttpReader::keepAliveReusesTheConnection()
{
    // Has to be set before the first fetch, since the first connection must stay open for the
    // second request.
    m_reader->SetKeepAlive(true);
    FetchAndWait("http://127.0.0.1/one");
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"});
    QTRY_COMPARE(m_notified, 1);
    FetchAndWait("http://127.0.0.1/two");
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"});
    QTRY_COMPARE(m_notified, 2);
    QCOMPARE(m_body, std::string("two"));
    QCOMPARE(m_server->Connections(), 1);
    QVERIFY(m_server->Requests().value(1).endsWith("\r\nConnection: Keep-Alive\r\n\r\n"));
}

void TestHttpReader::failedConnectionReportsWithoutNotification_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("report");
    QTest::newRow("refused") << "http://127.0.0.1/" << true << QStringLiteral("非同期ソケットエラー 10061");
    // A name the resolver rejects by itself, so that no name server is asked.
    QTest::newRow("host does not resolve") << "http://no such host/" << false
                                           << QStringLiteral("非同期ソケットエラー 11001");
}

void TestHttpReader::failedConnectionReportsWithoutNotification()
{
    QFETCH(QString, url);
    QFETCH(bool, refused);
    QFETCH(QString, report);
    if (refused) {
        // The reader still holds the port from init(), so its connection goes to a port that was
        // just closed. The reset() in cleanup() then finds a null pointer, which does nothing.
        m_server.reset(); // nobody listens on its port any more
    }
    m_reader->Fetch(url.toStdString());
    // Comparing the whole list checks that exactly one box came up as well as its text.
    QTRY_COMPARE(Reports(), QStringList{report});
    QCOMPARE(m_notified, 0);
}

void TestHttpReader::lengthThatDoesNotConvertIsReported()
{
    FetchAndWait("http://127.0.0.1/");
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody"});
    // The box quotes the value as it stood after the field's name. The failed response counts as
    // no notification, so the next good one brings the count to 1.
    QTRY_COMPARE(Reports(), QStringList{QStringLiteral("'many' は有効な整数値ではありません")});
    QCOMPARE(m_notified, 0);
    // The reader is ready for the next fetch.
    FetchAndWait("http://127.0.0.1/");
    m_server->Send({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    QTRY_COMPARE(m_notified, 1);
}

// Gives the test an event loop, which the sockets need, without a display.
QTEST_GUILESS_MAIN(TestHttpReader)
#include "tst_httpreader.moc"
