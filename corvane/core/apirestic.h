#pragma once
// The backup engine driver: command lines, the child's environment, the
// process runner, and the repository operations built on them.
//
// A command line is a list whose first element is the executable; it is
// handed to the system without a shell. The environment is exactly the map
// built here; nothing of the program's own environment reaches the engine.

#include "core/util.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QFile;

namespace corvane::apirestic {

using CommandLine = QStringList;
using Environment = QMap<QString, QString>;

// The engine could not be started (missing or not executable). Carries the
// system's error text.
class EngineStartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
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

// ---- Runner -----------------------------------------------------------------
struct RunOptions
{
    bool capture_output = false; // collect stdout and stderr
    bool stdout_pipe = false; // collect / pipe stdout only
    QFile *stderr_file = nullptr; // append stderr to this open file
    bool text = false; // decode as UTF-8 text rather than bytes
    bool line_buffered = false; // read the pipe line by line
    bool chunks = false; // a running process's stdout is read with read_chunk, as it came
};

struct FinishedRun
{
    int exit_code = -1;
    QByteArray stdout_data; // empty unless captured
    QByteArray stderr_data; // empty unless captured
    QString stdout_text() const { return QString::fromUtf8(stdout_data); }
    QString stderr_text() const { return QString::fromUtf8(stderr_data); }
};

// A running engine owned by whoever received it. Its reading methods, and its
// destruction, belong to the thread that started it; terminate() may be called
// from any thread. Destroying a handle whose engine still runs stops it first.
class RunningProcess
{
public:
    virtual ~RunningProcess() = default;
    // The next line of standard output without its line end, blocking until it
    // is complete; nothing once the output has ended. A last line without a
    // line end is still returned. A line longer than MAX_ENGINE_LINE_BYTES comes
    // cut to that length as soon as that much of it is there; the rest of it is
    // skipped, with one warning in the log.
    virtual std::optional<QByteArray> read_line() = 0;
    // Whatever standard output has arrived and not been read yet, as it came
    // (lines cut anywhere), blocking until there is some; nothing once the
    // output has ended and all of it was read. For outputs too large to be
    // taken line by line, from a process started with RunOptions::chunks; on
    // another it answers the next line with its line end.
    virtual std::optional<QByteArray> read_chunk() = 0;
    // The exit code once the process has ended, nothing while it runs.
    virtual std::optional<int> poll() = 0;
    // Waits for the end and answers the exit code.
    virtual int wait() = 0;
    // Asks the engine to stop so that it releases its repository lock: SIGINT,
    // then a kill after a grace period (Unix); a kill on Windows.
    virtual void terminate() = 0;
    virtual qint64 pid() const = 0;
};

// How long terminate() lets the engine clean up after SIGINT before it is
// killed. Process-wide; tests shorten it.
std::chrono::milliseconds stop_grace_period();
void set_stop_grace_period(std::chrono::milliseconds grace);

// subprocess_type "run": waits and answers a finished run. "pipe": answers a
// running process at once. Throws EngineStartError when the child cannot start.
FinishedRun run_command(const CommandLine &command, const Environment &env,
                        const RunOptions &options);
std::unique_ptr<RunningProcess> start_command(const CommandLine &command, const Environment &env,
                                              const RunOptions &options);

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
