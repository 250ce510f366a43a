#pragma once
// The developer tools' prune: checks this computer's repository and removes
// the data no snapshot needs any more, then throws the engine cache away,
// which no longer matches the repository.

#include "core/engineworker.h"

namespace corvane {

// stop() (EngineWorker) interrupts the engine, which releases its lock; the
// cache still goes, since the prune may have changed packs it describes, and
// a stopped prune reports nothing.
class PruneThread : public EngineWorker
{
    Q_OBJECT
public:
    explicit PruneThread(QObject *parent = nullptr);

signals:
    // True when the engine's prune ended with exit code 0.
    void pruned(bool success);

protected:
    void run() override;
};

} // namespace corvane
