// SPDX-License-Identifier: MIT
#include "platform/Text.h"
#include "web/HttpResponse.h"

#include <QTest>

#include <string>
#include <vector>

namespace {

using Reads = std::vector<std::string>;

// What FeedAll saw of one response: when it completed and the body it held after the last read.
struct Outcome
{
    int completedAt = -1; // index of the read that completed the response, -1 when none did
    std::string body;
};

// Runs a response through all its reads, also those after completion, so the body shows whether
// late reads changed it.
Outcome FeedAll(HttpResponse &response, const Reads &reads)
{
    Outcome outcome;
    // Drops whatever an earlier response left, so the caller may pass an object that was already
    // used.
    response.Start();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // Feed stands left of && so that it runs for every read. With the operands swapped, reads
        // after completion would not be fed. The second test keeps the first completing index.
        if (response.Feed(reads[i]) && outcome.completedAt < 0)
            outcome.completedAt = static_cast<int>(i);
    }
    outcome.body = response.Body();
    return outcome;
}

/// The header as a full rescan of everything received finds it after each read: lines up to
/// a LF; an empty line or a lone CR before its LF ends the header.
std::string HeaderByRescan(const Reads &reads)
{
    std::string buffer;
    for (const auto &read : reads) {
        buffer += read;
        // Starts at the front again after each read. That is slow but carries no state between
        // reads, which makes it a plain yardstick for the scan in HttpResponse.
        std::size_t pos = 0;
        while (pos < buffer.size()) {
            const std::size_t lf = buffer.find('\n', pos);
            if (lf == std::string::npos)
                break;
            const std::string line = buffer.substr(pos, lf - pos);
            pos = lf + 1;
            // The returned header includes the blank line's LF. A line of two CRs is not blank, so
            // the scan goes on past it.
            if (line.empty() || line == "\r")
                return buffer.substr(0, pos);
        }
    }
    // No blank line was found in all the reads. Header() is likewise empty while the header is
    // incomplete, so the two can be compared.
    return {};
}

} // namespace

// Lets QTest keep a Reads in a data column and QFETCH take it out again. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Reads)

class TestHttpResponse : public QObject
{
    Q_OBJECT

private slots:
    void splitUrl_data();
    void splitUrl();
    void request();
    void responses_data();
    void responses();
    void headerScanMatchesRescan_data();
    void headerScanMatchesRescan();
    void headerOnlyAnswer_data();
    void headerOnlyAnswer();
    void lengthBodyIsUpdatedAsItArrives();
    void lengthThatDoesNotConvert_data();
    void lengthThatDoesNotConvert();
    void readsAfterCompletionIgnored();
    void cutsChangeNothing_data();
    void cutsChangeNothing();
    void boundsEndTheResponse_data();
    void boundsEndTheResponse();
    void addresses_data();
    void addresses();
    void locations_data();
    void locations();
    void statusAndFields();
};

void TestHttpResponse::splitUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("path");
    QTest::newRow("prefix in lower case") << "http://example.jp/a/b.html?q=1" << "example.jp" << "/a/b.html?q=1";
    QTest::newRow("prefix in any case") << "HtTp://example.jp/x" << "example.jp" << "/x";
    QTest::newRow("no prefix") << "example.jp/x" << "example.jp" << "/x";
    QTest::newRow("no path") << "http://example.jp" << "example.jp" << "/";
    // SplitUrl leaves the port where it is. ParseAddress, tested further down, is the one that
    // takes it out.
    QTest::newRow("port stays in the host") << "http://example.jp:8080/" << "example.jp:8080" << "/";
    QTest::newRow("other schemes are a host") << "https://example.jp/" << "https:" << "//example.jp/";
    // CR and LF turn into %0D and %0A while the blank stays, so the path remains on the one
    // request line.
    QTest::newRow("line ends in the path cannot add headers")
        << "http://h/a\r\nX-Evil: 1" << "h" << "/a%0D%0AX-Evil: 1";
}

void TestHttpResponse::splitUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(QString, path);
    const HttpTarget target = SplitUrl(url.toStdString());
    QCOMPARE(QString::fromStdString(target.host), host);
    QCOMPARE(QString::fromStdString(target.path), path);
}

void TestHttpResponse::request()
{
    // The whole text is compared, so the order of the fields and the empty Referer line are fixed
    // as well.
    QCOMPARE(BuildRequest("/a/b.html", "", "example.jp", false),
             std::string("GET /a/b.html HTTP/1.1\r\n"
                         "Accept: */*\r\n"
                         "Referer: \r\n"
                         "Host: example.jp\r\n"
                         "Accept-Encoding: identity\r\n"
                         "Accept-Language: ja\r\n"
                         "Accept-Charset: Shift_JIS\r\n"
                         "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; windows NT 5.0) kiroru/" KIRORU_VERSION "\r\n"
                         "Connection: Close\r\n"
                         "\r\n"));
    // The searched texts begin with the CR LF of the line before, which ties each field to the
    // start of a line. The second also checks that the blank line follows directly.
    const std::string kept = BuildRequest("/", "/prev", "h", true);
    QVERIFY(kept.find("\r\nReferer: /prev\r\n") != std::string::npos);
    QVERIFY(kept.find("\r\nConnection: Keep-Alive\r\n\r\n") != std::string::npos);
}

void TestHttpResponse::responses_data()
{
    QTest::addColumn<Reads>("reads");
    QTest::addColumn<int>("completedAt");
    QTest::addColumn<QByteArray>("body");

    // h5 declares a length, so its body is counted in bytes. line declares none, so its body is
    // read line by line.
    const std::string h5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string line = "HTTP/1.1 200 OK\r\n\r\n";
    QTest::newRow("length: body in one read with the header") << Reads{h5 + "hello"} << 0 << QByteArray("hello");
    // After hel two bytes are due, and the second read brings eight. It completes the response and
    // is kept whole, so the body is 11 bytes long.
    QTest::newRow("length: bytes past it in the completing read stay")
        << Reads{h5 + "hel", "lo, more"} << 1 << QByteArray("hello, more");
    QTest::newRow("length 0 completes when the header ends")
        << Reads{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"} << 0 << QByteArray();
    // No status line is needed to find the length, and its value stops at the line end, before the
    // X field.
    QTest::newRow("length first in the header, value up to the line end")
        << Reads{"Content-Length: 12\r\nX: y\r\n\r\n", "0123456789ab"} << 1 << QByteArray("0123456789ab");
    // With no CR before the LF, the value must not lose its last character: 3 has to stay 3.
    QTest::newRow("length with bare LF line ends keeps its digits")
        << Reads{"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"} << 0 << QByteArray("abc");
    // The name is searched as text anywhere in the header, so the 2 inside the value of X-Note
    // counts as the length.
    QTest::newRow("length found inside another header's value")
        << Reads{"X-Note: Content-Length: 2\r\n\r\nab"} << 0 << QByteArray("ab");
    // The second read both ends the header and brings the two bytes, so completion falls on index
    // 1.
    QTest::newRow("a blank line cut after its CR ends with its LF")
        << Reads{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nab"} << 1 << QByteArray("ab");

    QTest::newRow("lines: chunked example")
        << Reads{line + "5\r\nhello\r\n0\r\n\r\n"} << 0 << QByteArray("hello\r\n");
    // The 7 covers hello and its own CR LF. The CR LF that closes the chunk then stands as an
    // empty line, which the body keeps.
    QTest::newRow("lines: chunk data ending in CR LF adds an empty line")
        << Reads{line + "7\r\nhello\r\n\r\n0\r\n\r\n"} << 0 << QByteArray("hello\r\n\r\n");
    // Chunks are not joined: hel and lo each end at a line end in the stream, so each becomes a
    // line of the body.
    QTest::newRow("lines: chunk boundary inside a line breaks it")
        << Reads{line + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"} << 0 << QByteArray("hel\r\nlo\r\n");
    QTest::newRow("lines: hex-looking lines are lengths, 0 ends")
        << Reads{line + "cafe\r\ntea\r\n10\r\nmilk\r\n0\r\nlost\r\n"} << 0 << QByteArray("tea\r\nmilk\r\n");
    // The blank inside a b keeps it from being a number, so it stays text. The second line trims
    // to 1f and is dropped as a length.
    QTest::newRow("lines: bare LF lines get CR LF, blanks around a length are trimmed")
        << Reads{line + "a b\n \t1f \nx\n0\n"} << 0 << QByteArray("a b\r\nx\r\n");
    QTest::newRow("lines: a line split between reads is joined")
        << Reads{line + "wx", "yz\r\n", "0\r\n"} << 2 << QByteArray("wxyz\r\n");
    // The CR at the end of the first read may not end the line by itself, or the LF that follows
    // would add an empty one.
    QTest::newRow("lines: a split after the CR is joined with a bare LF")
        << Reads{line + "xyz\r", "\n0\r\n"} << 1 << QByteArray("xyz\r\n");
    // Both caf and 0 would pass as numbers if judged at once. Each is held until its line end, so
    // cafeteria stays whole and the response completes with the fourth read, index 3.
    QTest::newRow("lines: a hex-looking start of a line waits for the rest of it")
        << Reads{line + "caf", "eteria\r\n", "0", "\r\n"} << 3 << QByteArray("cafeteria\r\n");
    // Three letters are neither a 0 line nor past 100 characters, so the response stays open.
    QTest::newRow("lines: the first read's last fragment gets no line end")
        << Reads{line + "xyz"} << -1 << QByteArray();
    // Line lengths count the CR: two lines of 49 letters make 100.
    const std::string fifty = std::string(49, 'x') + "\r\n";
    // The two long lines make 100 and do not complete. The z with its CR makes 102, so that line
    // is still kept and rest is not.
    QTest::newRow("lines: completes past 100 characters, the rest is dropped")
        << Reads{line + fifty + fifty + "z\r\nrest\r\n"} << 0 << QByteArray((fifty + fifty + "z\r\n").c_str());
    QTest::newRow("lines: 100 characters exactly do not complete")
        << Reads{line + fifty + fifty} << -1 << QByteArray();
    QTest::newRow("lines: content-length in lower case is not the length")
        << Reads{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "5\r\nhello\r\n0\r\n"} << 1
        << QByteArray("hello\r\n");
    // Twelve f digits are far beyond 32 bits. The line must still count as a length and be
    // dropped, not slip into the body as text.
    QTest::newRow("lines: huge hex saturates and is still a length")
        << Reads{line + "ffffffffffff\r\nxy\r\n0\r\n"} << 0 << QByteArray("xy\r\n");
}

void TestHttpResponse::responses()
{
    QFETCH(Reads, reads);
    QFETCH(int, completedAt);
    QFETCH(QByteArray, body);
    HttpResponse response;
    const Outcome outcome = FeedAll(response, reads);
    QCOMPARE(outcome.completedAt, completedAt);
    // The body of an incomplete response is left unchecked, so the empty arrays in the -1 rows
    // stand for no expectation.
    if (completedAt >= 0)
        QCOMPARE(QByteArray::fromStdString(outcome.body), body);
    QCOMPARE(response.Busy(), completedAt < 0);
}

void TestHttpResponse::headerScanMatchesRescan_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("CR LF lines") << QByteArray("HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 1\r\n\r\nx");
    QTest::newRow("bare LF lines") << QByteArray("HTTP/1.1 200 OK\nA: b\n\nx");
    // The lines A: with two CRs and the one of two CRs alone must not end the header. The CR LF
    // after them does.
    QTest::newRow("CR alone inside lines") << QByteArray("H\rT\r\nA:\r\r\n\r\r\n\r\nx");
}

void TestHttpResponse::headerScanMatchesRescan()
{
    // Every way of cutting the text into three reads gives the header a rescan would.
    QFETCH(QByteArray, text);
    const std::string all = text.toStdString();
    for (std::size_t a = 0; a <= all.size(); ++a) {
        // b starts at a and both run to the end of the text, so empty reads are covered too. The
        // 23 bytes of the bare LF row give 24 * 25 / 2 = 300 cuts.
        for (std::size_t b = a; b <= all.size(); ++b) {
            const Reads reads{all.substr(0, a), all.substr(a, b - a), all.substr(b)};
            HttpResponse response;
            response.Start();
            for (const auto &read : reads)
                response.Feed(read);
            // Reads after the blank line are fed as well, so this also shows that later bytes
            // leave the header as it was.
            QCOMPARE(response.Header(), HeaderByRescan(reads));
        }
    }
}

void TestHttpResponse::headerOnlyAnswer_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QByteArray>("header"); // empty: not complete
    QTest::addColumn<QByteArray>("after");  // the bytes after the header
    QTest::newRow("CR LF") << QByteArrayList{"HTTP/1.1 200 OK\r\n\r\n"} << QByteArray("HTTP/1.1 200 OK\r\n\r\n")
                           << QByteArray();
    QTest::newRow("lone LF") << QByteArrayList{"HTTP/1.1 200 OK\n\n"} << QByteArray("HTTP/1.1 200 OK\n\n") << QByteArray();
    // A length would make a full response wait for a body: an answer to CONNECT has none.
    QTest::newRow("a length is no body") << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}
                                         << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") << QByteArray();
    // Bytes that came in the same read as the header are not lost: they can be taken from Body().
    QTest::newRow("fields, then what follows") << QByteArrayList{"HTTP/1.1 200 OK\r\nA: b\r\n\r\nmore"}
                                               << QByteArray("HTTP/1.1 200 OK\r\nA: b\r\n\r\n") << QByteArray("more");
    // The last CR could still begin a blank line, but without its LF the header is not over.
    QTest::newRow("not yet") << QByteArrayList{"HTTP/1.1 200 OK\r\n\r"} << QByteArray() << QByteArray();
    QTest::newRow("the blank line's LF arriving alone") << QByteArrayList{"HTTP/1.1 200 OK\r\n\r", "\n"}
                                                        << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << QByteArray();
    // The line holds a field name before its extra CR, so it is not blank and the answer stays
    // incomplete.
    QTest::newRow("a CR inside a line is no blank line") << QByteArrayList{"HTTP/1.1 200 OK\r\nA: \r\r\n"}
                                                         << QByteArray() << QByteArray();
}

void TestHttpResponse::headerOnlyAnswer()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, after);
    HttpResponse response;
    // In this mode the response is complete at the blank line, whatever the fields say about a
    // body.
    response.Start(HttpResponse::Answer::HeaderOnly);
    bool complete = false;
    // Keeps the result of the last read alone, so a row's answer has to complete with its last
    // read and no earlier.
    for (const QByteArray &read : reads)
        complete = response.Feed(read.toStdString());
    QCOMPARE(complete, !header.isEmpty());
    QCOMPARE(response.Busy(), header.isEmpty());
    QCOMPARE(QByteArray::fromStdString(response.Header()), header);
    QCOMPARE(QByteArray::fromStdString(response.Body()), after);
    // The next request's answer is a full one again.
    response.Start();
    // Start() without an argument goes back to full answers, so the length 2 makes the response
    // wait for its body.
    QVERIFY(!response.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"));
    QVERIFY(response.Feed("ok"));
    QCOMPARE(response.Body(), "ok");
}

void TestHttpResponse::lengthBodyIsUpdatedAsItArrives()
{
    HttpResponse response;
    response.Start();
    QVERIFY(!response.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"));
    QCOMPARE(response.Body(), std::string("he"));
    // Remaining() counts down the declared length: 5 less the 2 bytes that came with the header.
    QCOMPARE(response.Remaining(), 3);
    QVERIFY(response.Feed("llo"));
    QCOMPARE(response.Body(), std::string("hello"));
    response.Start(); // the next request clears it
    QVERIFY(response.Body().empty());
    QVERIFY(response.Header().empty());
}

void TestHttpResponse::lengthThatDoesNotConvert_data()
{
    QTest::addColumn<QByteArray>("field"); // what follows the name on its line
    QTest::addColumn<QString>("shown");
    QTest::newRow("letters") << QByteArray(": abc") << QStringLiteral("'abc' は有効な整数値ではありません");
    // The value is read from two characters after the name, for the colon and a blank. With :5 the
    // digit falls in the blank's place and an empty text is left to convert.
    QTest::newRow("no blank after the colon: the first digit is skipped")
        << QByteArray(":5") << QStringLiteral("'' は有効な整数値ではありません");
    QTest::newRow("beyond 32 bits") << QByteArray(": 9999999999")
                                    << QStringLiteral("'9999999999' は有効な整数値ではありません");
}

void TestHttpResponse::lengthThatDoesNotConvert()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, shown);
    HttpResponse response;
    response.Start();
    // A first read without trouble, so that the error comes in the middle of a header that has
    // already begun.
    QVERIFY(!response.Feed("HTTP/1.1 200 OK\r\n"));
    try {
        response.Feed("Content-Length" + field.toStdString() + "\r\n\r\nbody");
        // Reached when Feed did not throw, as the exception jumps straight to the handler.
        QFAIL("no conversion error");
    } catch (const EConvertError &error) {
        QCOMPARE(QString::fromStdString(Utf8(error.what())), shown);
    }
    // As before the read: header incomplete, still busy; the rest of the response is ignored.
    QVERIFY(response.Header().empty());
    // After a conversion error the response stays busy, unlike after EPageTooLarge, which ends it.
    QVERIFY(response.Busy());
    // These bytes would finish the header and end a body of lines if they were still taken in.
    // Feed returns false, and header and body stay empty.
    QVERIFY(!response.Feed("\r\n\r\n0\r\n"));
    QVERIFY(response.Header().empty());
    QVERIFY(response.Body().empty());
    // The next request starts afresh.
    response.Start();
    QVERIFY(response.Feed("Content-Length: 1\r\n\r\nx"));
}

void TestHttpResponse::readsAfterCompletionIgnored()
{
    HttpResponse response;
    response.Start();
    QVERIFY(response.Feed("Content-Length: 2\r\n\r\nok"));
    // A complete second response without a Start() before it is ignored: Feed returns false and
    // the body stays ok.
    QVERIFY(!response.Feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
    QCOMPARE(response.Body(), std::string("ok"));
    QVERIFY(!response.Busy());
}

void TestHttpResponse::cutsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("text");
    // Found by the fuzzer in reads of one byte: "cafe" went by letters as four chunk lengths.
    QTest::newRow("hex-looking line") << QByteArray("HTTP/1.1 200 OK\n\ncafe\nline one\r\n10\r\nmilk\r\n0\r\n");
    // The lines ab, 1f and cd all read as hexadecimal lengths, so the expected body is empty. A
    // cut that let a blank or a digit through as text would show at once.
    QTest::newRow("blanks before a length") << QByteArray("HTTP/1.1 200 OK\r\n\r\nab\r\n \t 1f\r\ncd\r\n0\r\n");
    // Covers the body counted by length, with cuts inside the field, the blank line and the four
    // bytes.
    QTest::newRow("blank line of CR LF") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
}

void TestHttpResponse::cutsChangeNothing()
{
    // Cut into reads of one byte, or into two reads anywhere: the response of one read.
    QFETCH(QByteArray, text);
    const std::string all = text.toStdString();
    HttpResponse whole;
    const Outcome expected = FeedAll(whole, {all});
    // The yardstick itself has to complete in its single read, or comparing the others with it
    // would mean nothing.
    QVERIFY(expected.completedAt == 0);
    // The list starts with one empty entry, which the next loop fills with reads of one byte.
    std::vector<Reads> cuts{Reads{}};
    for (const char c : all)
        cuts.front().push_back(std::string(1, c));
    // Runs from 1 to one less than the size, so both parts hold at least a byte. The uncut text is
    // already covered by whole.
    for (std::size_t at = 1; at < all.size(); ++at)
        cuts.push_back({all.substr(0, at), all.substr(at)});
    for (const Reads &reads : cuts) {
        HttpResponse response;
        const Outcome outcome = FeedAll(response, reads);
        // The index depends on where the cut fell, so the test asks just that the response
        // completed at some read.
        QVERIFY(outcome.completedAt >= 0);
        QCOMPARE(response.Header(), whole.Header());
        QCOMPARE(outcome.body, expected.body);
    }
}

void TestHttpResponse::boundsEndTheResponse_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("piece"); // fed again and again after the header
    QTest::addColumn<qint64>("limit");     // bytes the response may take before it is refused
    const QByteArray line = "HTTP/1.1 200 OK\r\n\r\n";
    // Each piece is a whole field of 1007 bytes and no blank line ever comes, so the header's own
    // bound has to stop it.
    QTest::newRow("endless header") << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("X-A: " + QByteArray(1000, 'a') + "\r\n")
                                    << qint64(MaxHeaderBytes);
    // Each chunk-length line sets Remaining anew, so only the count of all bytes ends it.
    QTest::newRow("endless chunked-looking body") << line << QByteArray("10\r\n" + QByteArray(16, 'x') + "\r\n")
                                                  << qint64(MaxHeaderBytes + MaxBodyBytes);
    QTest::newRow("body past its declared length is still bounded")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n") << QByteArray(4096, 'y')
        << qint64(MaxHeaderBytes + MaxBodyBytes);
    // The header alone must be refused, so there is no piece to feed and the limit is 0.
    QTest::newRow("declared length past the bound: refused at the header")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n") << QByteArray() << qint64(0);
}

void TestHttpResponse::boundsEndTheResponse()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, piece);
    QFETCH(qint64, limit);
    HttpResponse response;
    response.Start();
    // Counts the bytes that Feed took without throwing: the addition comes after the call, so the
    // refused read is left out.
    qint64 fed = 0;
    QString shown;
    try {
        // Content-Length 10 completes with the first piece; keep the response going by hand.
        response.Feed(header.toStdString());
        fed += header.size();
        const std::string bytes = piece.toStdString();
        // Stops by itself a little past the limit, so a bound that does not work fails the checks
        // below instead of looping forever. Busy() ends it for a response that completes.
        while (fed <= limit + piece.size() && response.Busy()) {
            response.Feed(bytes);
            fed += piece.size();
        }
    } catch (const EPageTooLarge &error) {
        shown = QString::fromStdString(Utf8(error.what()));
    }
    // Comparing with a QByteArray compares the text of the row's name, where two char pointers
    // would compare addresses.
    if (QTest::currentDataTag() == QByteArray("body past its declared length is still bounded")) {
        // It completed with its first read: nothing more is taken.
        QVERIFY(shown.isEmpty());
        QVERIFY(!response.Busy());
        // Ten bytes were due and the completing read brought 4096, all of which stay in the body.
        QCOMPARE(response.Body().size(), std::size_t(4096));
        return;
    }
    QCOMPARE(shown, QStringLiteral("ページが大きすぎます"));
    // The refusal may come at most one piece after the limit, since bytes are taken a whole read
    // at a time.
    QVERIFY(fed <= limit + piece.size());
    // A refused response is over: it is not busy, its body is dropped and further reads are
    // ignored until the next Start().
    QVERIFY(!response.Busy());
    QVERIFY(response.Body().empty());
    QVERIFY(!response.Feed("0\r\n\r\n"));
    // A body right at the bound is read whole.
    response.Start();
    // The bound includes its own value: exactly MaxBodyBytes are accepted, even with the header in
    // the same read. It also shows that Start() clears the refusal.
    const std::string full(MaxBodyBytes, 'z');
    QVERIFY(response.Feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MaxBodyBytes) + "\r\n\r\n" + full));
    QCOMPARE(response.Body().size(), MaxBodyBytes);
}

void TestHttpResponse::addresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // 0: none written
    // What goes into the Host line: the host as written, with its port and brackets, while the
    // host column is the bare name to connect to.
    QTest::addColumn<QString>("hostHeader");
    QTest::addColumn<QString>("path");
    QTest::newRow("http as the reader splits it") << "http://example.jp/a" << false << "example.jp" << 0 << "example.jp" << "/a";
    QTest::newRow("https in any case") << "HTTPS://example.jp" << true << "example.jp" << 0 << "example.jp" << "/";
    QTest::newRow("port honoured, kept in the Host header")
        << "https://127.0.0.1:8443/x?y" << true << "127.0.0.1" << 8443 << "127.0.0.1:8443" << "/x?y";
    QTest::newRow("http port") << "http://h:8080/" << false << "h" << 8080 << "h:8080" << "/";
    // What follows the colon is not a number, so it is not split off and the port counts as not
    // written.
    QTest::newRow("no port after the colon stays in the host") << "http://h:x/" << false << "h:x" << 0 << "h:x" << "/";
    // 70000 is above 65535, the highest port, so it is treated like a text that is no port.
    QTest::newRow("port out of range stays in the host") << "http://h:70000/" << false << "h:70000" << 0 << "h:70000" << "/";
    // The colons inside the brackets belong to the address. The port is looked for after the
    // closing bracket, and the brackets are dropped from the host but kept in the Host line.
    QTest::newRow("IPv6 literal") << "http://[::1]:81/" << false << "::1" << 81 << "[::1]:81" << "/";
    // The line end becomes %0D%0A as in SplitUrl. The blank and 1 after the colon are no port, so
    // they stay in the host.
    QTest::newRow("control bytes in the host cannot add headers")
        << "http://h\r\nX: 1/" << false << "h%0D%0AX: 1" << 0 << "h%0D%0AX: 1" << "/";
}

void TestHttpResponse::addresses()
{
    QFETCH(QString, url);
    QFETCH(bool, tls);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, hostHeader);
    QFETCH(QString, path);
    const WebAddress address = ParseAddress(url.toStdString());
    QCOMPARE(address.tls, tls);
    QCOMPARE(QString::fromStdString(address.host), host);
    // A port that was not written is an empty optional. It shows as 0 here, which no row uses as a
    // written port.
    QCOMPARE(address.port.value_or(0), port);
    QCOMPARE(QString::fromStdString(address.hostHeader), hostHeader);
    QCOMPARE(QString::fromStdString(address.path), path);
}

void TestHttpResponse::locations_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("resolved");
    QTest::newRow("absolute https") << "http://a.jp/x" << "https://b.jp/y" << "https://b.jp/y";
    // The blanks around the location are trimmed, and as it has a scheme nothing of the base is
    // used, not even its port. The scheme keeps its case.
    QTest::newRow("absolute back to http") << "https://b.jp/y" << " HTTP://a.jp:81/z " << "HTTP://a.jp:81/z";
    // Takes the scheme of the base and replaces host and path.
    QTest::newRow("scheme-relative") << "https://a.jp/x" << "//c.jp/p" << "https://c.jp/p";
    QTest::newRow("absolute path keeps host and port") << "http://a.jp:8080/x/y" << "/new?q=1" << "http://a.jp:8080/new?q=1";
    // The base's query goes first, then what follows the last slash of its path, which leaves
    // /news/ to put the new name behind.
    QTest::newRow("relative path against the folder") << "http://a.jp/news/today.html?x" << "tomorrow.html"
                                                      << "http://a.jp/news/tomorrow.html";
    // The path /p stays whole and just the query is exchanged.
    QTest::newRow("query only") << "http://a.jp/p?old" << "?new" << "http://a.jp/p?new";
    QTest::newRow("address without scheme, fragment dropped") << "a.jp/dir/" << "page#top" << "http://a.jp/dir/page";
}

void TestHttpResponse::locations()
{
    QFETCH(QString, base);
    QFETCH(QString, location);
    QFETCH(QString, resolved);
    QCOMPARE(QString::fromStdString(ResolveLocation(base.toStdString(), location.toStdString())), resolved);
}

void TestHttpResponse::statusAndFields()
{
    // The fields are set up to mislead: one name is in lower case with blanks around its value,
    // and another ends in the name that is searched.
    const std::string header = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\n"
                               "location:   /moved \r\nX-Location: no\r\n\r\n";
    const auto status = ReadStatus(header);
    QVERIFY(status);
    QCOMPARE(status->code, 404);
    QCOMPARE(status->reason, std::string("Not Found"));
    // The name matches in any case but as a whole, so X-Location is not taken for it. A missing
    // field would give the dash and fail the comparison.
    QCOMPARE(HeaderField(header, "Location").value_or("-"), std::string_view("/moved"));
    QCOMPARE(HeaderField(header, "content-type").value_or("-"), std::string_view("text/html; charset=UTF-8"));
    QVERIFY(!HeaderField(header, "Refresh"));
    // A status line may end right after its code, with no reason text.
    QCOMPARE(ReadStatus("HTTP/1.0 301\r\n\r\n").value_or(HttpStatus{}).code, 301);
    // Text that does not begin with a status line gives no status, and neither does a code with a
    // letter in it.
    QVERIFY(!ReadStatus("Content-Length: 2\r\n\r\n"));
    QVERIFY(!ReadStatus("HTTP/1.1 2x0 OK\r\n\r\n"));
}

QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_httpresponse.moc"
