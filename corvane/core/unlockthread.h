#pragma once
// The developer tools' unlock: removes every lock from this computer's
// repository, the stale ones that killed engine runs left behind included.

#include <QThread>

namespace corvane {

class UnlockThread : public QThread
{
    Q_OBJECT
public:
    explicit UnlockThread(QObject *parent = nullptr);
    // Waits for run() to end: an engine holding the repository is never left behind.
    ~UnlockThread() override;

signals:
    // True when the engine's unlock ended with exit code 0.
    void unlocked(bool success);

protected:
    void run() override;
};

} // namespace corvane
