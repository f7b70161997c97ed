// SPDX-License-Identifier: MIT
#pragma once
// Tells when the network comes back or the machine wakes from sleep, where the system
// reports it: Qt's network information (NetworkManager, or GLib's network monitor) and
// logind's PrepareForSleep on the system bus. Where neither is there, it never tells.

#include <QNetworkInformation>
#include <QObject>

#include <functional>

class NetworkWatch : public QObject
{
    Q_OBJECT

public:
    explicit NetworkWatch(QObject *parent = nullptr);

    /// The network is back after having been away, or the machine has just woken.
    std::function<void()> OnBack;

private slots:
    void PrepareForSleep(bool sleeping);

private:
    void Back(const char *why);

    QNetworkInformation::Reachability m_reachability = QNetworkInformation::Reachability::Unknown;
};
