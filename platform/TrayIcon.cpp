// SPDX-License-Identifier: MIT
#include "platform/TrayIcon.h"

#include "app/untTiko.h"
#include "platform/Application.h"
#include "platform/Balloons.h"
#include "platform/PopupMenu.h"
#include "platform/Text.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace {

// Windows shows a balloon of time-out 0 for its shortest display time, about ten seconds.
constexpr int shortestDisplayMs = 10000;
// How often to look for a tray host that has not started yet (a panel that comes up
// after the program at log-in).
constexpr int trayWatchMs = 3000;

} // namespace

TTrayIcon::TTrayIcon(QObject *parent) : QObject(parent)
{
    m_trayWatch.setInterval(trayWatchMs);
    connect(&m_trayWatch, &QTimer::timeout, this, [this] {
        // Without an icon yet, the tray watcher did not answer the last time it was asked.
        if (!m_icon || QSystemTrayIcon::isSystemTrayAvailable()) {
            m_trayWatch.stop();
            createIcon();
        }
    });
    // The Qt icon is made when first shown: a hidden one (the talk icon, in most runs)
    // costs nothing at start.
}

TTrayIcon::~TTrayIcon()
{
    Balloons::Instance().Hide(this);
}

void TTrayIcon::createIcon()
{
    // Asked once per icon: Qt's own question costs several calls on the bus, each time,
    // and it waits for the watcher's answer however long that takes. A desktop's tray can
    // be busy for many seconds with what another program left it (the thousands of menu
    // updates of a menu built after its icon was shown): a watcher that does not answer at
    // once is asked again at the next look for a tray, and nothing waits for it meanwhile;
    // balloons go out as notifications, as they do with such a tray.
    const TrayWatcher watcher = AskTrayWatcher();
    if (watcher == TrayWatcher::NotAnswering) {
        m_trayWatch.start();
        return;
    }
    const bool statusNotifier = watcher == TrayWatcher::Host;
    // Qt picks its tray path (StatusNotifier or XEmbed) when an icon is made, so a new
    // icon is made when a tray host turns up.
    m_icon = std::make_unique<QSystemTrayIcon>();
    m_inTray = statusNotifier || QSystemTrayIcon::isSystemTrayAvailable();
    // With a StatusNotifier host, Qt's own balloons would be notifications it never closes.
    m_qtDrawsBalloons = !statusNotifier && m_inTray;
    m_icon->setIcon(m_picture);
    m_icon->setToolTip(Application::ProfileTitle(ToQString(m_hint)));
    if (m_menu)
        m_icon->setContextMenu(m_menu->Menu());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        Qt::MouseButton button = Qt::NoButton;
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            button = Qt::LeftButton;
        else if (reason == QSystemTrayIcon::MiddleClick)
            button = Qt::MiddleButton;
        if (button != Qt::NoButton && OnMouseDown)
            Application::Guarded([&] { OnMouseDown(button); });
    });
    m_icon->setVisible(m_visible);
    watchForTray();
}

void TTrayIcon::watchForTray()
{
    if (m_visible && !m_inTray)
        m_trayWatch.start();
    else
        m_trayWatch.stop();
}

void TTrayIcon::SetIcon(const QIcon &icon)
{
    m_picture = icon;
    if (m_icon)
        m_icon->setIcon(icon);
}

void TTrayIcon::SetHint(const std::string &hint)
{
    m_hint = hint;
    if (m_icon)
        m_icon->setToolTip(Application::ProfileTitle(ToQString(hint)));
}

void TTrayIcon::SetVisible(bool visible)
{
    m_visible = visible;
    if (m_icon)
        m_icon->setVisible(visible);
    else if (visible)
        createIcon();
    if (!visible)
        HideBalloon();
    watchForTray();
}

void TTrayIcon::SetPopupMenu(TPopupMenu *menu)
{
    m_menu = menu;
    if (m_icon)
        m_icon->setContextMenu(menu ? menu->Menu() : nullptr);
}

void TTrayIcon::ShowBalloon()
{
    const Balloon balloon{Application::ProfileTitle(ToQString(CutText(BalloonTitle, BalloonTitleLimit))),
                          ToQString(CutText(BalloonText, BalloonTextLimit)), BalloonIcon, this};
    Balloons::Instance().Show(balloon, m_qtDrawsBalloons ? m_icon.get() : nullptr,
                              BalloonTimeout > 0 ? BalloonTimeout : shortestDisplayMs);
}

void TTrayIcon::HideBalloon()
{
    Balloons::Instance().Hide(this);
}
