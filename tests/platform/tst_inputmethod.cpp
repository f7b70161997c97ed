// SPDX-License-Identifier: MIT
// When the program puts Qt's IBus input context in place of the session's choice.
#include "platform/InputMethod.h"

#include <QTest>

// Checks which input context the program would put in place for a given session. Each row of
// fallback_data describes one session with the modules installed, and fallback passes it to
// InputMethod::Fallback, where an empty result means the session's own choice stands. The module
// list goes in as a callable, so the rows do not depend on the plugins of the machine running the
// test. A separate test reads the real list. No application object is created, so both calls have
// to work without one.
class TestInputMethod : public QObject
{
    Q_OBJECT

private slots:
    void fallback_data();
    void fallback();
    void installedModulesAreFound();
};

void TestInputMethod::fallback_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("imModule");
    QTest::addColumn<QString>("xModifiers");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("expected");

    const QStringList qtOwn{QStringLiteral("compose"), QStringLiteral("ibus")};
    const QStringList withFcitx = qtOwn + QStringList{QStringLiteral("fcitx"), QStringLiteral("fcitx5")};
    const QString ibus = QStringLiteral("ibus");
    QTest::newRow("unset, IBus running") << "" << "" << "" << "@im=ibus" << qtOwn << ibus;
    QTest::newRow("unset, Fcitx 5 running") << "" << "" << "" << "@im=fcitx" << qtOwn << ibus;
    QTest::newRow("xcb named") << "xcb" << "" << "" << "@im=ibus" << qtOwn << ibus;
    QTest::newRow("xcb with options, in a list") << "xcb:nograb;wayland" << "" << "" << "@im=ibus" << qtOwn << ibus;
    QTest::newRow("fcitx named, its plugin missing") << "" << "" << "fcitx" << "@im=fcitx" << qtOwn << ibus;
    // Differs from the row above only in the installed list: the named module is there to load, so
    // nothing replaces it.
    QTest::newRow("fcitx named and installed") << "" << "" << "fcitx" << "@im=fcitx" << withFcitx << "";
    QTest::newRow("installed names ignore case") << "" << "" << "FCITX" << "@im=fcitx" << withFcitx << "";
    QTest::newRow("compose chosen by the person") << "" << "" << "compose" << "@im=ibus" << qtOwn << "";
    QTest::newRow("ibus already") << "" << "" << "ibus" << "@im=ibus" << qtOwn << "";
    QTest::newRow("no input method") << "" << "" << "" << "" << qtOwn << "";
    // With no module named, the X modifiers decide: @im=ibus and @im=fcitx lead to ibus, while
    // @im=kinput2 gives the same empty result as no modifiers.
    QTest::newRow("another X input method") << "" << "" << "" << "@im=kinput2" << qtOwn << "";
    QTest::newRow("Wayland platform named") << "wayland" << "" << "" << "@im=ibus" << qtOwn << "";
    QTest::newRow("Wayland session") << "" << "wayland-0" << "" << "@im=ibus" << qtOwn << "";
    QTest::newRow("no IBus plugin in Qt") << "" << "" << "" << "@im=ibus" << QStringList{"compose"} << "";
}

void TestInputMethod::fallback()
{
    QFETCH(QString, platform);
    QFETCH(QString, wayland);
    QFETCH(QString, imModule);
    QFETCH(QString, xModifiers);
    QFETCH(QStringList, installed);
    QFETCH(QString, expected);
    // Filled by position, so the order must follow the members of Session; the second value is the
    // same for all rows and has no column.
    const InputMethod::Session session{platform, QStringLiteral(":7"), wayland, imModule, xModifiers};
    QCOMPARE(InputMethod::Fallback(session, [&installed] { return installed; }), expected);
}

void TestInputMethod::installedModulesAreFound()
{
    // Qt's GUI library brings its compose and IBus contexts; read before any application exists.
    const QStringList modules = InputMethod::InstalledModules();
    QVERIFY2(modules.contains(QStringLiteral("ibus")), qPrintable(modules.join(u' ')));
    QVERIFY(modules.contains(QStringLiteral("compose")));
}

QTEST_APPLESS_MAIN(TestInputMethod)

#include "tst_inputmethod.moc"
