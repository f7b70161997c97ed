// SPDX-License-Identifier: MIT
#pragma once
// The one balloon on screen: a new balloon of either tray icon takes the place of the
// one still showing, whichever way the desktop shows balloons.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <cstddef>

/// What one balloon shows at most, in Shift_JIS bytes, as a talk line: longer texts are cut
/// between two characters and marked "…". A page, a peer or a file cannot put megabytes
/// on the desktop's notification service.
inline constexpr std::size_t BalloonTextLimit = 4096;
inline constexpr std::size_t BalloonTitleLimit = 256;

struct Balloon
{
    QString title;
    QString text;
    int iconKind = 0; // 0 none, 1 information, 2 warning, 3 error
    const QObject *owner = nullptr;
};

/// Balloons go out to the desktop at the event loop's next turn, so that of the many a
/// burst of messages asks for in one turn only the last is drawn, and the desktop is
/// never waited for: its notification service is called without waiting for the answer.
class Balloons : public QObject
{
    Q_OBJECT

public:
    static Balloons &Instance();

    /// Shows a balloon for owner; trayIcon is the Qt icon to draw it beside when Qt draws
    /// the icon's balloons itself (an XEmbed tray), null when they go out as notifications.
    void Show(const Balloon &balloon, QSystemTrayIcon *trayIcon, int timeoutMs);
    /// Takes down the balloon if owner's is the one showing.
    void Hide(const QObject *owner);

    /// The balloon now showing, if any.
    bool Showing() const { return m_showing; }
    const Balloon &Current() const { return m_current; }

signals:
    /// Asked for: the balloon now showing.
    void shown(const Balloon &balloon);
    void hidden(const Balloon &balloon);
    /// Gone out to the desktop.
    void sent(const Balloon &balloon);

private:
    Balloons() = default;
    void queueFlush();
    void flush();
    void notify(const Balloon &balloon, int timeoutMs);
    /// Takes down the balloon out.
    void takeDown();
    void closeNotification();
    void hideQtBalloon();
    void showQtBalloon(const Balloon &balloon, QPointer<QSystemTrayIcon> trayIcon, int timeoutMs,
                       unsigned generation, int attempt);

    Balloon m_current;
    bool m_showing = false;

    // What waits for the next turn: the newest balloon, or taking down the one out.
    bool m_pending = false;
    QPointer<QSystemTrayIcon> m_pendingIcon;
    int m_pendingTimeoutMs = 0;
    bool m_closePending = false;
    bool m_flushQueued = false;

    // What is out on the desktop.
    bool m_out = false;
    bool m_viaNotification = false;
    uint m_notificationId = 0;
    bool m_notifyInFlight = false; ///< its answer, with the notification's id, is awaited
    unsigned m_generation = 0;     ///< a newer balloon cancels one still waiting to be drawn
};

/// What the session bus's tray watcher says.
enum class TrayWatcher {
    Host,        ///< a StatusNotifier host runs: Qt puts tray icons there and leaves balloons
                 ///< to the notification service
    NoHost,      ///< no watcher, or no host registered with it
    NotAnswering ///< a watcher is there but busy: asking it again later is better than waiting
};
/// Asks once, waiting a moment at most.
TrayWatcher AskTrayWatcher();
