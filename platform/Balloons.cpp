#include "platform/Balloons.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace {

constexpr int embedWaitAttempts = 30;
constexpr int embedWaitStepMs = 100;

const char *const notifyService = "org.freedesktop.Notifications";
const char *const notifyPath = "/org/freedesktop/Notifications";

QSystemTrayIcon::MessageIcon qtIcon(int kind)
{
    switch (kind) {
    case 1:
        return QSystemTrayIcon::Information;
    case 2:
        return QSystemTrayIcon::Warning;
    case 3:
        return QSystemTrayIcon::Critical;
    default:
        return QSystemTrayIcon::NoIcon;
    }
}

QString notificationIcon(int kind)
{
    switch (kind) {
    case 1:
        return QStringLiteral("dialog-information");
    case 2:
        return QStringLiteral("dialog-warning");
    case 3:
        return QStringLiteral("dialog-error");
    default:
        return QString();
    }
}

/// Notification bodies may be read as markup; the balloon's text is plain.
QString plainBody(const QString &text)
{
    QString body = text.toHtmlEscaped();
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return body;
}

std::unique_ptr<QDBusInterface> notifications()
{
    auto iface = std::make_unique<QDBusInterface>(notifyService, notifyPath, notifyService,
                                                  QDBusConnection::sessionBus());
    iface->setTimeout(2000);
    return iface;
}

} // namespace

bool StatusNotifierHostPresent()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return false;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

Balloons &Balloons::Instance()
{
    static Balloons instance;
    return instance;
}

void Balloons::Show(const Balloon &balloon, QSystemTrayIcon *trayIcon, int timeoutMs)
{
    const bool viaQt = trayIcon && trayIcon->isVisible() && !StatusNotifierHostPresent() &&
                       QSystemTrayIcon::isSystemTrayAvailable();
    if (m_showing && m_viaNotification && viaQt)
        closeNotification();
    ++m_generation;
    if (viaQt) {
        showQtBalloon(balloon, trayIcon, timeoutMs, m_generation, 0);
    } else {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
            QDBusReply<uint> reply = notifications()->call(
                QStringLiteral("Notify"), QGuiApplication::applicationDisplayName(),
                m_viaNotification ? m_notificationId : 0u, notificationIcon(balloon.iconKind), balloon.title,
                plainBody(balloon.text), QStringList(), hints, timeoutMs > 0 ? timeoutMs : -1);
            m_notificationId = reply.isValid() ? reply.value() : 0;
        }
    }
    m_viaNotification = !viaQt;
    m_current = balloon;
    m_showing = true;
    emit shown(m_current);
}

void Balloons::showQtBalloon(const Balloon &balloon, QPointer<QSystemTrayIcon> trayIcon, int timeoutMs,
                             unsigned generation, int attempt)
{
    if (!trayIcon || generation != m_generation)
        return;
    // Qt draws a single balloon beside the icon, and a new one replaces it. An icon that
    // the tray has not embedded yet (just after start) sits at the screen's origin: wait
    // for its place, for a few seconds at most.
    const QRect place = trayIcon->geometry();
    if ((place.isEmpty() || place.topLeft().isNull()) && attempt < embedWaitAttempts) {
        QTimer::singleShot(embedWaitStepMs, this, [=, this] {
            showQtBalloon(balloon, trayIcon, timeoutMs, generation, attempt + 1);
        });
        return;
    }
    trayIcon->showMessage(balloon.title, balloon.text, qtIcon(balloon.iconKind), timeoutMs);
}

void Balloons::Hide(const QObject *owner)
{
    if (!m_showing || m_current.owner != owner)
        return;
    ++m_generation;
    if (m_viaNotification)
        closeNotification();
    else
        hideQtBalloon();
    m_showing = false;
    emit hidden(m_current);
}

void Balloons::closeNotification()
{
    if (m_notificationId == 0)
        return;
    notifications()->asyncCall(QStringLiteral("CloseNotification"), m_notificationId);
    m_notificationId = 0;
}

void Balloons::hideQtBalloon()
{
    // Qt offers no call to take its tray balloon down; it is a top-level widget of its own.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits("QBalloonTip"))
            widget->hide();
}
