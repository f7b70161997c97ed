#pragma once
// An event dispatcher over Linux epoll, for servers: a turn of the loop costs what is
// ready, not what is watched. Qt's own dispatchers poll() every socket notifier on every
// turn, which a server with a thousand idle connections pays on each single event.

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    EpollEventDispatcher();
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    struct Watch
    {
        QSocketNotifier *notifiers[3] = {}; ///< by QSocketNotifier::Type
        std::uint32_t generation = 0;
    };
    struct Timer
    {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point due;
        bool running = false; ///< its event is being handled: not again in a nested loop
    };

    /// Brings epoll in line with the notifiers of fd; forgets fd when none is left.
    void Update(int fd, Watch &watch, bool added);
    void Activate(int fd, std::uint32_t generation, QSocketNotifier::Type type);
    int TimeoutMs() const;
    bool FireTimers();

    int m_epoll = -1;
    int m_wake = -1; ///< an eventfd: wakeUp writes it, the loop drains it
    std::atomic<bool> m_interrupted{false};
    /// Set by a wakeUp on the loop's own thread, which has no need to write the eventfd:
    /// the loop is not blocked, and only does not block at its next wait.
    bool m_posted = false;
    std::thread::id m_thread = std::this_thread::get_id();
    std::uint32_t m_generation = 0;
    std::unordered_map<int, Watch> m_watches;
    std::vector<Timer> m_timers;
};
