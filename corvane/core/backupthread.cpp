#include "core/backupthread.h"

#include "core/api.h"
#include "core/apirestic_output.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/engineowner.h"
#include "core/files.h"
#include "core/initializethread.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/repositoryguard.h"
#include "core/status.h"
#include "core/text.h"
#include "core/translator.h"
#include "core/util.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

namespace corvane {

namespace {

const QString MAIN_WINDOW = QStringLiteral("MainWindow");

QString tr_main(const char *text)
{
    return translate(MAIN_WINDOW, QLatin1String(text));
}

QString py_bool(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// The error's kind as its type name ("corvane::BackupError").
QString error_kind(const std::exception &e)
{
    return type_name(typeid(e));
}

QString setting(const char *section, const char *key)
{
    return apirestic::setting(QLatin1String(section), QLatin1String(key));
}

// Present while the engine work of a pass is under way: a pass that finds it
// follows one that never reached its end (a failure, or a program that was
// killed), whose engine may have left a stale lock in the repository.
QString unfinished_pass_path()
{
    return HOME_PATH() + QStringLiteral("/unfinishedpass.txt");
}

// The engine's error output of one run: what it appended to the backup log.
QByteArray appended_since(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // The message that matters closes the output.
    constexpr qint64 TAIL_BYTES = 64 * 1024;
    const qint64 from = std::max(offset, file.size() - TAIL_BYTES);
    if (from > 0 && !file.seek(from))
        return QByteArray();
    return file.read(TAIL_BYTES);
}

// What a finished engine run could not read, from the error lines it appended
// to the backup log. Read in pieces: a run over many unreadable files writes
// one line for each.
qint64 unread_items_appended(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || (offset > 0 && !file.seek(offset)))
        return 0;
    apirestic::UnreadItemCounter counter;
    for (QByteArray piece = file.read(64 * 1024); !piece.isEmpty(); piece = file.read(64 * 1024))
        counter.feed(piece);
    return counter.finish();
}

} // namespace

// ---- WorkerCompletion -------------------------------------------------------

void WorkerCompletion::mark_done()
{
    QMutexLocker lock(&m_mutex);
    m_done = true;
    m_cond.wakeAll();
}

void WorkerCompletion::wait()
{
    QMutexLocker lock(&m_mutex);
    while (!m_done)
        m_cond.wait(&m_mutex);
}

bool WorkerCompletion::is_done()
{
    QMutexLocker lock(&m_mutex);
    return m_done;
}

// ---- BackupThread -----------------------------------------------------------

BackupThread::BackupThread(bool force_run, QObject *parent)
    : QThread(parent)
    , force_run(force_run)
    , status_updated_at(now_seconds())
{
    own_engine_worker(this, [this] { stop_for_end(); });
}

BackupThread::~BackupThread()
{
    // The owner ends the worker before deleting it; this is the last safety net,
    // and an engine still running must not keep it waiting.
    request_end();
    {
        QMutexLocker lock(&m_process_mutex);
        if (m_process)
            m_process->terminate();
    }
    wait();
    disown_engine_worker(this);
}

double BackupThread::now_seconds()
{
    return double(now_local().toMSecsSinceEpoch()) / 1000.0;
}

bool BackupThread::backup_running() const
{
    QMutexLocker lock(&m_process_mutex);
    return m_process != nullptr;
}

void BackupThread::stop_backup()
{
    QString initial;
    {
        QMutexLocker lock(&m_process_mutex);
        backup_terminated = true;
        initial = initial_selected_files;
        if (m_process)
            m_process->terminate();
    }
    // Written outside the lock, which backup_running() takes too: the GUI
    // thread never waits on a file while the worker holds it, nor the other
    // way round. write_progress() sees to the order of the two writers.
    if (!initial.isEmpty())
        save_selected_files(initial);
}

bool BackupThread::stop_requested() const
{
    QMutexLocker lock(&m_process_mutex);
    return backup_terminated;
}

void BackupThread::request_end()
{
    requestInterruption();
    m_schedule.end();
}

void BackupThread::stop_for_end()
{
    m_stopped_for_end = true;
    if (backup_running())
        stop_backup();
    request_end();
    apirestic::stop_engines_of(this);
}

void BackupThread::set_predecessor(const BackupThread *previous)
{
    // A worker that is not running has no engine commands left to wait for.
    m_predecessor = previous && previous->isRunning() ? previous->completion() : nullptr;
}

void BackupThread::note_outcome(PassResult result, PassReason reason)
{
    if (!m_outcome)
        m_outcome = PassOutcome {result, reason, now_local()};
}

bool BackupThread::finish_pass_and_wait()
{
    // A pass that failed on its way says no more that it runs.
    if (m_progress.active())
        end_progress(stop_requested());
    bool retry_when_reachable = false;
    if (m_outcome) {
        record_pass_outcome(*m_outcome);
        retry_when_reachable = m_outcome->result == PassResult::Failed
            && m_outcome->reason == PassReason::ServiceUnreachable;
        m_outcome.reset();
    }
    m_schedule.pass_ended(qint64(m_sleep_seconds * 1000), retry_when_reachable);
    return m_schedule.wait() != ScheduleWait::Outcome::Ended;
}

void BackupThread::end_if_requested()
{
    if (isInterruptionRequested())
        throw Ended {};
}

void BackupThread::wait_for_predecessor()
{
    if (m_predecessor && !m_predecessor->is_done()) {
        get_logger().debug(QStringLiteral("Waiting for the previous backup worker to end."));
        m_predecessor->wait();
    }
    m_predecessor.reset();
}

void BackupThread::set_process(std::unique_ptr<apirestic::RunningProcess> process)
{
    // An earlier engine of the pass (one that failed on a lock) is let go
    // outside the lock the GUI thread takes.
    std::unique_ptr<apirestic::RunningProcess> previous;
    QMutexLocker lock(&m_process_mutex);
    previous = std::move(m_process);
    m_process = std::move(process);
    m_reading = m_process.get();
    // A stop pressed while the engine was starting still stops it.
    if (backup_terminated && m_process)
        m_process->terminate();
    lock.unlock();
}

void BackupThread::clear_process()
{
    std::unique_ptr<apirestic::RunningProcess> ending_process;
    {
        QMutexLocker lock(&m_process_mutex);
        ending_process = std::move(m_process);
        m_reading = nullptr;
    }
    if (ending_process && !ending_process->poll()) {
        // Never leave an engine behind holding the repository lock.
        ending_process->terminate();
        ending_process->wait();
    }
}

void BackupThread::run()
{
    delete_old_logs();
    try {
        while (!isInterruptionRequested()) {
            apirestic::new_settings_pass();
            try {
                load_config();
            } catch (const ConfigError &e) {
                // A file broken by hand or by another writer must not end the
                // backups: the configuration last read stays in force.
                get_logger().error(QStringLiteral("The configuration file cannot be read: ")
                                   + QString::fromUtf8(e.what()));
                crash::capture_exception(e);
            }
            if (!backup_recurring() && !force_run) {
                get_logger().info(QStringLiteral("Skipped backup (on 'Manual')."));
                note_outcome(PassResult::Skipped, PassReason::ManualSchedule);
                if (!finish_pass_and_wait())
                    break;
                continue;
            }
            try {
                backup();
            } catch (const Ended &) {
                clear_process();
                break;
            } catch (const ApiError &) {
                note_outcome(PassResult::Failed, PassReason::ServiceError);
                clear_process();
                update_status(QString(), tr_main("Idle"));
                get_logger().error(QStringLiteral("Backup api error."));
                emit backup_complete();
                emit api_error();
            } catch (const NotEnoughSpaseAtStorage &) {
                note_outcome(PassResult::Failed, PassReason::StorageFull);
                clear_process();
                // Nothing is being prepared any more; the window says so.
                update_status(QString(), tr_main("Idle"));
                get_logger().error(QStringLiteral("Not enough of space left (quota)."));
                emit space_limit();
            } catch (const api::ConnectionError &e) {
                note_outcome(PassResult::Failed, PassReason::ServiceUnreachable);
                clear_process();
                update_status(QString(), tr_main("Idle"));
                get_logger().error(QStringLiteral("Backup connection error."));
                crash::capture_exception(e);
                emit backup_complete();
            } catch (const std::exception &e) {
                // Once the engine's work has begun, what fails is the engine's.
                note_outcome(PassResult::Failed,
                             m_engine_work_begun ? PassReason::EngineError : PassReason::Other);
                clear_process();
                if (m_stopped_for_end) {
                    // What an interrupted engine left (no snapshot list, an
                    // exit code) is no failure of the pass: the program ends.
                    get_logger().info(QStringLiteral("Backup pass ended with the program: ")
                                      + QString::fromUtf8(e.what()));
                    break;
                }
                // "Preparing for backup" or "Cleaning snapshots" would stay
                // up for the hour, over a pass that has ended.
                update_status(QString(), tr_main("Idle"));
                get_logger().error(error_kind(e) + QLatin1Char(' ') + QString::fromUtf8(e.what()));
                crash::capture_exception(e);
                emit backup_complete();
            }
            force_run = false;
            if (!finish_pass_and_wait())
                break;
        }
    } catch (const std::exception &e) {
        // Whatever else escapes ends the worker rather than the program.
        get_logger().error(error_kind(e) + QLatin1Char(' ') + QString::fromUtf8(e.what()));
        crash::capture_exception(e);
    }
    m_completion->mark_done();
}

bool BackupThread::backup_recurring()
{
    return setting("general", "backup_schedule") == QLatin1String("Automatic");
}

void BackupThread::backup()
{
    const QPair<QString, QJsonObject> prepared = pre_backup();
    const QString password = prepared.first;
    const QJsonObject computer = prepared.second;
    if (api::is_true(computer.value(QStringLiteral("maintenance")))) {
        update_status(QString(), tr_main("Your backup is under maintenance - try again later"));
        note_outcome(PassResult::Skipped, PassReason::UnderMaintenance);
        return;
    }
    BackupProgress progress;
    bool stopped = false;
    {
        QMutexLocker lock(&m_process_mutex);
        stopped = backup_terminated;
    }
    end_if_requested();
    if (!stopped) {
        wait_for_predecessor();
        end_if_requested();
        // A prune or an unlock of the developer tools has the repository and
        // the engine cache to itself: the pass waits until it has ended.
        const SharedRepositoryUse repository([this] { return isInterruptionRequested(); });
        end_if_requested();
        begin_engine_work(computer, password);
        progress = execute_restic_backup_command(computer, password);
        execute_restic_snapshots_clean_command(computer, password, progress.bytes);
    }
    post_backup(progress.files, progress.bytes, progress.finished, progress.unread_items);
    if (progress.finished && !isInterruptionRequested())
        request_for_maintenance();
}

QPair<QString, QJsonObject> BackupThread::pre_backup()
{
    clear_process();
    m_engine_work_begun = false;
    m_engine_failure.reset();
    m_backup_log_path.clear();
    const QString selected_files = get_selected_files();
    {
        QMutexLocker lock(&m_process_mutex);
        backup_terminated = false;
        initial_selected_files = selected_files;
    }
    begin_progress(selected_files);
    update_client_version();
    end_if_requested();
    update_status(QString(), tr_main("Preparing for backup"));
    write_inclusion_exclusion_files(m_platform);
    get_logger().debug(QStringLiteral("Inclusion and exclusion files written."));
    end_if_requested();

    const QPair<QString, QString> credentials = get_credentials();
    const QString username = credentials.first;
    const QString password = credentials.second;
    const QString computer_id = setting("meta", "computer_id");
    api::ComputerResult fetched = api::get_computer(computer_id);
    end_if_requested();
    if (!fetched.computer && fetched.status == 404) {
        const api::CreateResult created = create_computer(username, password);
        if (created.computer) {
            wait_for_predecessor();
            create_restic_repo_or_die(*created.computer, password);
            const QString new_id = api::record_id(*created.computer);
            config().transaction([&new_id](IniFile &c) {
                c.add_section(QStringLiteral("meta"));
                c.set_text(QStringLiteral("meta"), QStringLiteral("computer_id"), new_id);
                save_config();
            });
            fetched.computer = created.computer;
        }
    }
    if (!fetched.computer) {
        get_logger().error(QStringLiteral("Api error init, computer_response_code: ")
                           + QString::number(fetched.status));
        throw ApiError();
    }
    end_if_requested();

    const std::optional<QJsonObject> usage = api::get_space_usage();
    if (!usage) {
        note_outcome(PassResult::Failed, PassReason::ServiceError);
        throw BackupError("No answer to the space-usage request");
    }
    // get_space_usage answers only when both figures are numbers.
    const double available = usage->value(QStringLiteral("available")).toDouble();
    const double used = usage->value(QStringLiteral("used")).toDouble();
    if (available - used <= 0)
        throw NotEnoughSpaseAtStorage();
    return {password, *fetched.computer};
}

void BackupThread::post_backup(std::optional<qint64> files, std::optional<qint64> bytes,
                               bool finished, qint64 unread_items)
{
    update_status(QString(), tr_main("Idle"));
    bool terminated = false;
    {
        QMutexLocker lock(&m_process_mutex);
        terminated = backup_terminated;
    }
    if (terminated) {
        note_outcome(PassResult::Stopped);
    } else if (finished) {
        note_outcome(PassResult::Succeeded);
        if (m_outcome && m_outcome->result == PassResult::Succeeded && unread_items > 0) {
            m_outcome->unread_items = unread_items;
            get_logger().warning(
                QStringLiteral("The backup left out %1 items the engine could not read; the "
                               "backup log names them: %2")
                    .arg(unread_items)
                    .arg(m_backup_log_path.isEmpty() ? LOGS_PATH() : m_backup_log_path));
        }
    } else {
        note_outcome(PassResult::Failed, m_engine_failure.value_or(PassReason::EngineError));
    }
    end_progress(terminated);
    if (files && bytes && *files != 0 && *bytes != 0 && !terminated && finished) {
        update_status(QString(), QString(), backed_up_time_text(now_local()));
        update_last_backed_up_online(*files, *bytes);
    }
    emit backup_complete();
    clear_process();
    if (m_engine_work_begun) {
        QFile::remove(unfinished_pass_path());
        m_engine_work_begun = false;
    }
    get_logger().info(QStringLiteral("Backup process finished (backup_terminated=")
                      + py_bool(terminated) + QStringLiteral(", backup_finished=")
                      + py_bool(finished) + QStringLiteral(")."));
}

void BackupThread::write_inclusion_exclusion_files(Platform platform)
{
    const QByteArray line_end
        = platform == Platform::Windows ? QByteArray("\r\n") : QByteArray("\n");
    auto write_list = [&line_end](const QString &section, const QString &path) {
        const QString value = apirestic::setting(section, QStringLiteral("paths"));
        QByteArray data;
        for (const QString &piece : value.split(QLatin1Char(',')))
            data += piece.toUtf8() + line_end;
        if (!write_file_atomic(path, data))
            throw BackupError(QString(QStringLiteral("Cannot write ") + path).toStdString());
    };
    write_list(QStringLiteral("inclusions"), INCLUSIONS_FILE_PATH());
    write_list(QStringLiteral("exclusions"), EXCLUSIONS_FILE_PATH());
}

void BackupThread::update_status(const QString &selected_files, const QString &current_status,
                                 const QString &last_backed_up)
{
    if (!selected_files.isEmpty())
        save_selected_files(selected_files);
    if (!current_status.isEmpty())
        save_current_status(current_status);
    if (!last_backed_up.isEmpty())
        save_last_backed_up(translate(MAIN_WINDOW,
                                      QStringLiteral("You are backed up as of %{last_backed_up}"),
                                      {{QStringLiteral("last_backed_up"), last_backed_up}}));
}

QPair<QString, QString> BackupThread::get_credentials()
{
    return {setting("meta", "username"), get_password_from_keyring().value_or(QString())};
}

// ---- The engine run and its progress ----------------------------------------

void BackupThread::begin_engine_work(const QJsonObject &computer, const QString &password)
{
    if (QFileInfo::exists(unfinished_pass_path())) {
        get_logger().info(QStringLiteral("The previous backup pass did not end normally."));
        remove_stale_locks(computer, password);
    }
    if (!write_file_atomic(unfinished_pass_path(), now_local().toString(Qt::ISODate).toUtf8()))
        get_logger().warning(QStringLiteral("Cannot write ") + unfinished_pass_path());
    m_engine_work_begun = true;
}

void BackupThread::remove_stale_locks(const QJsonObject &computer, const QString &password)
{
    const apirestic::FinishedRun run = apirestic::unlock_stale_locks(computer, password);
    // The engine names what it removed ("successfully removed 1 locks") and
    // says nothing when there was none.
    const QString removed = apirestic::engine_error_message(run.stdout_data);
    if (run.exit_code == 0 && removed.isEmpty())
        get_logger().info(QStringLiteral("No stale repository locks found."));
    else if (run.exit_code == 0)
        get_logger().info(QStringLiteral("Stale repository locks removed: ") + removed);
    else
        get_logger().warning(QStringLiteral("Stale repository locks could not be removed: ")
                             + apirestic::engine_error_message(run.stderr_data));
}

BackupProgress BackupThread::execute_restic_backup_command(const QJsonObject &computer,
                                                           const QString &password)
{
    QFile log(LOGS_PATH() + QStringLiteral("/backup-") + today_iso() + QStringLiteral(".txt"));
    if (!open_private_file(log, QIODevice::WriteOnly | QIODevice::Append))
        throw BackupError(
            QString(QStringLiteral("Cannot open the backup log ") + log.fileName()).toStdString());
    m_backup_log_path = log.fileName();
    EngineRun run = run_engine_backup(computer, password, log);
    if (run.failed() && apirestic::is_lock_failure(run.exit_code, run.message) && !stop_requested()
        && !isInterruptionRequested()) {
        // A lock left by an engine that was killed (a prune, a forget) would
        // cost the hour; a live lock stays and the second try fails as well.
        get_logger().warning(QStringLiteral("The repository is locked, trying once more after "
                                            "removing stale locks: ")
                             + run.message);
        remove_stale_locks(computer, password);
        run = run_engine_backup(computer, password, log);
    }
    if (run.failed() && !stop_requested()) {
        m_engine_failure = engine_failure_reason(run.exit_code, run.message);
        get_logger().error(
            QStringLiteral("Backup failed (exit code %1): %2").arg(run.exit_code).arg(run.message));
    }
    log.close();
    return run.progress;
}

BackupThread::EngineRun BackupThread::run_engine_backup(const QJsonObject &computer,
                                                        const QString &password, QFile &log)
{
    log.flush();
    const qint64 log_offset = log.size();
    set_process(apirestic::run_backup(computer, password, &log));
    apirestic::RunningProcess *process = nullptr;
    {
        QMutexLocker lock(&m_process_mutex);
        process = m_reading;
    }
    EngineRun run;
    while (const std::optional<QByteArray> raw = process->read_line())
        run.progress = handle_backup_line(*raw, run.progress);
    run.exit_code = process->wait();
    if (run.failed()) {
        run.message = apirestic::engine_error_message(appended_since(log.fileName(), log_offset));
    } else if (run.progress.finished && run.exit_code != 0) {
        // A snapshot made without what the engine could not read: its error
        // lines name each item. Its status lines count the reading errors as
        // well, and its exit code says that there was at least one.
        qint64 unread = unread_items_appended(log.fileName(), log_offset);
        if (unread == 0)
            unread = m_progress.error_count;
        if (unread == 0 && run.exit_code == apirestic::ENGINE_SOURCE_UNREAD_EXIT_CODE)
            unread = 1;
        run.progress.unread_items = unread;
    }
    return run;
}

BackupProgress BackupThread::handle_backup_line(const QByteArray &raw, BackupProgress values)
{
    const apirestic::BackupLine line = apirestic::parse_backup_line(raw);
    if (line.kind == apirestic::BackupLine::Blank)
        return values;
    if (line.kind == apirestic::BackupLine::NotJson) {
        get_logger().error(QStringLiteral("Unable to decode json line."));
        return values;
    }
    ++progress_lines;
    return handle_backup_output(line.object, values);
}

BackupProgress BackupThread::handle_backup_output(const QJsonObject &message, BackupProgress values)
{
    const apirestic::BackupMessage parsed = apirestic::backup_message(message);
    QString selected_files;
    QString status;
    values.finished = parsed.summary;
    if (parsed.files && parsed.bytes) {
        values.files = parsed.files;
        values.bytes = parsed.bytes;
        selected_files = selected_files_text(*parsed.files, *parsed.bytes);
    }
    if (parsed.current_file)
        status = apirestic::shorten_for_display(processing_text(
            apirestic::path_base_name(*parsed.current_file, m_platform == Platform::Windows)));
    const BackupPhase phase_before = m_progress.phase;
    if (apply_backup_message(m_progress, message) && m_progress.reading()) {
        m_estimator.add(double(m_progress.seconds_elapsed), m_progress.bytes_done,
                        m_progress.total_bytes);
        m_progress.seconds_left = m_estimator.seconds_left();
        m_progress.bytes_per_second = m_estimator.bytes_per_second();
    } else if (!m_progress.reading()) {
        m_progress.seconds_left.reset();
        m_progress.bytes_per_second.reset();
    }
    if (!selected_files.isEmpty()) {
        m_progress.selected_files = values.files;
        m_progress.selected_bytes = values.bytes;
        m_progress.selected_text = selected_files;
    }
    const double now = now_seconds();
    // A wall clock set back must not hold the figures back for as long.
    if (now - status_updated_at > HEARTBEAT_SECONDS || now < status_updated_at
        || values.finished) {
        write_progress(selected_files, status);
        status_updated_at = now;
    } else if (phase_before == BackupPhase::Preparing && m_progress.phase != phase_before
               && !stop_requested()) {
        // The engine's first status line shows at once (the status files
        // keep their own rhythm): the panel says from then on that the
        // backup runs.
        save_backup_progress(m_progress);
    }
    return values;
}

void BackupThread::write_progress(const QString &selected_files, const QString &status)
{
    // Lines still in the pipe after a stop must not cover up the figures that
    // stop_backup() put back. The flag is read before and after the write, not
    // held across it: its lock is the one the GUI thread takes.
    if (stop_requested())
        return;
    update_status(selected_files, status);
    save_backup_progress(m_progress);
    if (selected_files.isEmpty() || !stop_requested())
        return;
    // The stop came while this write was under way, which may have landed last.
    QString initial;
    {
        QMutexLocker lock(&m_process_mutex);
        initial = initial_selected_files;
    }
    if (!initial.isEmpty())
        save_selected_files(initial);
}

void BackupThread::begin_progress(const QString &selected_files)
{
    // The figures of the text the pass starts with, when the last record was
    // written with it: a stop puts them back with the text.
    const BackupProgressRecord previous = read_backup_progress();
    m_progress = BackupProgressRecord {};
    m_progress.phase = BackupPhase::Preparing;
    if (previous.selected_files && previous.selected_text == selected_files) {
        m_progress.selected_files = previous.selected_files;
        m_progress.selected_bytes = previous.selected_bytes;
        m_progress.selected_text = previous.selected_text;
    }
    m_pass_start_progress = m_progress;
    m_estimator.reset();
    save_backup_progress(m_progress);
}

void BackupThread::end_progress(bool stopped)
{
    if (stopped) {
        m_progress.selected_files = m_pass_start_progress.selected_files;
        m_progress.selected_bytes = m_pass_start_progress.selected_bytes;
        m_progress.selected_text = m_pass_start_progress.selected_text;
    }
    m_progress.phase = BackupPhase::Idle;
    m_progress.stopped = stopped;
    m_progress.seconds_left.reset();
    m_progress.bytes_per_second.reset();
    save_backup_progress(m_progress);
}

// ---- Snapshot housekeeping ----------------------------------------------------

void BackupThread::execute_restic_snapshots_clean_command(const QJsonObject &computer,
                                                          const QString &password,
                                                          std::optional<qint64> bytes)
{
    update_status(QString(), tr_main("Cleaning snapshots"));
    tag_snapshots(computer, password);
    apirestic::run_forget_snapshots_policy(computer, password);
    apirestic::run_cache_cleanup(computer, password, bytes);
}

void BackupThread::tag_snapshots(const QJsonObject &computer, const QString &password)
{
    // Only stale locks go: a live one belongs to an engine that is still working
    // on the repository (a prune, the service's maintenance), and removing it
    // would let the tag and the forget below run beside that engine.
    apirestic::unlock_stale_locks(computer, password);
    const apirestic::FinishedRun listing = apirestic::list_snapshots(computer, password);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(listing.stdout_data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw BackupError(
            QString(QStringLiteral("The snapshot list cannot be read: ") + error.errorString())
                .toStdString());
    const QJsonArray snapshots = document.array();
    if (snapshots.isEmpty())
        return;
    QStringList seen;
    for (const QJsonValue &value : snapshots) {
        const QJsonObject snapshot = value.toObject();
        QString tag;
        bool marked = false;
        for (const QJsonValue &path_value : snapshot.value(QStringLiteral("paths")).toArray()) {
            const QString path = path_value.toString();
            if (seen.contains(path))
                continue;
            if (seen.isEmpty())
                tag = QStringLiteral("initial");
            seen << path;
            marked = true;
            if (tag.isEmpty())
                tag = QStringLiteral("paths_change");
        }
        if (!marked)
            continue;
        const QJsonValue tags = snapshot.value(QStringLiteral("tags"));
        bool has_tag = false;
        for (const QJsonValue &t : tags.toArray())
            has_tag = has_tag || t.toString() == tag;
        if (!has_tag)
            apirestic::add_tag(computer, password, tag,
                               snapshot.value(QStringLiteral("id")).toString());
    }
}

// ---- Maintenance and the computer record --------------------------------------

void BackupThread::request_for_maintenance()
{
    get_logger().info(QStringLiteral("Maintenance requested"));
    const QString maintenance = QStringLiteral("maintenance");
    bool ok = false;
    const int interval = setting("maintenance", "interval_days").trimmed().toInt(&ok);
    if (!ok)
        throw BackupError("interval_days is not a whole number");
    const QDate last = QDate::fromString(setting("maintenance", "date").trimmed(), Qt::ISODate);
    if (!last.isValid())
        throw BackupError("The maintenance date is not an ISO date");
    const QDate today = now_local().date();
    const bool due = last.addDays(interval) <= today;
    get_logger().info(py_bool(due));
    if (!due)
        return;
    get_logger().debug(QStringLiteral("Maintenance inside IF"));
    config().transaction([&today, &maintenance](IniFile &c) {
        c.add_section(maintenance);
        c.set(maintenance, QStringLiteral("date"), today.toString(Qt::ISODate));
        save_config();
    });
    if (api::run_maintenance())
        update_status(QString(), tr_main("Your backup is under maintenance - try again later"));
    else
        update_status(QString(), tr_main("Idle"));
}

void BackupThread::update_last_backed_up_online(qint64 files, qint64 bytes)
{
    update_computer_helper(QJsonObject {
        {QStringLiteral("last_backed_up_num_files"), double(files)},
        {QStringLiteral("last_backed_up_size"), double(bytes)},
        {QStringLiteral("last_backed_up_at"),
         now_local().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
    });
    get_logger().debug(QStringLiteral("Updated online computer record."));
}

void BackupThread::update_client_version()
{
    update_computer_helper(
        QJsonObject {{QStringLiteral("client_version"), QLatin1String(VERSION)}});
}

void BackupThread::update_computer_helper(const QJsonObject &fields)
{
    const QPair<QString, QString> credentials = get_credentials();
    const QString computer_id = setting("meta", "computer_id");
    api::update_computer(credentials.first, credentials.second, computer_id, fields);
}

} // namespace corvane
