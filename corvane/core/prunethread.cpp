#include "core/prunethread.h"

#include "core/apirestic.h"
#include "core/configuredcomputer.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/repositoryguard.h"

#include <QDir>

namespace corvane {

PruneThread::PruneThread(QObject *parent)
    : EngineWorker(parent)
{
}

void PruneThread::run()
{
    bool success = false;
    try {
        const QString password = get_password_from_keyring().value_or(QString());
        const std::optional<QJsonObject> computer = fetch_configured_computer();
        if (computer && !stop_requested())
            with_repository(RepositoryUse::Exclusive, [&] {
                try {
                    success = apirestic::run_prune(*computer, password).exit_code == 0;
                } catch (const std::exception &e) {
                    get_logger().error(QStringLiteral("Prune could not run: ")
                                       + QString::fromUtf8(e.what()));
                }
                // Whatever the prune got done, the cache may describe packs that
                // are gone now; the engine builds it again on its next use.
                // Whatever cannot be removed stays, and the prune's own result
                // decides. Nothing else uses the cache meanwhile: the
                // repository is still held.
                QDir(CACHE_PATH()).removeRecursively();
            });
    } catch (const std::exception &e) {
        get_logger().error(QStringLiteral("Prune could not run: ") + QString::fromUtf8(e.what()));
    }
    if (!stop_requested())
        emit pruned(success);
}

} // namespace corvane
