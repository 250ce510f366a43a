#pragma once
// The worker that keeps the computer backed up: once an hour (or at once when
// forced) it prepares a pass with the service, runs the engine's backup, turns
// the engine's progress into the status files, tags and thins the snapshots,
// records the result and now and then asks the service for maintenance.
//
// The main window talks to it through backup_running() and stop_backup() (GUI
// thread) and hears from it through three signals. Replacing it for "Backup Now"
// is cooperative: request_end() on the old worker, set_predecessor() on the new.

#include "core/apirestic.h"
#include "core/backupprogress.h"
#include "core/passoutcome.h"
#include "core/schedule.h"
#include "core/util.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

// The service could not supply this computer's record.
class ApiError : public std::exception
{
public:
    const char *what() const noexcept override { return "ApiError"; }
};
// The account's storage is full.
class NotEnoughSpaseAtStorage : public std::exception
{
public:
    const char *what() const noexcept override { return "NotEnoughSpaseAtStorage"; }
};
// Any other reason a pass cannot go on (no space-usage answer, unreadable snapshot
// list, a maintenance date that is no date, ...).
class BackupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the engine run reported: counts stay empty until first seen.
struct BackupProgress
{
    std::optional<qint64> files;
    std::optional<qint64> bytes;
    bool finished = false;
    // Of a finished run: the files and folders the engine could not read, so
    // the snapshot holds everything else.
    qint64 unread_items = 0;
};

// Signalled once when a worker's thread body has returned; a successor waits
// on it without touching the (possibly deleted) worker object.
class WorkerCompletion
{
public:
    void mark_done();
    void wait();
    bool is_done();

private:
    QMutex m_mutex;
    QWaitCondition m_cond;
    bool m_done = false;
};

class BackupThread : public QThread
{
    Q_OBJECT
public:
    explicit BackupThread(bool force_run = false, QObject *parent = nullptr);
    ~BackupThread() override;

    bool force_run = false;
    bool backup_terminated = false;
    QString initial_selected_files;
    double status_updated_at = 0;
    // Engine output lines handled in the current pass (for the benchmarks).
    qint64 progress_lines = 0;

    // ---- Called from the GUI thread -----------------------------------------
    // True while an engine process of this worker runs or its pass is ending it.
    bool backup_running() const;
    // Puts back the selected-files text of the start of the pass and stops the engine.
    void stop_backup();
    // Ends the worker cooperatively: a sleeping worker wakes and ends, a
    // preparing one finishes its step and starts no engine, a running one
    // finishes its engine's post-run commands and ends.
    void request_end();
    // The worker this one replaces: its engine commands wait until that
    // worker's thread has ended.
    void set_predecessor(const BackupThread *previous);
    // The program's end (through the owner of engine runs, core/engineowner.h):
    // as request_end(), and every engine of the worker is interrupted, the
    // running one and the post-run commands still to come, so the worker ends
    // within the engine driver's grace period. From any thread.
    void stop_for_end();
    std::shared_ptr<WorkerCompletion> completion() const { return m_completion; }

    // ---- The pass -------------------------------------------------------------
    bool backup_recurring();
    void backup();
    QPair<QString, QJsonObject> pre_backup();
    void post_backup(std::optional<qint64> files, std::optional<qint64> bytes, bool finished,
                     qint64 unread_items = 0);
    void write_inclusion_exclusion_files(Platform platform = current_platform());
    // Virtual so that a test can hold the worker inside a status write.
    virtual void update_status(const QString &selected_files = QString(),
                               const QString &current_status = QString(),
                               const QString &last_backed_up = QString());
    QPair<QString, QString> get_credentials();

    // The engine's backup; a run that fails on a repository lock is tried once
    // more after stale locks are removed.
    BackupProgress execute_restic_backup_command(const QJsonObject &computer,
                                                 const QString &password);
    // One line of the engine's output: parsed, then handled as a message.
    BackupProgress handle_backup_line(const QByteArray &line, BackupProgress values);
    BackupProgress handle_backup_output(const QJsonObject &message, BackupProgress values);
    // The progress record (core/backupprogress.h) at the start of a pass
    // (pre_backup, with the selected-files text it starts with) and at its
    // end (post_backup); a stopped pass keeps the figures it started with.
    void begin_progress(const QString &selected_files);
    void end_progress(bool stopped);
    void execute_restic_snapshots_clean_command(const QJsonObject &computer,
                                                const QString &password,
                                                std::optional<qint64> bytes);
    void tag_snapshots(const QJsonObject &computer, const QString &password);
    void request_for_maintenance();
    void update_last_backed_up_online(qint64 files, qint64 bytes);
    void update_client_version();
    void update_computer_helper(const QJsonObject &fields);

    // ---- Seams for tests and benchmarks ------------------------------------------
    // The pause after every pass (the program sleeps SLEEP_SECONDS), measured
    // on the elapsed clock (core/elapsedclock.h).
    void set_sleep_seconds(double seconds) { m_sleep_seconds = seconds; }
    // The platform whose line ends and paths the worker uses.
    void set_platform(Platform platform) { m_platform = platform; }

signals:
    void api_error();
    void space_limit();
    void backup_complete();

protected:
    void run() override;

private:
    struct Ended
    {
    };
    // One engine backup run: its progress, exit code and, when it failed
    // (non-zero exit without a summary), the engine's message.
    struct EngineRun
    {
        BackupProgress progress;
        int exit_code = 0;
        QString message;
        bool failed() const { return exit_code != 0 && !progress.finished; }
    };
    EngineRun run_engine_backup(const QJsonObject &computer, const QString &password, QFile &log);
    // Before the first engine command of a pass: stale locks go when the
    // previous pass did not reach its end, and this pass is marked unfinished.
    void begin_engine_work(const QJsonObject &computer, const QString &password);
    void remove_stale_locks(const QJsonObject &computer, const QString &password);
    void write_progress(const QString &selected_files, const QString &status);
    bool stop_requested() const;
    // How the pass ended, for the outcome file; the first word of a pass counts.
    void note_outcome(PassResult result, PassReason reason = PassReason::None);
    // Records the pass's outcome and waits until the next one is due (or, after
    // an unreachable service, the network is back); false when woken to end.
    bool finish_pass_and_wait();
    void end_if_requested();
    void wait_for_predecessor();
    void set_process(std::unique_ptr<apirestic::RunningProcess> process);
    void clear_process();
    static double now_seconds();

    mutable QMutex m_process_mutex;
    std::unique_ptr<apirestic::RunningProcess> m_process;
    apirestic::RunningProcess *m_reading = nullptr;

    ScheduleWait m_schedule;
    BackupProgressRecord m_progress;
    BackupProgressRecord m_pass_start_progress;
    ProgressEstimator m_estimator;
    std::optional<PassOutcome> m_outcome;
    // Why the engine's backup failed, when it did.
    std::optional<PassReason> m_engine_failure;
    // The backup log of the pass's engine run, which names what it could not read.
    QString m_backup_log_path;

    std::shared_ptr<WorkerCompletion> m_completion = std::make_shared<WorkerCompletion>();
    std::shared_ptr<WorkerCompletion> m_predecessor;

    std::atomic<bool> m_stopped_for_end {false};
    bool m_engine_work_begun = false;
    double m_sleep_seconds = SLEEP_SECONDS;
    Platform m_platform = current_platform();
};

} // namespace corvane
