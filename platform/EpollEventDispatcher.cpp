/*
 * Runs a Qt event loop turn around a single epoll_wait: posted events go out first, then ready
 * descriptors are handed to their socket notifiers, then due timers fire. The watch table mirrors
 * what epoll is told, and the timer list sets how long the wait may last. Handlers run
 * synchronously inside the turn and may change both tables or start a nested loop, so entries are
 * found again by descriptor or id instead of being held across a call. Except for waking and
 * interrupting, the tables are used without locks, on the loop's thread.
 */
#include "platform/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Each event carries the descriptor and the generation of its watch, so that an event
// of a descriptor closed and reused within the same turn is not delivered to the new one.
std::uint64_t Tag(int fd, std::uint32_t generation)
{
    // Descriptor 7 with generation 2 gives 0x0000000200000007; processEvents splits it again with
    // the same shift and mask.
    return std::uint64_t(generation) << 32 | static_cast<std::uint32_t>(fd);
}

constexpr std::uint32_t kMasks[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI}; // Read, Write, Exception

} // namespace

EpollEventDispatcher::EpollEventDispatcher()
    : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Generation 0 is free for the wake descriptor because registered watches count from 1.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(m_wake, 0);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    close(m_wake);
    close(m_epoll);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    // Notifiers of different types on one descriptor share one entry and its generation, since
    // epoll holds a descriptor only once.
    const auto [it, added] = m_watches.try_emplace(fd);
    if (added)
        it->second.generation = ++m_generation;
    it->second.notifiers[notifier->type()] = notifier;
    Update(fd, it->second, added);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const auto it = m_watches.find(fd);
    // The slot may already hold a newer notifier of the same type; removing the old one must not
    // clear it.
    if (it == m_watches.end() || it->second.notifiers[notifier->type()] != notifier)
        return;
    it->second.notifiers[notifier->type()] = nullptr;
    Update(fd, it->second, false);
}

void EpollEventDispatcher::Update(int fd, Watch &watch, bool added)
{
    epoll_event event{};
    for (int type = 0; type < 3; ++type)
        if (watch.notifiers[type])
            event.events |= kMasks[type];
    event.data.u64 = Tag(fd, watch.generation);
    if (event.events == 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); // fails harmlessly if fd is closed
        // This destroys the object behind watch, so neither it nor the caller's iterator may be
        // used afterwards.
        m_watches.erase(fd);
        return;
    }
    // A descriptor closed before its notifier went away has left epoll by itself.
    if (epoll_ctl(m_epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0)
        epoll_ctl(m_epoll, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

void EpollEventDispatcher::Activate(int fd, std::uint32_t generation, QSocketNotifier::Type type)
{
    // Looked up afresh: an earlier handler of this turn may have removed the notifier.
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.generation != generation)
        return;
    // The slot can be empty: a hang-up is offered to both Read and Write, even where only one is
    // registered.
    if (QSocketNotifier *notifier = it->second.notifiers[type]) {
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Both flags are cleared before any handler runs, so an interrupt or a post made by one still
    // prevents the wait below.
    m_interrupted = false;
    m_posted = false;
    emit awake();
    QCoreApplication::sendPostedEvents();

    // Posting an event calls wakeUp, so a post made since the line above ends the wait.
    const bool wait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !m_interrupted && !m_posted;
    if (wait)
        emit aboutToBlock();
    epoll_event ready[256];
    // A timeout of 0 only polls and -1 waits without limit. A failed wait returns -1, and the loop
    // below then does nothing. More than 256 ready descriptors are left for later turns.
    const int count = epoll_wait(m_epoll, ready, 256, wait ? TimeoutMs() : 0);
    if (wait)
        emit awake();

    bool handled = false;
    for (int i = 0; i < count; ++i) {
        const int fd = static_cast<int>(ready[i].data.u64 & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(ready[i].data.u64 >> 32);
        if (fd == m_wake) {
            std::uint64_t wakes = 0;
            // A read takes the whole counter, so many wake-ups collapse into one, and the next
            // read fails on the empty non-blocking eventfd. Left undrained, it would end every
            // later wait at once.
            while (read(m_wake, &wakes, sizeof wakes) > 0) {
            }
            continue;
        }
        if (flags.testFlag(QEventLoop::ExcludeSocketNotifiers))
            continue; // level-triggered: they come again
        const std::uint32_t events = ready[i].events;
        // epoll reports hang-ups and errors unasked; passing them to Read and Write lets whichever
        // notifier exists find out.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            Activate(fd, generation, QSocketNotifier::Read);
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            Activate(fd, generation, QSocketNotifier::Write);
        if (events & EPOLLPRI)
            Activate(fd, generation, QSocketNotifier::Exception);
        handled = true;
    }
    // FireTimers stands left of the || so that it runs even when a socket was already handled.
    if (!flags.testFlag(QEventLoop::X11ExcludeTimers))
        handled = FireTimers() || handled;
    return handled;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    m_timers.push_back({timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval)});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    return std::erase_if(m_timers, [timerId](const Timer &timer) { return timer.id == timerId; }) > 0;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    return std::erase_if(m_timers, [object](const Timer &timer) { return timer.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const Timer &timer : m_timers)
        if (timer.object == object)
            timers.append(TimerInfo(timer.id, static_cast<int>(timer.interval), timer.type));
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    // Time left is cut to whole milliseconds, so 2.9 ms gives 2; an overdue timer gives 0 and an
    // unknown id -1.
    const auto now = Clock::now();
    for (const Timer &timer : m_timers)
        if (timer.id == timerId)
            return static_cast<int>(std::max<qint64>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count()));
    return -1;
}

int EpollEventDispatcher::TimeoutMs() const
{
    if (m_timers.empty())
        return -1;
    const auto now = Clock::now();
    qint64 shortest = -1;
    for (const Timer &timer : m_timers) {
        // A running timer cannot fire in a nested loop; counting it once overdue would make that
        // loop spin with a zero timeout.
        if (timer.running)
            continue;
        // Rounded up, so that the wait never ends just before the timer is due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count();
        // A negative shortest means no timer counted yet, hence overdue times are raised to 0.
        // With 4.2 ms and 10 ms left the result is 5.
        shortest = shortest < 0 ? std::max<qint64>(left, 0) : std::min(shortest, std::max<qint64>(left, 0));
    }
    return static_cast<int>(shortest);
}

bool EpollEventDispatcher::FireTimers()
{
    const auto now = Clock::now();
    std::vector<int> due;
    for (const Timer &timer : m_timers)
        if (!timer.running && timer.due <= now)
            due.push_back(timer.id);
    // Looked up afresh each time: a timer's handler may stop or start others.
    const auto find = [this](int id) {
        return std::find_if(m_timers.begin(), m_timers.end(), [id](const Timer &timer) { return timer.id == id; });
    };
    for (int id : due) {
        auto it = find(id);
        if (it == m_timers.end())
            continue;
        // Rearmed before the handler, from the start of this pass, so missed periods are not made
        // up: a 100 ms timer that is 350 ms late fires once and is next due 100 ms after now.
        it->due = now + std::chrono::milliseconds(it->interval);
        it->running = true;
        QObject *object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        // The handler may have removed the timer or moved the vector's storage, so the old
        // iterator is not reused.
        if (it = find(id); it != m_timers.end())
            it->running = false;
    }
    return !due.empty();
}

void EpollEventDispatcher::wakeUp()
{
    // m_posted needs no atomic, as only the loop's thread touches it. Other threads write the
    // eventfd, which ends the wait even if written just before it begins.
    if (std::this_thread::get_id() == m_thread) {
        m_posted = true;
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(m_wake, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    // Set before the wake-up, so the flag is already visible when the loop comes out of its wait.
    m_interrupted = true;
    wakeUp();
}
