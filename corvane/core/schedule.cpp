#include "core/schedule.h"

#include "core/elapsedclock.h"
#include "core/logger.h"
#include "core/systemevents.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace corvane {

ScheduleWait::ScheduleWait()
{
    add_schedule_waiter(this, [this] {
        QMutexLocker lock(&m_mutex);
        m_cond.wakeAll();
    });
}

ScheduleWait::~ScheduleWait()
{
    remove_schedule_waiter(this);
}

void ScheduleWait::pass_ended(qint64 interval_ms, bool retry_when_reachable)
{
    const SystemEventCounts events = system_event_counts();
    QMutexLocker lock(&m_mutex);
    m_ended_at_ms = elapsed_ms();
    m_due_at_ms = m_ended_at_ms + interval_ms;
    m_retry_when_reachable = retry_when_reachable;
    // What happened during the pass does not bear on the next one.
    m_wakes_seen = events.wakes;
    m_regained_seen = events.regained;
    m_woke_at_ms = 0;
    lock.unlock();
    get_logger().debug(QStringLiteral("Next backup pass due in %1 s%2.")
                           .arg(interval_ms / 1000)
                           .arg(retry_when_reachable
                                    ? QStringLiteral(", or when the network is back")
                                    : QString()));
}

void ScheduleWait::end()
{
    QMutexLocker lock(&m_mutex);
    m_end = true;
    m_cond.wakeAll();
}

void ScheduleWait::wait_slice(qint64 ms)
{
    // The condition's own timeout runs on a clock that stops while the
    // computer sleeps; the elapsed clock says how long it really was.
    const qint64 elapsed_before = elapsed_ms();
    const qint64 awake_before = awake_ms();
    m_cond.wait(&m_mutex, QDeadlineTimer(std::max<qint64>(ms, 1)));
    const qint64 elapsed_after = elapsed_ms();
    const qint64 unseen = (elapsed_after - elapsed_before) - (awake_ms() - awake_before);
    if (unseen > SUSPEND_GAP_MS) {
        get_logger().info(QStringLiteral("The computer was asleep for %1 s.").arg(unseen / 1000));
        m_woke_at_ms = elapsed_after;
    }
}

ScheduleWait::Outcome ScheduleWait::wait()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        if (m_end)
            return Outcome::Ended;
        const SystemEventCounts events = system_event_counts();
        if (events.wakes != m_wakes_seen) {
            m_wakes_seen = events.wakes;
            m_woke_at_ms = events.last_wake_ms;
        }
        const qint64 now = elapsed_ms();
        if (now >= m_due_at_ms)
            break;
        qint64 slice = std::min(m_due_at_ms - now, SCHEDULE_CHECK_MS);
        if (m_retry_when_reachable && events.regained != m_regained_seen
            && events.network == NetworkState::Online) {
            const qint64 earliest = m_ended_at_ms + RETRY_FLOOR_MS;
            if (now >= earliest) {
                get_logger().info(
                    QStringLiteral("The network is back: trying the failed backup again."));
                return Outcome::Regained;
            }
            slice = std::min(slice, earliest - now);
        }
        wait_slice(slice);
    }
    if (m_woke_at_ms != 0)
        wait_for_network(m_woke_at_ms);
    return m_end ? Outcome::Ended : Outcome::Due;
}

void ScheduleWait::wait_for_network(qint64 woke_at_ms)
{
    // Right after a wake the network is often still coming up: a pass started
    // then would fail and wait out the hour.
    // A wake long before the pass came due is no reason to wait.
    const qint64 until = woke_at_ms + NETWORK_WAIT_MS;
    for (bool waited = false;; waited = true) {
        if (m_end || system_event_counts().network == NetworkState::Online)
            return;
        const qint64 now = elapsed_ms();
        if (now >= until) {
            if (waited)
                get_logger().info(QStringLiteral("The network was not reported reachable after "
                                                 "the wake; backing up all the same."));
            return;
        }
        wait_slice(std::min(until - now, SCHEDULE_CHECK_MS));
    }
}

} // namespace corvane
