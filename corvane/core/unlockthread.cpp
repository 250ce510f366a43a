/*
 * Runs the engine's unlock on a worker thread: it reads the password and the computer's record,
 * runs the unlock under an exclusive use of the repository and ends by emitting the outcome.
 */
#include "core/unlockthread.h"

#include "core/apirestic.h"
#include "core/configuredcomputer.h"
#include "core/keyring.h"
#include "core/logger.h"

namespace corvane {

UnlockThread::UnlockThread(QObject *parent)
    : EngineWorker(parent)
{
}

void UnlockThread::run()
{
    bool success = false;
    try {
        // A keyring without a password yields an empty one, and the run goes on with it.
        const QString password = get_password_from_keyring().value_or(QString());
        const std::optional<QJsonObject> computer = fetch_configured_computer();
        // --remove-all would take the lock of any other engine run away as well.
        if (computer && !stop_requested())
            with_repository(RepositoryUse::Exclusive, [&] {
                success = apirestic::unlock_repo(*computer, password).exit_code == 0;
            });
    } catch (const std::exception &e) {
        get_logger().error(QStringLiteral("Unlock could not run: ") + QString::fromUtf8(e.what()));
    }
    // Without a computer record, or after an exception, success is still false and is reported as
    // a failed unlock.
    if (!stop_requested())
        emit unlocked(success);
}

} // namespace corvane
