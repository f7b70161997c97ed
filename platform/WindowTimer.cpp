// SPDX-License-Identifier: MIT
#include "platform/WindowTimer.h"

#include "platform/Application.h"

TWindowTimer::TWindowTimer(QObject *parent) : QObject(parent)
{
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        Application::Guarded([this] {
            // Checked at each tick, so OnTimer may be assigned after Set.
            if (OnTimer)
                OnTimer(m_id);
        });
    });
}

void TWindowTimer::Set(int id, int intervalMs)
{
    m_id = id;
    // A negative interval becomes 0, which fires whenever the event loop has run out of events.
    m_timer.start(std::max(0, intervalMs));
}

void TWindowTimer::Kill()
{
    m_timer.stop();
}
