#pragma once
// The backup engine driver: command lines, the child's environment, and the
// repository operations built on them and on the runner (core/engineprocess.h).
//
// The environment is exactly the map built here; nothing of the program's own
// environment reaches the engine.

#include "core/engineprocess.h"
#include "core/util.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

class QFile;

namespace corvane::apirestic {

// An engine run whose failure the operation must report ("restic cache failed: ...").
class EngineError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

QString RESTIC_PATH();
QString RESTIC_RESTORE_PATH(Platform platform = current_platform());

// ---- Command builders -------------------------------------------------------
CommandLine _get_restic_init_command();
CommandLine _get_restic_backup_command(const QString &max_upload_kibs,
                                       const QString &backup_connected_file_systems, bool use_cache,
                                       Platform platform = current_platform());
CommandLine _get_restic_snapshots_command(bool use_cache);
CommandLine _get_restic_add_tag_command(const QString &tag, const QString &snapshot_id);
CommandLine _get_restic_ls_command(const QString &snapshot_id, bool use_cache);
CommandLine _get_restic_restore_command(const QString &snapshot_id, const QString &target,
                                        const QStringList &paths, bool use_cache,
                                        Platform platform = current_platform());
CommandLine _get_restic_forget_keep_within_snapshots_policy_command(
    const std::optional<QString> &last, const std::optional<QString> &hourly,
    const std::optional<QString> &daily, const std::optional<QString> &weekly,
    const std::optional<QString> &monthly, const std::optional<QString> &yearly);
CommandLine _get_restic_prune_command();
CommandLine _get_restic_unlock_command();
// The engine's plain unlock: only locks whose owner is gone (or that are too old
// to be alive) are removed, so a running prune or restore keeps its lock.
CommandLine _get_restic_unlock_stale_command();
CommandLine _get_restic_cache_clean_command(const QString &cache_ttl_in_days
                                            = QStringLiteral("30"));

// The child's whole environment for a computer record (see the table in the
// documentation of the engine driver). The password argument does not enter it.
Environment _get_restic_env(const QJsonObject &computer, const QString &password,
                            const std::optional<QString> &num_threads = std::nullopt,
                            Platform platform = current_platform());

// ---- Settings -----------------------------------------------------------------
// A configuration value as the engine operations and the backup worker read it
// (`fallback` when the key is missing). A value the store cannot resolve (a "%"
// that is no reference, a reference to a missing key) must not end the backups:
// the read answers the value that last read cleanly in this program, else
// `fallback`, and the error is logged and reported once a pass. The error
// quotes the stored value: never read a secret through it.
QString setting(const QString &section, const QString &key, const QString &fallback = QString());
// Begins a new pass for that once-a-pass report.
void new_settings_pass();

// ---- Operations -------------------------------------------------------------
// The general/use_cache setting as every engine run reads it: true when it is
// missing or not a boolean.
bool use_cache();
// Each reads its configuration values at call time. Engine failures are exit
// codes in the result; only a missing engine (EngineStartError) and a failing
// cache query (EngineError) throw.
FinishedRun init_repo(const QJsonObject &computer, const QString &password);
std::unique_ptr<RunningProcess> run_backup(const QJsonObject &computer, const QString &password,
                                           QFile *log_file);
FinishedRun list_snapshots(const QJsonObject &computer, const QString &password);
// The same list as a running process, for a caller that may have to stop it.
std::unique_ptr<RunningProcess> list_snapshots_piped(const QJsonObject &computer,
                                                     const QString &password);
FinishedRun add_tag(const QJsonObject &computer, const QString &password, const QString &tag,
                    const QString &snapshot_id);
FinishedRun list_files_in_snapshot(const QJsonObject &computer, const QString &password,
                                   const QString &snapshot_id);
// The same listing as a running process whose standard output is read while
// the engine writes it (a large snapshot lists hundreds of megabytes).
std::unique_ptr<RunningProcess> list_files_in_snapshot_piped(const QJsonObject &computer,
                                                             const QString &password,
                                                             const QString &snapshot_id);
std::unique_ptr<RunningProcess> run_restore(const QJsonObject &computer, const QString &password,
                                            const QString &snapshot_id, const QString &target,
                                            const QStringList &paths, QFile *log_file);
FinishedRun run_prune(const QJsonObject &computer, const QString &password);
FinishedRun run_forget_snapshots_policy(const QJsonObject &computer, const QString &password);
FinishedRun run_cache_cleanup(const QJsonObject &computer, const QString &password,
                              std::optional<qint64> backup_size);
// Removes every lock, live ones too ("--remove-all"): for the developer tools.
FinishedRun unlock_repo(const QJsonObject &computer, const QString &password);
// Removes only stale locks, left by an engine that was killed; output and
// error output captured as bytes.
FinishedRun unlock_stale_locks(const QJsonObject &computer, const QString &password);
double _get_current_cache_size(const Environment &env);

} // namespace corvane::apirestic
