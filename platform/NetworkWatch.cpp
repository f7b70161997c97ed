// SPDX-License-Identifier: MIT
#include "platform/NetworkWatch.h"

#include "platform/Application.h"
#include "platform/Log.h"

#include <QDBusConnection>

NetworkWatch::NetworkWatch(QObject *parent) : QObject(parent)
{
    using Reachability = QNetworkInformation::Reachability;
    // Loaded once for the whole program; later calls find it loaded.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation *info = QNetworkInformation::instance();
        m_reachability = info->reachability();
        connect(info, &QNetworkInformation::reachabilityChanged, this, [this](Reachability reachability) {
            // Only a network known to have been away comes back: a backend that finds its
            // feet reports its first state from Unknown.
            const bool back = reachability == Reachability::Online && m_reachability != Reachability::Online &&
                              m_reachability != Reachability::Unknown;
            m_reachability = reachability;
            if (back)
                Back("the network is back");
        });
        qCDebug(lcFamily).noquote() << "network information from" << info->backendName();
    }
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                         this, SLOT(PrepareForSleep(bool)));
}

void NetworkWatch::PrepareForSleep(bool sleeping)
{
    if (!sleeping)
        Back("the machine woke");
}

void NetworkWatch::Back(const char *why)
{
    qCInfo(lcFamily) << why;
    if (OnBack)
        Application::Guarded([this] { OnBack(); });
}
