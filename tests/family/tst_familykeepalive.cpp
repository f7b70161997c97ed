// SPDX-License-Identifier: MIT
// A family server that vanishes without a word: the mascot's link to it is in a network
// namespace of the test's own, joined to the server's namespace by a virtual cable, and the
// cable is cut at the server's end. Only keep-alive can tell that the link is dead; the loss
// is then told and made good like any other. Needs root (CI runs as root).
#include "app/Unit1.h"
#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>

namespace {

const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

bool run(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    const bool done = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                      process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return done;
}

/// Two network namespaces of this test, "member" and "server", joined by a veth pair with
/// 192.0.2.1 (member) and 192.0.2.2 (server); both removed again when it goes. The calling
/// thread enters either to make its sockets there; a socket stays in the namespace it was
/// made in.
class TwoHomes
{
public:
    TwoHomes()
        : m_member(QStringLiteral("kiroru-ka-%1-m").arg(::getpid())), m_server(QStringLiteral("kiroru-ka-%1-s").arg(::getpid()))
    {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    ~TwoHomes()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
        run({"netns", "del", m_member});
        run({"netns", "del", m_server});
    }
    /// Empty when both stand and are joined; else what went wrong.
    QString Make()
    {
        QString output;
        if (!run({"netns", "add", m_member}, &output) || !run({"netns", "add", m_server}, &output))
            return output;
        const QStringList steps[] = {
            {"-n", m_member, "link", "add", "cable", "type", "veth", "peer", "name", "cable", "netns", m_server},
            {"-n", m_member, "address", "add", "192.0.2.1/24", "dev", "cable"},
            {"-n", m_server, "address", "add", "192.0.2.2/24", "dev", "cable"},
            {"-n", m_member, "link", "set", "cable", "up"},
            {"-n", m_server, "link", "set", "cable", "up"},
        };
        for (const QStringList &step : steps)
            if (!run(step, &output))
                return "ip " + step.join(' ') + ": " + output;
        return {};
    }
    bool EnterMember() { return Enter(m_member); }
    bool EnterServer() { return Enter(m_server); }
    /// The server's end of the cable goes down: nothing it sent or would answer arrives.
    bool CutAtServer() { return run({"-n", m_server, "link", "set", "cable", "down"}); }

private:
    bool Enter(const QString &name)
    {
        const int fd = ::open(QFile::encodeName("/run/netns/" + name).constData(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        return entered;
    }

    QString m_member;
    QString m_server;
    int m_home = -1;
};

QStringList mainBalloons(const BalloonRecorder &balloons, const TForm1 &form)
{
    QStringList shown;
    for (const Balloon &balloon : balloons.shown)
        if (balloon.owner == &form.TrayIcon)
            shown << balloon.title + '|' + balloon.text + '|' + QString::number(balloon.iconKind);
    return shown;
}

} // namespace

class TestFamilyKeepAlive : public QObject
{
    Q_OBJECT

private slots:
    void vanishedServerFound();
};

void TestFamilyKeepAlive::vanishedServerFound()
{
    if (::geteuid() != 0)
        QSKIP("needs root: the test makes network namespaces of its own (CI runs it as root)");
    if (!run({"netns", "list"}))
        QSKIP("`ip netns` is not available here (iproute2 is missing, or namespaces are not allowed)");
    TwoHomes homes;
    if (const QString why = homes.Make(); !why.isEmpty())
        QSKIP(qPrintable("cannot make the test's network namespaces: " + why));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteFileBytes(dir.filePath("Msg.txt"), messageFile));
    QVERIFY(WriteFileBytes(dir.filePath("setting.ini"), "[tiko]\r\nDisplayName=" + sj("きろる") +
                                                            "\r\nFamilyHost=192.0.2.2:4194\r\n"));
    Application::SetExeDir(dir.path().toStdString());
    BoxRecorder boxes;

    QVERIFY(homes.EnterServer());
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("192.0.2.2")), 4194));
    std::unique_ptr<QTcpSocket> peer;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        peer->write(QByteArray::fromStdString(FamilyFrame("#VERSION#", "1")));
    });

    QVERIFY(homes.EnterMember());
    BalloonRecorder balloons;
    TForm1 form(1);
    // Seconds instead of a minute, so the test does not sleep: the same rule, shorter.
    form.FamilyKeepAlive = KeepAlive{1, 1, 2};
    form.miFam0->Click();
    QTRY_VERIFY(form.FamilyAuto && form.csTiko.Socket().Connected());
    QVERIFY(peer);

    // The server's machine is gone without a word: no FIN, no RST, and nothing to send.
    QVERIFY(homes.CutAtServer());
    QTest::qWait(500);
    QVERIFY(form.csTiko.Socket().Connected()); // nothing told yet: the link looks alive
    // Found after the idle second and two unanswered probes, told, and tried again.
    QTRY_VERIFY_WITH_TIMEOUT(!form.csTiko.Socket().Connected(), 10000);
    QTRY_VERIFY(form.tmFamilyRetry.Active());
    QCOMPARE(mainBalloons(balloons, form).last(),
             QStringLiteral("FAMILY!|ふぁみりーとの接続が切れました (192.0.2.2:4194)。また接続してみます。|2"));
    QVERIFY(boxes.boxes.empty());
}

QTEST_MAIN(TestFamilyKeepAlive)
#include "tst_familykeepalive.moc"
