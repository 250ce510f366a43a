#pragma once
// What the workers that run one engine command share: the snapshot list, the
// listing of one snapshot, the restore, unlock and prune.
//
// Each is known to the owner of engine runs (core/engineowner.h) for its whole
// life, so the end of the program stops it and waits for it. stop() from any
// thread interrupts its engine (SIGINT, then the driver's kill), the one it
// runs now or the one it starts later, and from then on the worker reports
// nothing: a late result is dropped.

#include "core/engineprocess.h"
#include "core/repositoryguard.h"

#include <QJsonObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

class EngineWorker : public QThread
{
    Q_OBJECT
public:
    explicit EngineWorker(QObject *parent = nullptr);
    // Stops the worker and waits for its thread: its engine never outlives it.
    ~EngineWorker() override;

    // From any thread; never blocks.
    void stop();
    bool stop_requested() const;

protected:
    enum class RepositoryUse { Shared, Exclusive };

    // Holds the repository as `use` says (see core/repositoryguard.h) while
    // `work` runs, once the others have let go of it. False, with `work` not
    // run, when a stop came first.
    bool with_repository(RepositoryUse use, const std::function<void()> &work,
                         const QString &waiting = QString());

    // Starts an engine through `start` and hands it to `read` until its output
    // has ended. Answers its exit code; nothing when it could not start, which
    // is logged after `start_failure`.
    std::optional<int>
    run_engine(const std::function<std::unique_ptr<apirestic::RunningProcess>()> &start,
               const std::function<void(apirestic::RunningProcess &)> &read,
               const QString &start_failure);

private:
    std::atomic<bool> m_stop {false};
};

} // namespace corvane
