/*
 * Whichever of stop() and attach() comes second terminates the engine; the mutex they share keeps
 * a stop from slipping in between unseen.
 */
#include "core/enginestop.h"

#include <QMutexLocker>

namespace corvane {

void EngineStop::stop()
{
    QMutexLocker lock(&m_mutex);
    m_stop = true;
    if (m_process)
        m_process->terminate();
}

bool EngineStop::requested() const
{
    QMutexLocker lock(&m_mutex);
    return m_stop;
}

void EngineStop::attach(apirestic::RunningProcess *process)
{
    QMutexLocker lock(&m_mutex);
    m_process = process;
    if (m_process && m_stop)
        m_process->terminate();
}

} // namespace corvane
