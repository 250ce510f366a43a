/*
 * Delivers the file map of one snapshot, from memory if it is cached and otherwise by running the
 * engine. The computer record is needed even for a cached map, because the repository taken from
 * it is part of the cache key. A newly read map is cached before it is emitted. The run ends with
 * loaded, with failed or, once a stop is noticed, with no signal.
 */
#include "core/snapshotthread.h"

#include "core/api.h"
#include "core/apirestic.h"
#include "core/listingreader.h"
#include "core/logger.h"

namespace corvane {

SnapshotThread::SnapshotThread(const QString &username, const QString &password,
                               const QString &snapshot_id, const QString &computer_id,
                               QObject *parent)
    : EngineWorker(parent)
    , username(username)
    , password(password)
    , snapshot_id(snapshot_id)
    , computer_id(computer_id)
{
}

bool SnapshotThread::from_cache() const
{
    return m_from_cache;
}

void SnapshotThread::run()
{
    Logger &log = get_logger();
    const std::optional<QJsonObject> computer = api::fetch_computer_or_log(
        computer_id,
        QStringLiteral("Snapshot thread failed. Could not get the computer: response code = "));
    if (stop_requested())
        return;
    if (!computer) {
        emit failed();
        return;
    }

    const QString repository = apirestic::_get_restic_env(*computer, password)
                                   .value(QStringLiteral("RESTIC_REPOSITORY"));
    // A hit returns before with_repository, so it neither starts the engine nor waits for
    // repository maintenance.
    if (SharedFileMap map = cached_file_map(repository, snapshot_id)) {
        // Set before the emit, so a receiver of loaded already reads the right answer from
        // from_cache().
        m_from_cache = true;
        log.debug(QStringLiteral("Snapshot loaded."));
        emit loaded(map);
        return;
    }

    ListingResult result;
    std::optional<int> ran;
    with_repository(
        RepositoryUse::Shared,
        [&] {
            ran = run_engine(
                [&] {
                    return apirestic::list_files_in_snapshot_piped(*computer, password,
                                                                   snapshot_id);
                },
                [&](apirestic::RunningProcess &process) {
                    result = read_listing(process, [this] { return stop_requested(); });
                },
                QStringLiteral("Snapshot load failed."));
        },
        QStringLiteral("The file listing waits for the repository maintenance to end."));
    // Comes before the failure tests: a stopped listing may have no map, and must not be reported
    // as failed.
    if (stop_requested() || result.stopped)
        return;
    if (!ran) {
        emit failed();
        return;
    }
    if (!result.map) {
        log.error(QStringLiteral("Snapshot load failed."));
        log.error(result.error);
        emit failed();
        return;
    }
    // Moves the map out of the result instead of copying it; being const, it can be shared by the
    // cache and the receivers of loaded.
    auto map = std::make_shared<const FileMap>(std::move(*result.map));
    cache_file_map(repository, snapshot_id, map);
    log.debug(QStringLiteral("Snapshot loaded."));
    emit loaded(map);
}

} // namespace corvane
