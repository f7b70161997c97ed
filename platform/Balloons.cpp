// SPDX-License-Identifier: MIT
#include "platform/Balloons.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <utility>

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

QDBusMessage notificationCall(const char *method)
{
    return QDBusMessage::createMethodCall(notifyService, notifyPath, notifyService, QLatin1String(method));
}

} // namespace

TrayWatcher AskTrayWatcher()
{
    // A watcher that is not busy answers at once, on a loaded machine too.
    constexpr int answerMs = 250;
    // One call: without a watcher the bus answers it with an error; and no interface
    // object, which would first ask the watcher to describe itself.
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    get.setAutoStartService(false); // a desktop without one has none started for this question
    const QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get, QDBus::Block, answerMs);
    if (reply.isValid())
        return reply.value().variant().toBool() ? TrayWatcher::Host : TrayWatcher::NoHost;
    const QDBusError::ErrorType error = reply.error().type();
    return error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut
               ? TrayWatcher::NotAnswering
               : TrayWatcher::NoHost;
}

Balloons &Balloons::Instance()
{
    static Balloons instance;
    return instance;
}

void Balloons::Show(const Balloon &balloon, QSystemTrayIcon *trayIcon, int timeoutMs)
{
    m_current = balloon;
    m_showing = true;
    m_pending = true;
    m_pendingIcon = trayIcon;
    m_pendingTimeoutMs = timeoutMs;
    queueFlush();
    emit shown(m_current);
}

void Balloons::Hide(const QObject *owner)
{
    if (!m_showing || m_current.owner != owner)
        return;
    ++m_generation;
    m_showing = false;
    // One still waiting never goes out; one out is taken down now, or as soon as the
    // desktop has said which notification it is.
    m_pending = false;
    if (m_out && m_notifyInFlight)
        m_closePending = true;
    else if (m_out)
        takeDown();
    emit hidden(m_current);
}

void Balloons::takeDown()
{
    if (m_viaNotification)
        closeNotification();
    else
        hideQtBalloon();
    m_out = false;
    m_closePending = false;
}

void Balloons::queueFlush()
{
    if (!std::exchange(m_flushQueued, true))
        QMetaObject::invokeMethod(this, &Balloons::flush, Qt::QueuedConnection);
}

void Balloons::flush()
{
    m_flushQueued = false;
    // The id of the notification out comes with the answer to its call: until then it can
    // be neither replaced nor closed, and the answer flushes again.
    if (m_notifyInFlight)
        return;
    if (m_pending) {
        m_pending = false;
        m_closePending = false;
        ++m_generation;
        const bool viaQt = m_pendingIcon && m_pendingIcon->isVisible();
        // Each way replaces its own balloon in place; the other way's is taken down.
        if (m_out && viaQt == m_viaNotification)
            takeDown();
        if (viaQt)
            showQtBalloon(m_current, m_pendingIcon, m_pendingTimeoutMs, m_generation, 0);
        else
            notify(m_current, m_pendingTimeoutMs);
        m_viaNotification = !viaQt;
        m_out = true;
        emit sent(m_current);
    } else if (m_closePending) {
        takeDown();
    }
}

void Balloons::notify(const Balloon &balloon, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Errors are critical, the rest normal; the launcher entry gives the desktop the
    // program's name and icon, and groups its notifications.
    QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(balloon.iconKind == 3 ? 2 : 1)}};
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    // The one out is replaced in place, never stacked under the new one.
    QDBusMessage call = notificationCall("Notify");
    call << QGuiApplication::applicationDisplayName() << (m_out && m_viaNotification ? m_notificationId : 0u)
         << notificationIcon(balloon.iconKind) << balloon.title << plainBody(balloon.text) << QStringList() << hints
         << (timeoutMs > 0 ? timeoutMs : -1);
    m_notifyInFlight = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        const QDBusPendingReply<uint> reply = *watcher;
        watcher->deleteLater();
        m_notifyInFlight = false;
        m_notificationId = reply.isValid() ? reply.value() : 0;
        if (m_pending || m_closePending)
            queueFlush();
    });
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

void Balloons::closeNotification()
{
    if (m_notificationId == 0)
        return;
    QDBusConnection::sessionBus().asyncCall(notificationCall("CloseNotification") << m_notificationId);
    m_notificationId = 0;
}

void Balloons::hideQtBalloon()
{
    // Qt offers no call to take its tray balloon down; it is a top-level widget of its own.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits("QBalloonTip"))
            widget->hide();
}
