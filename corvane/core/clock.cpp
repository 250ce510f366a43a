/*
 * Serves local time from a mutex-guarded replacement function, or from the system clock while that
 * is empty.
 */
#include "core/clock.h"

#include <QMutex>

namespace corvane {

Q_GLOBAL_STATIC(QMutex, g_clock_mutex)
Q_GLOBAL_STATIC(std::function<QDateTime()>, g_clock)

QDateTime now_local()
{
    {
        QMutexLocker lock(g_clock_mutex());
        // Runs with the non-recursive mutex held, so a replacement that calls now_local() or
        // set_clock() deadlocks.
        if (*g_clock)
            return (*g_clock)();
    }
    return QDateTime::currentDateTime();
}

void set_clock(std::function<QDateTime()> clock)
{
    QMutexLocker lock(g_clock_mutex());
    *g_clock = std::move(clock);
}

QString today_iso()
{
    return now_local().date().toString(Qt::ISODate);
}

} // namespace corvane
