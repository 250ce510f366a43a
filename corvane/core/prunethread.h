#pragma once
// The developer tools' prune: checks this computer's repository and removes
// the data no snapshot needs any more, then throws the engine cache away,
// which no longer matches the repository.

#include <QThread>

namespace corvane {

class PruneThread : public QThread
{
    Q_OBJECT
public:
    explicit PruneThread(QObject *parent = nullptr);
    // Waits for run() to end: a prune is never left half done holding the lock.
    ~PruneThread() override;

signals:
    // True when the engine's prune ended with exit code 0.
    void pruned(bool success);

protected:
    void run() override;
};

} // namespace corvane
