#include "backupthread.h"

#include "api.h"
#include "config.h"
#include "crash.h"
#include "initializethread.h"
#include "keyring.h"
#include "logger.h"
#include "status.h"
#include "translator.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

namespace corvane {

namespace {

const QString MAIN_WINDOW = QStringLiteral("MainWindow");

QString tr_main(const char *text) { return translate(MAIN_WINDOW, QLatin1String(text)); }

QString py_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

// The error's kind as its type name ("corvane::BackupError").
QString error_kind(const std::exception &e) { return type_name(typeid(e)); }

std::optional<qint64> json_integer(const QJsonValue &value)
{
    if (value.isDouble())
        return qint64(value.toDouble());
    if (value.isString()) {
        bool ok = false;
        const qint64 v = value.toString().toLongLong(&ok);
        if (ok)
            return v;
    }
    if (value.isBool())
        return qint64(value.toBool());
    return std::nullopt;
}

QString base_name(const QString &path, Platform platform)
{
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (platform == Platform::Windows)
        cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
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
}

double BackupThread::now_seconds() { return double(now_local().toMSecsSinceEpoch()) / 1000.0; }

bool BackupThread::backup_running() const
{
    QMutexLocker lock(&m_process_mutex);
    return m_process != nullptr;
}

void BackupThread::stop_backup()
{
    QMutexLocker lock(&m_process_mutex);
    if (!initial_selected_files.isEmpty())
        save_selected_files(initial_selected_files);
    if (m_process)
        m_process->terminate();
    backup_terminated = true;
}

void BackupThread::request_end()
{
    requestInterruption();
    QMutexLocker lock(&m_sleep_mutex);
    m_end_requested = true;
    m_sleep_cond.wakeAll();
}

void BackupThread::set_predecessor(const BackupThread *previous)
{
    // A worker that is not running has no engine commands left to wait for.
    m_predecessor = previous && previous->isRunning() ? previous->completion() : nullptr;
}

bool BackupThread::sleep_interruptible(double seconds)
{
    QMutexLocker lock(&m_sleep_mutex);
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!m_end_requested) {
        if (!m_sleep_cond.wait(&m_sleep_mutex, deadline))
            break;
    }
    return !m_end_requested;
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
    QMutexLocker lock(&m_process_mutex);
    m_process = std::move(process);
    m_reading = m_process.get();
    // A stop pressed while the engine was starting still stops it.
    if (backup_terminated && m_process)
        m_process->terminate();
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
                if (!sleep_interruptible(m_sleep_seconds))
                    break;
                continue;
            }
            try {
                backup();
            } catch (const Ended &) {
                clear_process();
                break;
            } catch (const ApiError &) {
                clear_process();
                update_status(QString(), tr_main("Idle"));
                get_logger().error(QStringLiteral("Backup api error."));
                emit backup_complete();
                emit api_error();
            } catch (const NotEnoughSpaseAtStorage &) {
                clear_process();
                get_logger().error(QStringLiteral("Not enough of space left (quota)."));
                emit space_limit();
            } catch (const api::ConnectionError &e) {
                clear_process();
                update_status(QString(), tr_main("Idle"));
                get_logger().error(QStringLiteral("Backup connection error."));
                crash::capture_exception(e);
                emit backup_complete();
            } catch (const std::exception &e) {
                clear_process();
                get_logger().error(error_kind(e) + QLatin1Char(' ') + QString::fromUtf8(e.what()));
                crash::capture_exception(e);
                emit backup_complete();
            }
            force_run = false;
            if (!sleep_interruptible(m_sleep_seconds))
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
    return config().get(QStringLiteral("general"), QStringLiteral("backup_schedule"), QString())
        == QLatin1String("Automatic");
}

void BackupThread::backup()
{
    const QPair<QString, QJsonObject> prepared = pre_backup();
    const QString password = prepared.first;
    const QJsonObject computer = prepared.second;
    if (api::is_true(computer.value(QStringLiteral("maintenance")))) {
        update_status(QString(), tr_main("Your backup is under maintenance - try again later"));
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
        progress = execute_restic_backup_command(computer, password);
        execute_restic_snapshots_clean_command(computer, password, progress.bytes);
    }
    post_backup(progress.files, progress.bytes, progress.finished);
    if (progress.finished && !isInterruptionRequested())
        request_for_maintenance();
}

QPair<QString, QJsonObject> BackupThread::pre_backup()
{
    {
        QMutexLocker lock(&m_process_mutex);
        m_process.reset();
        m_reading = nullptr;
        backup_terminated = false;
        initial_selected_files = get_selected_files();
    }
    update_client_version();
    end_if_requested();
    update_status(QString(), tr_main("Preparing for backup"));
    write_inclusion_exclusion_files(m_platform);
    get_logger().debug(QStringLiteral("Inclusion and exclusion files written."));
    end_if_requested();

    const QPair<QString, QString> credentials = get_credentials();
    const QString username = credentials.first;
    const QString password = credentials.second;
    const QString computer_id = config().get(QStringLiteral("meta"), QStringLiteral("computer_id"), QString());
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
    if (!usage)
        throw BackupError("No answer to the space-usage request");
    // get_space_usage answers only when both figures are numbers.
    const double available = usage->value(QStringLiteral("available")).toDouble();
    const double used = usage->value(QStringLiteral("used")).toDouble();
    if (available - used <= 0)
        throw NotEnoughSpaseAtStorage();
    return {password, *fetched.computer};
}

void BackupThread::post_backup(std::optional<qint64> files, std::optional<qint64> bytes, bool finished)
{
    update_status(QString(), tr_main("Idle"));
    bool terminated = false;
    {
        QMutexLocker lock(&m_process_mutex);
        terminated = backup_terminated;
    }
    if (files && bytes && *files != 0 && *bytes != 0 && !terminated && finished) {
        // The time text is English whatever the user's locale.
        const QString when = QLocale(QLocale::English, QLocale::UnitedStates)
                                 .toString(now_local(), QStringLiteral("hh:mm AP 'on' MMM dd yyyy"));
        update_status(QString(), QString(), when);
        update_last_backed_up_online(*files, *bytes);
    }
    emit backup_complete();
    clear_process();
    get_logger().info(QStringLiteral("Backup process finished (backup_terminated=") + py_bool(terminated)
                      + QStringLiteral(", backup_finished=") + py_bool(finished) + QStringLiteral(")."));
}

void BackupThread::write_inclusion_exclusion_files(Platform platform)
{
    const QByteArray line_end = platform == Platform::Windows ? QByteArray("\r\n") : QByteArray("\n");
    auto write_list = [&line_end](const QString &section, const QString &path) {
        const QString value = config().get(section, QStringLiteral("paths"), QString());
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
        save_last_backed_up(translate(MAIN_WINDOW, QStringLiteral("You are backed up as of %{last_backed_up}"),
                                      {{QStringLiteral("last_backed_up"), last_backed_up}}));
}

QPair<QString, QString> BackupThread::get_credentials()
{
    const QString username = config().get(QStringLiteral("meta"), QStringLiteral("username"), QString());
    return {username, get_password_from_keyring().value_or(QString())};
}

// ---- The engine run and its progress ----------------------------------------

BackupProgress BackupThread::execute_restic_backup_command(const QJsonObject &computer,
                                                           const QString &password)
{
    QFile log(LOGS_PATH() + QStringLiteral("/backup-") + today_iso() + QStringLiteral(".txt"));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        throw BackupError(QString(QStringLiteral("Cannot open the backup log ") + log.fileName()).toStdString());
    set_process(apirestic::run_backup(computer, password, &log));
    apirestic::RunningProcess *process = nullptr;
    {
        QMutexLocker lock(&m_process_mutex);
        process = m_reading;
    }
    BackupProgress values;
    while (const std::optional<QByteArray> raw = process->read_line())
        values = handle_backup_line(*raw, values);
    process->wait();
    log.close();
    return values;
}

BackupProgress BackupThread::handle_backup_line(const QByteArray &raw, BackupProgress values)
{
    const QByteArray line = raw.trimmed();
    if (line.isEmpty())
        return values;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        get_logger().error(QStringLiteral("Unable to decode json line."));
        return values;
    }
    ++progress_lines;
    return handle_backup_output(document.object(), values);
}

BackupProgress BackupThread::handle_backup_output(const QJsonObject &message, BackupProgress values)
{
    QString selected_files;
    QString status;
    values.finished = false;
    auto take_counts = [&](const QString &files_key, const QString &bytes_key) {
        const auto files = json_integer(message.value(files_key));
        const auto bytes = json_integer(message.value(bytes_key));
        if (files && bytes) {
            values.files = files;
            values.bytes = bytes;
            selected_files = format_selected_files(*files, *bytes);
        }
    };
    if (message.contains(QStringLiteral("files_done")) && message.contains(QStringLiteral("bytes_done")))
        take_counts(QStringLiteral("files_done"), QStringLiteral("bytes_done"));
    if (message.contains(QStringLiteral("current_files"))) {
        const QJsonArray current = message.value(QStringLiteral("current_files")).toArray();
        if (!current.isEmpty())
            status = QStringLiteral("Processing ") + base_name(current.first().toString(), m_platform);
    }
    if (message.value(QStringLiteral("message_type")).toString() == QLatin1String("summary")) {
        take_counts(QStringLiteral("total_files_processed"), QStringLiteral("total_bytes_processed"));
        values.finished = true;
    }
    const double now = now_seconds();
    if (now - status_updated_at > HEARTBEAT_SECONDS || values.finished) {
        // Lines still in the pipe after a stop must not cover up the figures
        // that stop_backup put back; the lock keeps the two writes apart.
        QMutexLocker lock(&m_process_mutex);
        if (!backup_terminated)
            update_status(selected_files, status);
        status_updated_at = now;
    }
    return values;
}

// ---- Snapshot housekeeping ----------------------------------------------------

void BackupThread::execute_restic_snapshots_clean_command(const QJsonObject &computer, const QString &password,
                                                          std::optional<qint64> bytes)
{
    update_status(QString(), tr_main("Cleaning snapshots"));
    tag_snapshots(computer, password);
    apirestic::run_forget_snapshots_policy(computer, password);
    apirestic::run_cache_cleanup(computer, password, bytes);
}

void BackupThread::tag_snapshots(const QJsonObject &computer, const QString &password)
{
    apirestic::unlock_repo(computer, password);
    const apirestic::FinishedRun listing = apirestic::list_snapshots(computer, password);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(listing.stdout_data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw BackupError(QString(QStringLiteral("The snapshot list cannot be read: ") + error.errorString()).toStdString());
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
            apirestic::add_tag(computer, password, tag, snapshot.value(QStringLiteral("id")).toString());
    }
}

// ---- Maintenance and the computer record --------------------------------------

void BackupThread::request_for_maintenance()
{
    get_logger().info(QStringLiteral("Maintenance requested"));
    const QString maintenance = QStringLiteral("maintenance");
    bool ok = false;
    const int interval =
        config().get(maintenance, QStringLiteral("interval_days"), QString()).trimmed().toInt(&ok);
    if (!ok)
        throw BackupError("interval_days is not a whole number");
    const QDate last = QDate::fromString(config().get(maintenance, QStringLiteral("date"), QString()).trimmed(),
                                         Qt::ISODate);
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
        {QStringLiteral("last_backed_up_at"), now_local().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
    });
    get_logger().debug(QStringLiteral("Updated online computer record."));
}

void BackupThread::update_client_version()
{
    update_computer_helper(QJsonObject {{QStringLiteral("client_version"), QLatin1String(VERSION)}});
}

void BackupThread::update_computer_helper(const QJsonObject &fields)
{
    const QPair<QString, QString> credentials = get_credentials();
    const QString computer_id = config().get(QStringLiteral("meta"), QStringLiteral("computer_id"), QString());
    api::update_computer(credentials.first, credentials.second, computer_id, fields);
}

} // namespace corvane
