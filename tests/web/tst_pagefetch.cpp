// SPDX-License-Identifier: MIT
// The mascot's fetch against scripted servers on 127.0.0.1: redirects, statuses, failures in
// words, silence and size bounds. No failure opens a box.
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "web/PageFetch.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace {

/// Answers each request by its path with what the route writes; records the paths.
class RouteServer
{
public:
    using Handler = std::function<void(QTcpSocket *socket)>;

    // Listening starts here, so Port() and Url() give usable values as soon as the object exists.
    // Routes may be added later, since they are looked up when a request arrives.
    RouteServer()
    {
        // Port 0 lets the system pick a free port, so several servers can run side by side; Port()
        // reads back the one chosen.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // The buffer belongs to one connection: the lambda below shares its ownership, so
                // it lasts as long as that connection's handler.
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    // A request may arrive in pieces. Nothing is recorded or answered before the
                    // blank line that ends its header.
                    if (!request->contains("\r\n\r\n"))
                        return;
                    // The path is the second word of the request line: "GET /start HTTP/1.1" gives
                    // "/start". value(1) gives an empty path where there is no second word.
                    const QByteArray path = request->split(' ').value(1);
                    // Emptied so that a further request on the same connection is parsed from its
                    // own first word.
                    request->clear();
                    paths << path;
                    const auto route = m_routes.find(path);
                    // A path without a route is recorded but gets no answer, and its connection
                    // stays open.
                    if (route != m_routes.end())
                        route->second(socket);
                });
            }
        });
    }

    int Port() const { return m_server.serverPort(); }
    QString Url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path); }
    void Route(const QByteArray &path, Handler route) { m_routes[path] = std::move(route); }
    /// Writes the response and closes, as a server answering "Connection: Close" does.
    void Answer(const QByteArray &path, const QByteArray &response)
    {
        Route(path, [response](QTcpSocket *socket) {
            socket->write(response);
            socket->disconnectFromHost();
        });
    }

    // In order of arrival, repeats included, so its size is the number of requests that reached
    // this server.
    QList<QByteArray> paths;

private:
    QTcpServer m_server;
    std::map<QByteArray, Handler> m_routes;
};

// Each line in fields must bring its own CR LF, since Content-Length follows directly. A status
// without a reason, such as "500", gives the status line "HTTP/1.1 500".
QByteArray Response(const QByteArray &status, const QByteArray &fields, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\n" + fields + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

} // namespace

class TestPageFetch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void redirects_data();
    void redirects();
    void redirectAcrossServersAndBack();
    void redirectEndedByTheClose();
    void failures_data();
    void failures();
    void unknownHost();
    void nextFetchAfterAFailure();

private:
    /// Fetches and waits for the outcome; true when it was the final page.
    bool FetchAndWait(const QString &url, int ms = 5000);

    std::unique_ptr<RouteServer> m_server;
    std::unique_ptr<THTTPReader> m_reader;
    std::unique_ptr<TPageFetch> m_fetch;
    std::unique_ptr<BoxRecorder> m_boxes;
    // Counts successes and failures alike, so that a second report for one fetch shows up as 2.
    int m_outcomes = 0;
    QByteArray m_body;
    QString m_failure;
};

void TestPageFetch::init()
{
    // The recorder is made first and read last, in cleanup(), so it spans the whole life of the
    // server, the reader and the fetch.
    m_boxes = std::make_unique<BoxRecorder>();
    m_server = std::make_unique<RouteServer>();
    m_reader = std::make_unique<THTTPReader>();
    m_fetch = std::make_unique<TPageFetch>(*m_reader);
    m_outcomes = 0;
    m_body.clear();
    m_failure.clear();
    // Either callback raises the count, but only this one sets m_body and only the other sets
    // m_failure. The body is copied out, so the checks need nothing from the reader afterwards.
    m_fetch->OnDone = [this](THTTPReader &reader) {
        ++m_outcomes;
        m_body = QByteArray::fromStdString(reader.Body());
    };
    m_fetch->OnFailed = [this](const FetchFailure &failure) {
        ++m_outcomes;
        m_failure = ToQString(failure.text);
    };
}

void TestPageFetch::cleanup()
{
    // The fetch was built on a reference to the reader, so it goes first.
    m_fetch.reset();
    m_reader.reset();
    m_server.reset();
    // Checked here rather than in the tests, so that it covers each data row and the teardown
    // above as well.
    QVERIFY(m_boxes->boxes.empty());
    m_boxes.reset();
}

// The RouteServer answers only while this thread's event loop runs, hence qWait instead of a plain
// sleep. False means a failure, no outcome within ms, or more than one, so tests that expect a
// failure also check its text. The count is not reset here: a second fetch in one test must set
// m_outcomes to 0 first, or the loop ends at once.
bool TestPageFetch::FetchAndWait(const QString &url, int ms)
{
    m_fetch->Fetch(url.toStdString());
    QElapsedTimer timer;
    timer.start();
    while (m_outcomes == 0 && timer.elapsed() < ms)
        QTest::qWait(10);
    QTest::qWait(50); // nothing more may follow
    return m_outcomes == 1 && m_failure.isEmpty();
}

void TestPageFetch::redirects_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("location"); // where /start sends the fetch
    QTest::addColumn<QByteArray>("body");     // the body handed on
    // Requests the server sees, the first included: /start and /final make 2.
    QTest::addColumn<int>("requests");
    QTest::newRow("301 absolute path") << QByteArray("301 Moved Permanently") << QByteArray("/final") << QByteArray("final page") << 2;
    // Resolved against /start, "final" becomes /final.
    QTest::newRow("302 relative") << QByteArray("302 Found") << QByteArray("final") << QByteArray("final page") << 2;
    QTest::newRow("303") << QByteArray("303 See Other") << QByteArray("/final") << QByteArray("final page") << 2;
    QTest::newRow("307") << QByteArray("307 Temporary Redirect") << QByteArray("/final") << QByteArray("final page") << 2;
    // The path runs /start, /again, /final, so three requests are expected.
    QTest::newRow("308 through a second redirect") << QByteArray("308 Permanent Redirect") << QByteArray("/again")
                                                    << QByteArray("final page") << 3;
    // With no place to go, the body of the 302 itself is handed on as the page, and no second
    // request is made.
    QTest::newRow("redirect without Location is an ordinary response")
        << QByteArray("302 Found") << QByteArray() << QByteArray("moved, but where?") << 1;
    QTest::newRow("300 is not followed") << QByteArray("300 Multiple Choices") << QByteArray("/final")
                                         << QByteArray("moved, but where?") << 1;
}

void TestPageFetch::redirects()
{
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, body);
    QFETCH(int, requests);
    m_server->Answer("/start", Response(status, location.isEmpty() ? QByteArray() : "Location: " + location + "\r\n",
                                        "moved, but where?"));
    // The lower-case field name and the relative target are deliberate variations: both must be
    // understood for the 308 row to reach /final.
    m_server->Answer("/again", Response("301 Moved Permanently", "location: final\r\n", "again"));
    m_server->Answer("/final", Response("200 OK", "", "final page"));
    QVERIFY(FetchAndWait(m_server->Url("/start")));
    QCOMPARE(m_body, body);
    QCOMPARE(m_server->paths.size(), requests);
}

void TestPageFetch::redirectEndedByTheClose()
{
    // An HTTP/1.0 server marks the end of a body-less redirect only by closing.
    m_server->Answer("/start", "HTTP/1.0 301 Moved Permanently\r\nLocation: /final\r\n\r\n");
    m_server->Answer("/final", Response("200 OK", "", "final page"));
    QVERIFY(FetchAndWait(m_server->Url("/start")));
    QCOMPARE(m_body, QByteArray("final page"));
    QCOMPARE(m_server->paths.size(), 2);
}

void TestPageFetch::redirectAcrossServersAndBack()
{
    // Both servers have the same address and differ only in their port. A connection chosen by
    // host alone would send /b to the first server, which the two path lists below would reveal.
    RouteServer other;
    m_server->Answer("/a", Response("301 Moved Permanently", "Location: " + other.Url("/b").toUtf8() + "\r\n", ""));
    other.Answer("/b", Response("302 Found", "Location: " + m_server->Url("/c").toUtf8() + "\r\n", ""));
    m_server->Answer("/c", Response("200 OK", "", "back home"));
    QVERIFY(FetchAndWait(m_server->Url("/a")));
    QCOMPARE(m_body, QByteArray("back home"));
    QCOMPARE(m_server->paths, (QList<QByteArray>{"/a", "/c"}));
    QCOMPARE(other.paths, QList<QByteArray>{"/b"});
}

void TestPageFetch::failures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text"); // before the CR LF and the address
    QTest::addColumn<QString>("address"); // empty: the path's own
    QTest::newRow("too many redirects") << "/loop" << "転送が多すぎます" << "";
    QTest::newRow("404") << "/missing" << "ページを取得できませんでした (404 Not Found)" << "";
    // Without a reason in the status line, the parentheses hold the number alone.
    QTest::newRow("500 without a reason") << "/broken" << "ページを取得できませんでした (500)" << "";
    QTest::newRow("error after a redirect names where it ended") << "/to-missing"
                                                                << "ページを取得できませんでした (404 Not Found)" << "/missing";
    // The header promises 100 bytes, but the server closes after the 9 of "only part".
    QTest::newRow("closed before the response was complete") << "/cut" << "ホスト 127.0.0.1 が応答の途中で接続を切りました" << "";
    QTest::newRow("silent server") << "/silent" << "ホスト 127.0.0.1 から 1 秒間応答がありません" << "";
    QTest::newRow("trickling server runs out of time") << "/trickle" << "ページを 2 秒以内に取得できませんでした" << "";
    QTest::newRow("endless header") << "/endless-header" << "ページが大きすぎます" << "";
    QTest::newRow("endless body") << "/endless-body" << "ページが大きすぎます" << "";
    QTest::newRow("huge Content-Length") << "/huge-length" << "ページが大きすぎます" << "";
    QTest::newRow("length that is no number") << "/bad-length" << "'x' は有効な整数値ではありません" << "";
    // Not a path: failures() swaps in the address of a port that refuses connections.
    QTest::newRow("refused") << "refused" << "ホスト 127.0.0.1 に接続できません (接続を拒否されました)" << "";
}

void TestPageFetch::failures()
{
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(QString, address);
    // The first limit is for silence, the second for the whole fetch, in milliseconds. They appear
    // in the expected texts as 1 and 2 seconds.
    m_fetch->SetTimeouts(1000, 2000);
    m_server->Answer("/loop", Response("302 Found", "Location: /loop\r\n", ""));
    m_server->Answer("/missing", Response("404 Not Found", "", "<h1>Not Found</h1>"));
    m_server->Answer("/broken", Response("500", "", ""));
    m_server->Answer("/to-missing", Response("301 Moved Permanently", "Location: /missing\r\n", ""));
    m_server->Answer("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    // The request is read and the connection stays open with nothing written, so only the silence
    // limit can end the fetch.
    m_server->Route("/silent", [](QTcpSocket *) {});
    // A field every 300 ms keeps each pause below the 1000 ms silence limit, and no blank line
    // ever ends the header. That leaves the 2000 ms limit to stop it.
    m_server->Route("/trickle", [](QTcpSocket *socket) {
        socket->write("HTTP/1.1 200 OK\r\n");
        // As a child of the socket, the timer stops when the socket is deleted after the
        // disconnect.
        auto *timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("X: y\r\n"); });
        timer->start(300);
    });
    // A flood: written as fast as the reader takes it, until the reader closes.
    const auto flood = [](QByteArray head, QByteArray piece) {
        return [head, piece](QTcpSocket *socket) {
            socket->write(head);
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, piece] {
                // No more is queued while 4 MiB wait to be sent, so a slow reader cannot make the
                // test's own memory grow without end.
                if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (4 << 20))
                    for (int i = 0; i < 64; ++i)
                        socket->write(piece);
            });
            timer->start(0);
        };
    };
    m_server->Route("/endless-header", flood("HTTP/1.1 200 OK\r\n", "X-Pad: " + QByteArray(1000, 'p') + "\r\n"));
    m_server->Route("/endless-body", flood("HTTP/1.1 200 OK\r\n\r\n", "ff\r\n" + QByteArray(0xff, 'b') + "\r\n"));
    // The flood really follows the announced length, so the row holds whether the reader gives up
    // at the header or during the body.
    m_server->Route("/huge-length", flood("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", QByteArray(65536, 'h')));
    m_server->Answer("/bad-length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nbody");

    QString url = m_server->Url(path);
    // Declared outside the if, so that it lives through the fetch below.
    const RefusingPort refusing;
    if (path == "refused")
        url = QStringLiteral("http://127.0.0.1:%1/").arg(refusing.Port());
    QVERIFY(!FetchAndWait(url, 20000));
    // Tells a reported failure from a fetch that never ended, for which FetchAndWait is false too.
    QCOMPARE(m_outcomes, 1);
    QCOMPARE(m_failure, text + "\r\n" + (address.isEmpty() ? url : m_server->Url(address)));
    // The first request plus one for each redirect followed; the redirect beyond the limit is not
    // requested.
    if (path == "/loop")
        QCOMPARE(m_server->paths.size(), 1 + TPageFetch::MaxRedirects);
    QVERIFY(!m_reader->Active()); // the connection is closed
}

void TestPageFetch::unknownHost()
{
    // A name the resolver rejects by itself, so that no name server is asked.
    QVERIFY(!FetchAndWait("http://no such host/news"));
    QCOMPARE(m_failure, QStringLiteral("ホスト no such host が見つかりません\r\nhttp://no such host/news"));
}

void TestPageFetch::nextFetchAfterAFailure()
{
    m_server->Answer("/missing", Response("404 Not Found", "", ""));
    m_server->Answer("/ok", Response("200 OK", "", "fine"));
    QVERIFY(!FetchAndWait(m_server->Url("/missing")));
    // Only the test's own record is reset. The fetch and the reader are the ones that just failed,
    // and must work again as they are.
    m_outcomes = 0;
    m_failure.clear();
    QVERIFY(FetchAndWait(m_server->Url("/ok")));
    QCOMPARE(m_body, QByteArray("fine"));
}

// Runs with a QCoreApplication, which has the event loop the sockets need but requires no display.
QTEST_GUILESS_MAIN(TestPageFetch)
#include "tst_pagefetch.moc"
