/*
 * Keeps a worker known to the owner of engine runs until its thread has ended. Subclasses take the
 * repository through with_repository() and run their engine inside it through run_engine(). A stop
 * reaches both: the flag ends a wait for the repository, and the runner's mark on this thread
 * interrupts the engine.
 */
#include "core/engineworker.h"

#include "core/engineowner.h"
#include "core/logger.h"

namespace corvane {

EngineWorker::EngineWorker(QObject *parent)
    : QThread(parent)
{
    own_engine_worker(this, [this] { stop(); });
}

EngineWorker::~EngineWorker()
{
    stop();
    wait();
    disown_engine_worker(this);
}

void EngineWorker::stop()
{
    m_stop = true;
    requestInterruption();
    apirestic::stop_engines_of(this);
}

bool EngineWorker::stop_requested() const
{
    return m_stop;
}

bool EngineWorker::with_repository(RepositoryUse use, const std::function<void()> &work,
                                   const QString &waiting)
{
    const auto cancelled = [this] { return stop_requested(); };
    if (use == RepositoryUse::Exclusive) {
        const ExclusiveRepositoryUse alone(cancelled);
        if (!alone.held())
            return false;
        work();
        return true;
    }
    const SharedRepositoryUse beside(cancelled, waiting);
    if (!beside.held())
        return false;
    work();
    return true;
}

std::optional<int>
EngineWorker::run_engine(const std::function<std::unique_ptr<apirestic::RunningProcess>()> &start,
                         const std::function<void(apirestic::RunningProcess &)> &read,
                         const QString &start_failure)
{
    std::unique_ptr<apirestic::RunningProcess> process;
    try {
        process = start();
    } catch (const apirestic::EngineStartError &error) {
        Logger &log = get_logger();
        log.error(start_failure);
        log.error(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
    // Should `read` throw, the handle's destructor stops the engine and waits for it.
    read(*process);
    // If `read` returned early, this still waits until the engine ends by itself.
    return process->wait();
}

} // namespace corvane
