#pragma once
// When the backup worker's next pass comes due, and its wait for it. The
// rhythm is kept on the elapsed clock (core/elapsedclock.h): the next pass is
// due SLEEP_SECONDS after the previous one ended in real time, suspended time
// included, whatever the wall clock does. The wait also ends early when the
// worker is asked to end, and for a pass that failed because the service could
// not be reached, when the network comes back.

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

namespace corvane {

// A pass that failed on an unreachable service is tried again when the
// network comes back, but never sooner than this after it ended.
inline constexpr qint64 RETRY_FLOOR_MS = 5 * 60 * 1000;
// After a wake the due pass waits at most this long for the network to be
// reported reachable.
inline constexpr qint64 NETWORK_WAIT_MS = 60 * 1000;
// The longest single wait. Where no wake signal is heard, a suspend shows up
// this soon after the wake, as elapsed time the awake clock did not see.
inline constexpr qint64 SCHEDULE_CHECK_MS = 15 * 1000;
// Elapsed time unseen by the awake clock beyond this was a suspend (less is
// the jitter of a loaded machine).
inline constexpr qint64 SUSPEND_GAP_MS = 10 * 1000;

class ScheduleWait
{
public:
    enum class Outcome {
        Due, // the interval has passed
        Regained, // the network came back after an unreachable service
        Ended, // the worker was asked to end
    };

    ScheduleWait();
    ~ScheduleWait();
    ScheduleWait(const ScheduleWait &) = delete;
    ScheduleWait &operator=(const ScheduleWait &) = delete;

    // A pass (or a skipped one) has just ended: the next is due `interval_ms`
    // from now on the elapsed clock; with `retry_when_reachable` it comes
    // earlier when the network is regained.
    void pass_ended(qint64 interval_ms, bool retry_when_reachable);
    // Blocks until the next pass may start. After a wake the due pass first
    // waits for the network (NETWORK_WAIT_MS at most).
    Outcome wait();
    // From any thread: the wait ends at once, and every later one too.
    void end();

private:
    void wait_slice(qint64 ms);
    void wait_for_network(qint64 woke_at_ms);

    QMutex m_mutex;
    QWaitCondition m_cond;
    bool m_end = false;
    qint64 m_ended_at_ms = 0;
    qint64 m_due_at_ms = 0;
    bool m_retry_when_reachable = false;
    quint64 m_wakes_seen = 0;
    quint64 m_regained_seen = 0;
    // Elapsed-clock time of the last wake this wait noticed; 0 for none.
    qint64 m_woke_at_ms = 0;
};

} // namespace corvane
