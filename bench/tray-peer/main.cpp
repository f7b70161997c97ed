// SPDX-License-Identifier: MIT
// The peer of the mascot's start-up benchmark: the least a Qt tray program does to show
// an icon with a menu and one balloon.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap picture(16, 16);
    picture.fill(Qt::darkCyan);
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    QSystemTrayIcon icon{QIcon(picture)};
    icon.setContextMenu(&menu);
    icon.show();
    icon.showMessage(QStringLiteral("Hello"), QStringLiteral("One balloon"), QSystemTrayIcon::Information, 0);
    return QApplication::exec();
}
