// SPDX-License-Identifier: MIT
#pragma once
// A notification-area icon with a tip, a right-button menu, a press event for the left
// and middle buttons, and a balloon.

#include <QIcon>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

class QSystemTrayIcon;
class TPopupMenu;

class TTrayIcon : public QObject
{
    Q_OBJECT

public:
    explicit TTrayIcon(QObject *parent = nullptr);
    ~TTrayIcon() override;

    void SetIcon(const QIcon &icon);
    /// Tip text, Shift_JIS.
    void SetHint(const std::string &hint);
    std::string Hint() const { return m_hint; }
    void SetVisible(bool visible);
    bool Visible() const { return m_visible; }
    void SetPopupMenu(TPopupMenu *menu);

    // Balloon properties (Shift_JIS texts; icon kind 0 none, 1 information, 2 warning,
    // 3 error; time-out 0 is the desktop's own display time).
    std::string BalloonTitle;
    std::string BalloonText;
    int BalloonIcon = 0;
    int BalloonTimeout = 0;

    /// Shows the balloon with the values set, in place of any balloon still showing.
    void ShowBalloon();
    /// Takes this icon's balloon down; does nothing when it shows none.
    void HideBalloon();

    /// Left or middle button pressed on the icon; the right button opens the menu instead.
    std::function<void(Qt::MouseButton)> OnMouseDown;

    /// Null until the icon is first shown.
    QSystemTrayIcon *QtIcon() const { return m_icon.get(); }

private:
    void createIcon();
    void watchForTray();

    std::unique_ptr<QSystemTrayIcon> m_icon;
    /// Qt draws this icon's balloons beside it (an XEmbed tray); decided as Qt decides
    /// its tray path, when the icon is made.
    bool m_qtDrawsBalloons = false;
    /// A tray host was there when the icon was made.
    bool m_inTray = false;
    QIcon m_picture;
    std::string m_hint;
    bool m_visible = false;
    TPopupMenu *m_menu = nullptr;
    QTimer m_trayWatch;
};
