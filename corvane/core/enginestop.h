#pragma once
// Shared by the workers that run one engine each: the snapshot list, the
// listing of one snapshot and the restore.

#include "core/engineprocess.h"

#include <QMutex>

namespace corvane {

// The stop switch of a worker that runs one engine: stop() from any thread
// interrupts the engine attached now, or the one attached later.
class EngineStop
{
public:
    void stop();
    bool requested() const;
    // The engine the worker runs now (null once it has ended).
    void attach(apirestic::RunningProcess *process);

private:
    mutable QMutex m_mutex;
    apirestic::RunningProcess *m_process = nullptr;
    bool m_stop = false;
};

} // namespace corvane
