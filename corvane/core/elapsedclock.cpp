/*
 * Serves elapsed time from a replaceable clock or the system's, and awake time from the system
 * alone.
 */
#include "core/elapsedclock.h"

#include "core/elapsedclock_platform.h"

#include <QMutex>

namespace corvane {

Q_GLOBAL_STATIC(QMutex, g_elapsed_mutex)
Q_GLOBAL_STATIC(std::function<qint64()>, g_elapsed_clock)

qint64 elapsed_ms()
{
    {
        QMutexLocker lock(g_elapsed_mutex());
        // The replacement runs with the lock held, so it must not call elapsed_ms or
        // set_elapsed_clock.
        if (*g_elapsed_clock)
            return (*g_elapsed_clock)();
    }
    return detail::system_elapsed_ms();
}

void set_elapsed_clock(std::function<qint64()> clock)
{
    QMutexLocker lock(g_elapsed_mutex());
    *g_elapsed_clock = std::move(clock);
}

double elapsed_seconds()
{
    return double(elapsed_ms()) / 1000.0;
}

qint64 awake_ms()
{
    return detail::system_awake_ms();
}

} // namespace corvane
