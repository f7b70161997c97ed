// SPDX-License-Identifier: MIT
// Where the program's files are: one folder, or installed defaults and the person's own.
#include "app/AppFiles.h"

#include <QStringList>
#include <QTest>

#include <set>

// Checks which files and folders LocateAppFiles chooses for a given set of places, and what name
// ProfileName gives a folder. Each data row pairs the places the program knows with the files that
// are to exist, and the test answers LocateAppFiles's lookups from that list, not from the disk,
// so the paths can be made up. The metatype declared here lets QTest carry an AppPlaces in a
// column.
Q_DECLARE_METATYPE(AppPlaces)

class TestAppFiles : public QObject
{
    Q_OBJECT

private slots:
    void locate_data();
    void locate();
    void profileName_data();
    void profileName();
};

void TestAppFiles::locate_data()
{
    QTest::addColumn<AppPlaces>("places");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QStringList>("scripts");

    // Going by the rows, the five strings are the --dir folder, the program's own folder, the
    // shared defaults, XDG_CONFIG_HOME and the home folder; an empty one is not given.
    const AppPlaces stage{"", "/b/stage", "/b/share/kiroru", "/x/conf", "/home/u"};
    // The ".." comes back unchanged in the expected paths: they are compared as text, so tidying
    // the path would fail these rows.
    const AppPlaces installed{"", "/usr/bin", "/usr/bin/../share/kiroru", "/x/conf", "/home/u"};
    const QStringList defaults{"/usr/bin/../share/kiroru/Msg.txt"};

    QTest::newRow("Msg.txt beside the program: that folder for everything")
        << stage << QStringList{"/b/stage/Msg.txt"} << "/b/stage/Msg.txt"
        << "/b/stage/setting.ini" << QStringList{"/b/stage/Scripts"};
    // Script folders are listed in order, the profile's before the program's, so a swapped order
    // fails the row.
    QTest::newRow("--dir with its own Msg.txt, beside a staged program")
        << AppPlaces{"/p/two", "/b/stage", "", "/x/conf", "/home/u"}
        << QStringList{"/b/stage/Msg.txt", "/p/two/Msg.txt"} << "/p/two/Msg.txt"
        << "/p/two/setting.ini" << QStringList{"/p/two/Scripts", "/b/stage/Scripts"};
    // Messages and settings are settled apart: the messages come from the program, the settings
    // still go to the --dir folder.
    QTest::newRow("--dir without a Msg.txt: the staged program's")
        << AppPlaces{"/p/two", "/b/stage", "", "/x/conf", "/home/u"} << QStringList{"/b/stage/Msg.txt"}
        << "/b/stage/Msg.txt" << "/p/two/setting.ini" << QStringList{"/p/two/Scripts", "/b/stage/Scripts"};
    // Both folders are the same here, so the script folder is listed once; twice would offer its
    // scripts double.
    QTest::newRow("--dir naming the stage folder itself")
        << AppPlaces{"/b/stage", "/b/stage", "", "/x/conf", "/home/u"} << QStringList{"/b/stage/Msg.txt"}
        << "/b/stage/Msg.txt" << "/b/stage/setting.ini" << QStringList{"/b/stage/Scripts"};
    QTest::newRow("--dir from nothing on an installed program: the installed defaults")
        << AppPlaces{"/p/two", "/usr/bin", "/usr/bin/../share/kiroru", "/x/conf", "/home/u"} << defaults
        << "/usr/bin/../share/kiroru/Msg.txt" << "/p/two/setting.ini"
        << QStringList{"/p/two/Scripts", "/usr/bin/../share/kiroru/Scripts"};
    QTest::newRow("--dir with its own Msg.txt on an installed program")
        << AppPlaces{"/p/two", "/usr/bin", "/usr/bin/../share/kiroru", "/x/conf", "/home/u"}
        << (defaults + QStringList{"/p/two/Msg.txt"}) << "/p/two/Msg.txt" << "/p/two/setting.ini"
        << QStringList{"/p/two/Scripts", "/usr/bin/../share/kiroru/Scripts"};
    QTest::newRow("installed: defaults, settings under XDG_CONFIG_HOME")
        << installed << defaults << "/usr/bin/../share/kiroru/Msg.txt"
        << "/x/conf/kiroru/setting.ini"
        << QStringList{"/x/conf/kiroru/Scripts", "/usr/bin/../share/kiroru/Scripts"};
    QTest::newRow("installed: the person's own Msg.txt first")
        << installed << (defaults + QStringList{"/x/conf/kiroru/Msg.txt"}) << "/x/conf/kiroru/Msg.txt"
        << "/x/conf/kiroru/setting.ini"
        << QStringList{"/x/conf/kiroru/Scripts", "/usr/bin/../share/kiroru/Scripts"};
    // No file exists in this row, yet a message path is still expected: the shared default is
    // named whether or not it is there.
    QTest::newRow("installed: no XDG_CONFIG_HOME falls back to ~/.config")
        << AppPlaces{"", "/usr/bin", "/usr/share/kiroru", "", "/home/u"} << QStringList{}
        << "/usr/share/kiroru/Msg.txt"
        << "/home/u/.config/kiroru/setting.ini"
        << QStringList{"/home/u/.config/kiroru/Scripts", "/usr/share/kiroru/Scripts"};
    QTest::newRow("installed: a relative XDG_CONFIG_HOME is ignored")
        << AppPlaces{"", "/usr/bin", "/usr/share/kiroru", "conf", "/home/u"} << QStringList{}
        << "/usr/share/kiroru/Msg.txt"
        << "/home/u/.config/kiroru/setting.ini"
        << QStringList{"/home/u/.config/kiroru/Scripts", "/usr/share/kiroru/Scripts"};
    // With neither a config folder nor a home there is no place for a profile, so the program's
    // folder serves for everything and the shared defaults are passed over although they are
    // given.
    QTest::newRow("no home at all: the program's folder")
        << AppPlaces{"", "/usr/bin", "/usr/share/kiroru", "", ""} << QStringList{} << "/usr/bin/Msg.txt"
        << "/usr/bin/setting.ini" << QStringList{"/usr/bin/Scripts"};
}

void TestAppFiles::locate()
{
    QFETCH(AppPlaces, places);
    QFETCH(QStringList, existing);
    QFETCH(QString, messages);
    QFETCH(QString, settings);
    QFETCH(QStringList, scripts);

    std::set<std::string> files;
    for (const QString &file : existing)
        files.insert(file.toStdString());
    const AppFiles found =
        LocateAppFiles(places, [&files](const std::string &path) { return files.contains(path); });

    QCOMPARE(QString::fromStdString(found.MessageFile), messages);
    QCOMPARE(QString::fromStdString(found.SettingsFile), settings);
    QStringList folders;
    for (const std::string &folder : found.ScriptFolders)
        folders << QString::fromStdString(folder);
    QCOMPARE(folders, scripts);
    // The profile folder is where the settings go: dropping the last part of "/p/two/setting.ini"
    // leaves "/p/two".
    QCOMPARE(QString::fromStdString(found.ProfileFolder), settings.section('/', 0, -2));
}

void TestAppFiles::profileName_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("name");
    QTest::newRow("the default profile has no name") << "" << "";
    QTest::newRow("a folder is named by its last part") << "/home/u/kiroru-work" << "kiroru-work";
    QTest::newRow("a Japanese folder name") << "/home/u/仕事" << "仕事";
    // Both trailing slashes have to go before the last part is taken, or the name would be empty.
    QTest::newRow("a trailing slash") << "/home/u/two//" << "two";
    // Here dropping the slashes would leave nothing, so the root keeps its slash as its name.
    QTest::newRow("the root folder") << "/" << "/";
    QTest::newRow("a relative name") << "two" << "two";
}

void TestAppFiles::profileName()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    // The name crosses as UTF-8 both ways, which the Japanese row relies on.
    QCOMPARE(QString::fromStdString(ProfileName(dir.toStdString())), name);
}

// Nothing here needs a window, so the tests run without a display.
QTEST_GUILESS_MAIN(TestAppFiles)
#include "tst_appfiles.moc"
