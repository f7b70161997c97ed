// SPDX-License-Identifier: MIT
// How a fetch reads its proxy from the environment: the variables, the setting, no_proxy.
#include "web/Proxy.h"

#include <QTest>

#include <map>

Q_DECLARE_METATYPE(WebProxy::Problem)

class TestProxySetting : public QObject
{
    Q_OBJECT

private slots:
    void setting_data();
    void setting();
    void noProxy_data();
    void noProxy();
    void variables_data();
    void variables();
};

void TestProxySetting::setting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("credentials"); // what Basic carries; empty: no authorization
    QTest::addColumn<WebProxy::Problem>("problem");
    using P = WebProxy::Problem;
    QTest::newRow("scheme, host and port") << "http://proxy.example:3128" << "proxy.example" << 3128
                                           << "proxy.example:3128" << QByteArray() << P::None;
    QTest::newRow("no scheme, no port: 1080") << "proxy.example" << "proxy.example" << 1080 << "proxy.example:1080"
                                              << QByteArray() << P::None;
    QTest::newRow("scheme in capitals, a path and blanks")
        << " HTTP://proxy.example:8080/ " << "proxy.example" << 8080 << "proxy.example:8080" << QByteArray() << P::None;
    QTest::newRow("credentials percent-decoded, kept out of the name")
        << "http://us%65r%40home:p%3Ass@proxy.example:3128" << "proxy.example" << 3128 << "proxy.example:3128"
        << QByteArray("user@home:p:ss") << P::None;
    QTest::newRow("a password holding @ and :") << "http://u:a@b:c@proxy.example:3128" << "proxy.example" << 3128
                                                << "proxy.example:3128" << QByteArray("u:a@b:c") << P::None;
    QTest::newRow("a password holding an unencoded # and /")
        << "http://u:p#s/t@proxy.example:3128/" << "proxy.example" << 3128 << "proxy.example:3128"
        << QByteArray("u:p#s/t") << P::None;
    QTest::newRow("a user without a password") << "user@proxy.example" << "proxy.example" << 1080
                                               << "proxy.example:1080" << QByteArray("user:") << P::None;
    QTest::newRow("a lone % stays") << "http://u:50%@proxy.example:1" << "proxy.example" << 1 << "proxy.example:1"
                                    << QByteArray("u:50%") << P::None;
    QTest::newRow("IPv6 in brackets") << "http://[::1]:3128" << "::1" << 3128 << "[::1]:3128" << QByteArray() << P::None;
    QTest::newRow("IPv6 without a port") << "[fe80::1]" << "fe80::1" << 1080 << "[fe80::1]:1080" << QByteArray()
                                         << P::None;
    QTest::newRow("SOCKS is not spoken") << "socks5h://127.0.0.1:9050" << "127.0.0.1" << 9050 << "127.0.0.1:9050"
                                         << QByteArray() << P::Scheme;
    QTest::newRow("nor TLS to the proxy") << "https://proxy.example:443" << "proxy.example" << 443
                                          << "proxy.example:443" << QByteArray() << P::Scheme;
    QTest::newRow("a port that is no number") << "http://proxy.example:80a" << "" << 1080
                                              << "proxy.example:80a" << QByteArray() << P::Address;
    QTest::newRow("a port out of range") << "proxy.example:65536" << "" << 1080
                                         << "proxy.example:65536" << QByteArray() << P::Address;
    QTest::newRow("an empty port") << "proxy.example:" << "" << 1080 << "proxy.example:" << QByteArray()
                                   << P::Address;
    QTest::newRow("no host") << "http://:3128" << "" << 1080 << ":3128" << QByteArray() << P::Address;
    QTest::newRow("credentials, no host") << "http://user:secret@" << "" << 1080 << "" << QByteArray("user:secret")
                                          << P::Address;
}

void TestProxySetting::setting()
{
    QFETCH(QString, setting);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, name);
    QFETCH(QByteArray, credentials);
    QFETCH(WebProxy::Problem, problem);
    const WebProxy proxy = ReadProxySetting(setting.toStdString());
    QCOMPARE(QString::fromStdString(proxy.host), host);
    QCOMPARE(proxy.port, port);
    QCOMPARE(QString::fromStdString(proxy.name), name);
    QCOMPARE(QByteArray::fromStdString(proxy.authorization),
             credentials.isEmpty() ? QByteArray() : "Basic " + credentials.toBase64());
    QCOMPARE(proxy.problem, problem);
}

void TestProxySetting::noProxy_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host"); // as the address names it, an IPv6 address without brackets
    QTest::addColumn<bool>("listed");
    QTest::newRow("empty list") << "" << "example.jp" << false;
    QTest::newRow("the name itself") << "example.jp" << "example.jp" << true;
    QTest::newRow("a name under it") << "example.jp" << "www.example.jp" << true;
    QTest::newRow("deeper under it") << "example.jp" << "a.b.example.jp" << true;
    QTest::newRow("not at a dot boundary") << "example.jp" << "myexample.jp" << false;
    QTest::newRow("a name above it") << "www.example.jp" << "example.jp" << false;
    QTest::newRow("a leading dot") << ".example.jp" << "www.example.jp" << true;
    QTest::newRow("a leading dot, the name itself") << ".example.jp" << "example.jp" << true;
    QTest::newRow("any letter case") << "EXAMPLE.jp" << "www.Example.JP" << true;
    QTest::newRow("the host's trailing dot") << "example.jp" << "www.example.jp." << true;
    QTest::newRow("the entry's trailing dot") << "example.jp." << "www.example.jp" << true;
    QTest::newRow("among others, blanks around") << "intra.local , example.jp,other" << "www.example.jp" << true;
    QTest::newRow("an empty entry names nothing") << ",," << "example.jp" << false;
    QTest::newRow("a lone dot names nothing") << "." << "example.jp" << false;
    QTest::newRow("*") << "*" << "anything.example" << true;
    // curl takes "*" only as the whole list: among other entries it names no host.
    QTest::newRow("* among others") << "example.jp, *" << "127.0.0.1" << false;
    QTest::newRow("* within a name is no wildcard") << "*.example.jp" << "www.example.jp" << false;
    QTest::newRow("loopback only when listed") << "example.jp" << "127.0.0.1" << false;
    QTest::newRow("localhost only when listed") << "example.jp" << "localhost" << false;
    QTest::newRow("an address") << "192.168.1.10" << "192.168.1.10" << true;
    QTest::newRow("another address") << "192.168.1.10" << "192.168.1.11" << false;
    QTest::newRow("a range") << "192.168.0.0/16" << "192.168.44.3" << true;
    QTest::newRow("outside a range") << "192.168.0.0/16" << "192.169.0.1" << false;
    QTest::newRow("a range cut within a byte") << "10.0.0.0/9" << "10.127.255.255" << true;
    QTest::newRow("just past it") << "10.0.0.0/9" << "10.128.0.0" << false;
    QTest::newRow("/0 holds every IPv4 address") << "0.0.0.0/0" << "203.0.113.9" << true;
    QTest::newRow("/32 one address") << "127.0.0.1/32" << "127.0.0.1" << true;
    QTest::newRow("/33 is no range") << "127.0.0.1/33" << "127.0.0.1" << false;
    QTest::newRow("bits that are no number") << "127.0.0.0/8x" << "127.0.0.1" << false;
    QTest::newRow("an address is not a name") << "example.jp" << "93.184.216.34" << false;
    QTest::newRow("a name is not its address") << "127.0.0.1" << "localhost" << false;
    QTest::newRow("a name does not match an address's tail") << "0.1" << "10.0.0.1" << false;
    QTest::newRow("IPv6") << "::1" << "::1" << true;
    QTest::newRow("IPv6 written in brackets") << "[::1]" << "::1" << true;
    QTest::newRow("IPv6 written another way") << "0:0::1" << "::1" << true;
    QTest::newRow("IPv6 range") << "fd00::/8" << "fd12:3456::1" << true;
    QTest::newRow("IPv6 range in brackets") << "[fd00::]/8" << "fd12:3456::1" << true;
    QTest::newRow("outside an IPv6 range") << "fd00::/8" << "fe80::1" << false;
    QTest::newRow("an IPv4 range holds no IPv6 address") << "0.0.0.0/0" << "::1" << false;
}

void TestProxySetting::noProxy()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(bool, listed);
    QCOMPARE(NoProxyLists(list.toStdString(), host.toStdString()), listed);
}

void TestProxySetting::variables_data()
{
    QTest::addColumn<QStringList>("environment"); // name=value
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("proxy"); // its name and variable; empty: direct
    QTest::newRow("nothing set") << QStringList{} << "http://example.jp/" << "";
    QTest::newRow("http_proxy for http") << QStringList{"http_proxy=h:1"} << "http://example.jp/" << "h:1 http_proxy";
    QTest::newRow("HTTP_PROXY is never read") << QStringList{"HTTP_PROXY=h:1"} << "http://example.jp/" << "";
    QTest::newRow("http_proxy is not for https") << QStringList{"http_proxy=h:1"} << "https://example.jp/" << "";
    QTest::newRow("https_proxy for https") << QStringList{"https_proxy=s:1"} << "https://example.jp/"
                                           << "s:1 https_proxy";
    QTest::newRow("HTTPS_PROXY for https") << QStringList{"HTTPS_PROXY=S:1"} << "HTTPS://example.jp/"
                                           << "S:1 HTTPS_PROXY";
    QTest::newRow("https_proxy before HTTPS_PROXY") << QStringList{"https_proxy=s:1", "HTTPS_PROXY=S:1"}
                                                    << "https://example.jp/" << "s:1 https_proxy";
    QTest::newRow("https_proxy is not for http") << QStringList{"https_proxy=s:1"} << "http://example.jp/" << "";
    QTest::newRow("all_proxy for either") << QStringList{"all_proxy=a:1"} << "https://example.jp/" << "a:1 all_proxy";
    QTest::newRow("ALL_PROXY for either") << QStringList{"ALL_PROXY=A:1"} << "example.jp/" << "A:1 ALL_PROXY";
    QTest::newRow("all_proxy before ALL_PROXY") << QStringList{"ALL_PROXY=A:1", "all_proxy=a:1"} << "example.jp/"
                                                << "a:1 all_proxy";
    QTest::newRow("the scheme's own before all_proxy") << QStringList{"all_proxy=a:1", "http_proxy=h:1"}
                                                       << "http://example.jp/" << "h:1 http_proxy";
    QTest::newRow("HTTPS_PROXY before all_proxy") << QStringList{"all_proxy=a:1", "HTTPS_PROXY=S:1"}
                                                  << "https://example.jp/" << "S:1 HTTPS_PROXY";
    QTest::newRow("empty counts as unset") << QStringList{"http_proxy=", "all_proxy=a:1"} << "http://example.jp/"
                                           << "a:1 all_proxy";
    QTest::newRow("no_proxy lists the host") << QStringList{"http_proxy=h:1", "no_proxy=example.jp"}
                                             << "http://www.example.jp/" << "";
    QTest::newRow("no_proxy lists another") << QStringList{"http_proxy=h:1", "no_proxy=example.com"}
                                            << "http://www.example.jp/" << "h:1 http_proxy";
    QTest::newRow("NO_PROXY when no_proxy is unset") << QStringList{"http_proxy=h:1", "NO_PROXY=example.jp"}
                                                     << "http://example.jp/" << "";
    QTest::newRow("no_proxy before NO_PROXY")
        << QStringList{"http_proxy=h:1", "no_proxy=example.com", "NO_PROXY=example.jp"} << "http://example.jp/"
        << "h:1 http_proxy";
    QTest::newRow("empty no_proxy gives way to NO_PROXY")
        << QStringList{"http_proxy=h:1", "no_proxy=", "NO_PROXY=example.jp"} << "http://example.jp/" << "";
    QTest::newRow("no_proxy matches the host, not its port")
        << QStringList{"http_proxy=h:1", "no_proxy=example.jp"} << "http://example.jp:8080/" << "";
    QTest::newRow("no_proxy with an IPv6 address") << QStringList{"https_proxy=s:1", "no_proxy=::1"}
                                                   << "https://[::1]:8443/" << "";
}

void TestProxySetting::variables()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, url);
    QFETCH(QString, proxy);
    std::map<std::string, std::string> values;
    for (const QString &entry : environment)
        values[entry.section('=', 0, 0).toStdString()] = entry.section('=', 1).toStdString();
    const auto lookup = [&values](const char *name) -> const char * {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
    const std::optional<WebProxy> chosen = ProxyFor(ParseAddress(url.toStdString()), lookup);
    QCOMPARE(chosen ? QString::fromStdString(chosen->name + " " + chosen->variable) : QString(), proxy);
}

QTEST_GUILESS_MAIN(TestProxySetting)
#include "tst_proxysetting.moc"
