#pragma once
// The developer tools' unlock: removes every lock from this computer's
// repository, the stale ones that killed engine runs left behind included.

#include "core/engineworker.h"

namespace corvane {

// stop() (EngineWorker) interrupts the engine; a stopped unlock reports nothing.
class UnlockThread : public EngineWorker
{
    Q_OBJECT
public:
    explicit UnlockThread(QObject *parent = nullptr);

signals:
    // True when the engine's unlock ended with exit code 0.
    void unlocked(bool success);

protected:
    void run() override;
};

} // namespace corvane
