// SPDX-License-Identifier: MIT
// The identity hash: derived from the machine's identifier, never from its name.
#include "family/untCommuni.h"
#include "platform/Identity.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTest>

class TestIdentity : public QObject
{
    Q_OBJECT

private slots:
    void derivedFromTheMachineID_data();
    void derivedFromTheMachineID();
    void thisMachine();
};

void TestIdentity::derivedFromTheMachineID_data()
{
    QTest::addColumn<QByteArray>("first");  // contents of the first file; "-" for none
    QTest::addColumn<QByteArray>("second"); // the second, as the D-Bus copy
    QTest::addColumn<QString>("expected");

    // Worked out apart from this program (Python's hmac, and systemd-id128
    // machine-id --app-specific on a machine with that identifier).
    const QString derived = QStringLiteral("e3ecad9b465f4870bdd8ffb12b664064");
    const QByteArray id = "0123456789abcdef0123456789abcdef";
    QTest::newRow("as systemd writes it") << id + '\n' << QByteArray("-") << derived;
    QTest::newRow("no line end") << id << QByteArray("-") << derived;
    QTest::newRow("upper-case digits") << id.toUpper() + '\n' << QByteArray("-") << derived;
    QTest::newRow("only the D-Bus copy") << QByteArray("-") << id + '\n' << derived;
    QTest::newRow("not set up yet, D-Bus copy used") << QByteArray("uninitialized\n") << id + '\n' << derived;
    QTest::newRow("zeros are no identifier") << QByteArray(32, '0') + '\n' << QByteArray("-") << QString();
    QTest::newRow("too short") << id.left(31) + '\n' << QByteArray("-") << QString();
    QTest::newRow("too long") << id + "0\n" << QByteArray("-") << QString();
    QTest::newRow("not hex") << QByteArray("0123456789abcdef0123456789abcdeg\n") << QByteArray("-") << QString();
    QTest::newRow("two lines") << id + "\n\n" << QByteArray("-") << QString();
    QTest::newRow("empty") << QByteArray() << QByteArray("-") << QString();
    QTest::newRow("none at all") << QByteArray("-") << QByteArray("-") << QString();
}

void TestIdentity::derivedFromTheMachineID()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const std::vector<std::string> files = {dir.filePath("machine-id").toStdString(),
                                            dir.filePath("dbus-machine-id").toStdString()};
    if (first != "-")
        QVERIFY(WriteFileBytes(QString::fromStdString(files[0]), first.toStdString()));
    if (second != "-")
        QVERIFY(WriteFileBytes(QString::fromStdString(files[1]), second.toStdString()));
    QCOMPARE(QString::fromStdString(AppSpecificMachineID(files)), expected);
}

void TestIdentity::thisMachine()
{
    const std::string hash = MachineIdentityHash();
    QCOMPARE(hash.size(), 32u);
    QVERIFY(hash.find_first_not_of("0123456789abcdef") == std::string::npos);
    QCOMPARE(MachineIdentityHash(), hash); // the same at every start
    const std::string id = AppSpecificMachineID();
    if (id.empty())
        QCOMPARE(hash, MD5Hex(ReadComputerName()));
    else
        QVERIFY(hash != MD5Hex(ReadComputerName())); // a dictionary of host names cannot find it
}

QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
