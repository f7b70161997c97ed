#pragma once
// The one balloon on screen: a new balloon of either tray icon takes the place of the
// one still showing, whichever way the desktop shows balloons.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>


struct Balloon
{
    QString title;
    QString text;
    int iconKind = 0; // 0 none, 1 information, 2 warning, 3 error
    const QObject *owner = nullptr;
};

class Balloons : public QObject
{
    Q_OBJECT

public:
    static Balloons &Instance();

    /// Shows a balloon for owner; trayIcon is the Qt icon to draw it beside when the
    /// desktop has an XEmbed tray, null when the icon is not in a tray.
    void Show(const Balloon &balloon, QSystemTrayIcon *trayIcon, int timeoutMs);
    /// Takes down the balloon if owner's is the one showing.
    void Hide(const QObject *owner);

    /// The balloon now showing, if any.
    bool Showing() const { return m_showing; }
    const Balloon &Current() const { return m_current; }

signals:
    void shown(const Balloon &balloon);
    void hidden(const Balloon &balloon);

private:
    Balloons() = default;
    void closeNotification();
    void hideQtBalloon();
    void showQtBalloon(const Balloon &balloon, QPointer<QSystemTrayIcon> trayIcon, int timeoutMs,
                       unsigned generation, int attempt);

    Balloon m_current;
    bool m_showing = false;
    bool m_viaNotification = false;
    uint m_notificationId = 0;
    unsigned m_generation = 0; // a newer Show or Hide cancels a balloon still waiting to be drawn
};

/// True when a StatusNotifier host runs: Qt then puts tray icons there and leaves
/// balloons to the notification service.
bool StatusNotifierHostPresent();
