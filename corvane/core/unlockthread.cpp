#include "core/unlockthread.h"

#include "core/apirestic.h"
#include "core/configuredcomputer.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/repositoryguard.h"

namespace corvane {

UnlockThread::UnlockThread(QObject *parent)
    : QThread(parent)
{
}

UnlockThread::~UnlockThread()
{
    wait();
}

void UnlockThread::run()
{
    bool success = false;
    try {
        const QString password = get_password_from_keyring().value_or(QString());
        if (const std::optional<QJsonObject> computer = fetch_configured_computer()) {
            // --remove-all would take a running backup's lock away as well.
            const ExclusiveRepositoryUse alone;
            success = apirestic::unlock_repo(*computer, password).exit_code == 0;
        }
    } catch (const std::exception &e) {
        get_logger().error(QStringLiteral("Unlock could not run: ") + QString::fromUtf8(e.what()));
    }
    emit unlocked(success);
}

} // namespace corvane
