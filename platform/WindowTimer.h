// SPDX-License-Identifier: MIT
#pragma once
// A repeating window timer with an identifier, set and stopped by the program.

#include <QObject>
#include <QTimer>

#include <functional>

class TWindowTimer : public QObject
{
    Q_OBJECT

public:
    explicit TWindowTimer(QObject *parent = nullptr);

    /// Starts the timer with id and interval, replacing a running one.
    void Set(int id, int intervalMs);
    /// Stops it; stopping a stopped timer is harmless.
    void Kill();

    bool Active() const { return m_timer.isActive(); }
    int Interval() const { return m_timer.interval(); }
    int Id() const { return m_id; }

    /// Called at every tick with the timer's identifier.
    std::function<void(int id)> OnTimer;

private:
    QTimer m_timer;
    int m_id = 0;
};
