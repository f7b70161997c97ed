// SPDX-License-Identifier: MIT
// What the relay tells its operator to give the members: the FamilyHost values that reach it.
#include "tools/kiroru-familyd/MemberHosts.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

// Checks the text that tells members which FamilyHost values reach the relay. The table rows pass
// MemberHosts a fixed address list, so their expected strings do not depend on the computer
// running the test. MachineAddresses is then asked for the real addresses, and last the relay
// program itself is started and its log line compared with the same wording.
class TestMemberHosts : public QObject
{
    Q_OBJECT

private slots:
    void memberHosts_data();
    void memberHosts();
    void machineAddresses();
    void logLineAtStart();
};

void TestMemberHosts::memberHosts_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("machine");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("text");

    const QStringList machine{"127.0.0.1", "192.168.1.20", "10.0.0.5"};
    // Port 4194 without TLS is left out of the value, and only then is local=1 offered; port 5000
    // in the next row has to be written out.
    QTest::newRow("loopback, family port") << "127.0.0.1" << 4194 << machine << false
                                           << "members on this machine use FamilyHost=127.0.0.1 or local=1";
    QTest::newRow("loopback, other port") << "127.0.0.1" << 5000 << machine << false
                                          << "members on this machine use FamilyHost=127.0.0.1:5000";
    // A wildcard listener is expanded from the machine list: loopback moves to the "on this
    // machine" part, the others keep their order.
    QTest::newRow("every IPv4 address") << "0.0.0.0" << 4194 << machine << false
                                        << "members use FamilyHost=192.168.1.20 or FamilyHost=10.0.0.5; "
                                           "on this machine FamilyHost=127.0.0.1 or local=1";
    QTest::newRow("every IPv4 address, other port")
        << "0.0.0.0" << 4200 << machine << false
        << "members use FamilyHost=192.168.1.20:4200 or FamilyHost=10.0.0.5:4200; on this machine "
           "FamilyHost=127.0.0.1:4200";
    QTest::newRow("one address") << "192.168.1.20" << 4194 << machine << false << "members use FamilyHost=192.168.1.20";
    // The brackets keep the address's own colons apart from the one before the port.
    QTest::newRow("every IPv6 address in brackets")
        << "::" << 4200 << QStringList{"::1", "fd00::2"} << false
        << "members use FamilyHost=[fd00::2]:4200; on this machine FamilyHost=[::1]:4200";
    QTest::newRow("one IPv6 address, family port") << "fd00::2" << 4194 << machine << false << "members use FamilyHost=[fd00::2]";
    QTest::newRow("TLS, its own port") << "0.0.0.0" << 4195 << machine << true
                                       << "members use FamilyHost=tls://192.168.1.20 or FamilyHost=tls://10.0.0.5; "
                                          "on this machine FamilyHost=tls://127.0.0.1";
    // With TLS the port left out is 4195, so 4194 must be spelled out here.
    QTest::newRow("TLS on the plain port's number") << "fd00::2" << 4194 << machine << true
                                                    << "members use FamilyHost=tls://[fd00::2]:4194";
}

void TestMemberHosts::memberHosts()
{
    QFETCH(QString, listen);
    QFETCH(int, port);
    QFETCH(QStringList, machine);
    QFETCH(bool, tls);
    QFETCH(QString, text);
    std::vector<std::string> addresses;
    for (const QString &address : machine)
        addresses.push_back(address.toStdString());
    QCOMPARE(QString::fromStdString(MemberHosts(listen.toStdString(), port, addresses, tls)), text);
}

void TestMemberHosts::machineAddresses()
{
    // Every machine has its IPv4 loopback; the IPv6 list holds no link-local address.
    const auto v4 = MachineAddresses(false);
    QVERIFY(std::find(v4.begin(), v4.end(), "127.0.0.1") != v4.end());
    // An empty list passes, so a machine without IPv6 does not fail.
    for (const std::string &address : MachineAddresses(true))
        QVERIFY2(address.find(':') != std::string::npos && !address.starts_with("fe80:"), address.c_str());
}

void TestMemberHosts::logLineAtStart()
{
    QProcess relay;
    // Port 0 lets the system pick a free port, so the test reads the number from the log.
    relay.start(KIRORU_FAMILYD, {"--port", "0"});
    static const QRegularExpression line("listening on 127\\.0\\.0\\.1:(\\d+); (.*)\\n");
    QRegularExpressionMatch match;
    QString log;
    // Output may arrive in pieces, so it is gathered until a whole line matches; an early exit of
    // the relay ends the wait before the five seconds are up.
    QVERIFY(QTest::qWaitFor([&] {
        log += QString::fromUtf8(relay.readAllStandardError());
        match = line.match(log);
        return match.hasMatch() || relay.state() == QProcess::NotRunning;
    }, 5000));
    relay.kill();
    relay.waitForFinished();
    QVERIFY2(match.hasMatch(), qPrintable(log));
    QCOMPARE(match.captured(2), "members on this machine use FamilyHost=127.0.0.1:" + match.captured(1));
}

QTEST_GUILESS_MAIN(TestMemberHosts)
#include "tst_memberhosts.moc"
