/*
 * A loop on its own thread emits a signal at a steady period and sleeps on a wait condition in
 * between, so that a stop request can cut the sleep short.
 */
#include "core/statusthread.h"

#include "core/util.h"

#include <QDeadlineTimer>

namespace corvane {

StatusThread::StatusThread(QObject *parent)
    : QThread(parent)
    , m_interval_ms(HEARTBEAT_SECONDS * 1000)
{
}

StatusThread::~StatusThread()
{
    stop();
    wait();
}

void StatusThread::stop()
{
    requestInterruption();
    QMutexLocker lock(&m_mutex);
    m_stop = true;
    m_wake.wakeAll();
}

void StatusThread::set_interval_ms(int interval_ms)
{
    QMutexLocker lock(&m_mutex);
    m_interval_ms = qMax(1, interval_ms);
}

void StatusThread::run()
{
    QMutexLocker lock(&m_mutex);
    // Ticks keep to a fixed rhythm from the start: a slow wake-up delays one
    // tick, not every later one.
    QDeadlineTimer next(0, Qt::PreciseTimer);
    while (!m_stop) {
        if (next.hasExpired()) {
            // Directly connected slots run inside the emit; with the mutex released they can call
            // stop() without deadlock.
            lock.unlock();
            emit update_status();
            lock.relock();
            const qint64 due = next.deadline() + m_interval_ms;
            next = QDeadlineTimer::current(Qt::PreciseTimer);
            // A due time already past becomes now, so missed ticks are not made up in a burst.
            next.setDeadline(qMax(due, next.deadline()), Qt::PreciseTimer);
            continue;
        }
        m_wake.wait(&m_mutex, next);
    }
}

} // namespace corvane
