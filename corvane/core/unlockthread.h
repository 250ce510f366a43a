#pragma once
// The developer tools' unlock: removes every lock from this computer's
// repository, the stale ones that killed engine runs left behind included.

#include <QJsonObject>
#include <QThread>

#include <optional>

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

// The record of the computer that `computer_id` of section meta names, as the
// service holds it now; nothing when the service refused it or could not be
// reached. The unlock and prune workers find their repository through it.
std::optional<QJsonObject> fetch_configured_computer();

} // namespace corvane
