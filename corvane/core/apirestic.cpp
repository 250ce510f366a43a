#include "core/apirestic.h"

#include "core/apirestic_output.h"
#include "core/apirestic_platform.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/logger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::apirestic {

QString RESTIC_PATH()
{
    return get_asset(QStringLiteral("bin/corvane.exe"));
}

QString RESTIC_RESTORE_PATH(Platform platform)
{
    if (platform == Platform::Windows)
        return get_asset(QStringLiteral("bin/corvane_restore.exe"));
    return RESTIC_PATH();
}

// ---- Command builders -------------------------------------------------------

static const QString NO_CACHE = QStringLiteral("--no-cache");

CommandLine _get_restic_init_command()
{
    return {RESTIC_PATH(), QStringLiteral("init")};
}

CommandLine _get_restic_backup_command(const QString &max_upload_kibs,
                                       const QString &backup_connected_file_systems, bool use_cache,
                                       Platform platform)
{
    CommandLine command {RESTIC_PATH(),
                         QStringLiteral("backup"),
                         QStringLiteral("--json"),
                         QStringLiteral("--files-from"),
                         INCLUSIONS_FILE_PATH(),
                         QStringLiteral("--iexclude-file"),
                         EXCLUSIONS_FILE_PATH(),
                         QStringLiteral("--limit-upload"),
                         max_upload_kibs};
    if (!use_cache)
        command << NO_CACHE;
    if (platform == Platform::Mac && backup_connected_file_systems == QLatin1String("No"))
        command << QStringLiteral("--one-file-system");
    return command;
}

CommandLine _get_restic_snapshots_command(bool use_cache)
{
    CommandLine command {RESTIC_PATH(), QStringLiteral("snapshots"), QStringLiteral("--json")};
    if (!use_cache)
        command << NO_CACHE;
    return command;
}

CommandLine _get_restic_add_tag_command(const QString &tag, const QString &snapshot_id)
{
    return {RESTIC_PATH(), QStringLiteral("tag"), QStringLiteral("--add"), tag, snapshot_id};
}

CommandLine _get_restic_ls_command(const QString &snapshot_id, bool use_cache)
{
    CommandLine command {RESTIC_PATH(), QStringLiteral("ls"), snapshot_id,
                         QStringLiteral("--json")};
    if (!use_cache)
        command << NO_CACHE;
    return command;
}

CommandLine _get_restic_restore_command(const QString &snapshot_id, const QString &target,
                                        const QStringList &paths, bool use_cache, Platform platform)
{
    CommandLine command {RESTIC_RESTORE_PATH(platform), QStringLiteral("restore"),
                         QStringLiteral("--target"),    target,
                         QStringLiteral("--verbose"),   QStringLiteral("--json")};
    if (!use_cache)
        command << NO_CACHE;
    for (const QString &path : paths)
        command << QStringLiteral("--include") << path;
    command << snapshot_id;
    return command;
}

CommandLine _get_restic_forget_keep_within_snapshots_policy_command(
    const std::optional<QString> &last, const std::optional<QString> &hourly,
    const std::optional<QString> &daily, const std::optional<QString> &weekly,
    const std::optional<QString> &monthly, const std::optional<QString> &yearly)
{
    CommandLine command {RESTIC_PATH(),
                         QStringLiteral("forget"),
                         QStringLiteral("--keep-tag"),
                         QStringLiteral("initial"),
                         QStringLiteral("--keep-tag"),
                         QStringLiteral("paths_change")};
    const std::pair<const char *, const std::optional<QString> *> rules[] = {
        {"--keep-last", &last},
        {"--keep-within-hourly", &hourly},
        {"--keep-within-daily", &daily},
        {"--keep-within-weekly", &weekly},
        {"--keep-within-monthly", &monthly},
        {"--keep-within-yearly", &yearly},
    };
    for (const auto &[option, value] : rules) {
        if (*value && !(*value)->isEmpty())
            command << QLatin1String(option) << **value;
    }
    return command;
}

CommandLine _get_restic_prune_command()
{
    return {RESTIC_PATH(), QStringLiteral("prune"), NO_CACHE};
}

CommandLine _get_restic_unlock_command()
{
    return {RESTIC_PATH(), QStringLiteral("unlock"), QStringLiteral("--remove-all")};
}

CommandLine _get_restic_unlock_stale_command()
{
    return {RESTIC_PATH(), QStringLiteral("unlock")};
}

CommandLine _get_restic_cache_clean_command(const QString &cache_ttl_in_days)
{
    return {RESTIC_PATH(), QStringLiteral("cache"), QStringLiteral("--max-age"), cache_ttl_in_days,
            QStringLiteral("--cleanup")};
}

// ---- Environment ------------------------------------------------------------

// A record field as the text that goes into a repository location. The service
// sends ids as JSON numbers, which must read "42", never "42.0" or "4.2e+01";
// anything that is neither text nor number is empty rather than a crash.
static QString field_text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        // toInteger answers its default unless the value is a whole number.
        const qint64 whole = value.toInteger(0);
        if (whole == value.toInteger(1))
            return QString::number(whole);
        return QString::number(value.toDouble(), 'g', 17);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

Environment _get_restic_env(const QJsonObject &computer, const QString &password,
                            const std::optional<QString> &num_threads, Platform platform)
{
    Q_UNUSED(password) // the repository password is the record's own
    Environment env;
    env.insert(QStringLiteral("RESTIC_PASSWORD"),
               field_text(computer.value(QLatin1String("restic_password"))));
    env.insert(QStringLiteral("RESTIC_CACHE_DIR"), CACHE_PATH());

    const QJsonArray storages = computer.value(QLatin1String("storage")).toArray();
    const QJsonObject storage = storages.isEmpty() ? QJsonObject() : storages.first().toObject();
    const QString type = field_text(storage.value(QLatin1String("type")));
    const QString upload_url = field_text(storage.value(QLatin1String("upload_url")));
    if (type == QLatin1String("backup_ceph")) {
        env.insert(QStringLiteral("RESTIC_REPOSITORY"),
                   QStringLiteral("s3:") + upload_url + QLatin1Char('/')
                       + field_text(computer.value(QLatin1String("user_id"))) + QLatin1Char('-')
                       + field_text(computer.value(QLatin1String("id"))));
        env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"),
                   field_text(storage.value(QLatin1String("s3_key"))));
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"),
                   field_text(storage.value(QLatin1String("s3_secret"))));
    } else if (type == QLatin1String("backup")) {
        env.insert(QStringLiteral("RESTIC_REPOSITORY"),
                   QStringLiteral("rest:") + upload_url + QLatin1Char('/')
                       + field_text(computer.value(QLatin1String("uuid"))) + QLatin1Char('/'));
        env.insert(QStringLiteral("RESTIC_REST_USERNAME"),
                   field_text(computer.value(QLatin1String("restic_username"))));
        env.insert(QStringLiteral("RESTIC_REST_PASSWORD"),
                   field_text(computer.value(QLatin1String("restic_password"))));
    }

    if (num_threads && !num_threads->isEmpty())
        env.insert(QStringLiteral("GOMAXPROCS"), *num_threads);

    if (platform == Platform::Windows) {
        env.insert(QStringLiteral("SYSTEMROOT"), qEnvironmentVariable("SYSTEMROOT"));
        env.insert(QStringLiteral("TMP"), TMP_PATH());
        env.insert(QStringLiteral("TEMP"), TMP_PATH());
    } else if (platform == Platform::Mac) {
        env.insert(QStringLiteral("HOME"), qEnvironmentVariable("HOME"));
        env.insert(QStringLiteral("TMPDIR"), TMP_PATH());
    } else if (platform == Platform::Linux) {
        // The engine's temporary pack files go to the program's own folder, as on
        // the other systems, not to a /tmp that may be memory.
        env.insert(QStringLiteral("TMPDIR"), TMP_PATH());
    }
    return env;
}

// ---- Runner -----------------------------------------------------------------

static std::atomic<qint64> g_grace_ms {5000};

std::chrono::milliseconds stop_grace_period()
{
    return std::chrono::milliseconds(g_grace_ms.load());
}

void set_stop_grace_period(std::chrono::milliseconds grace)
{
    g_grace_ms.store(grace.count());
}

// How long one wait on the child may hold the handle's lock; a stop request
// from another thread waits at most this long.
static constexpr int WAIT_SLICE_MS = 50;

static QString command_text(const CommandLine &command)
{
    return command.join(QLatin1Char(' '));
}

// Sets up channels, environment and start flags, starts the child and waits
// for the start. The log file, when it has a name, is appended to by the child
// itself; otherwise *forward_stderr says the caller must copy the error output.
static void start_process(QProcess &process, const CommandLine &command, const Environment &env,
                          const RunOptions &options, bool *forward_stderr)
{
    if (command.isEmpty())
        throw EngineStartError("empty command line");

    QProcessEnvironment process_env;
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        process_env.insert(it.key(), it.value());
    process.setProcessEnvironment(process_env);

    const bool read_stdout = options.capture_output || options.stdout_pipe;
    const bool stderr_to_file = options.stderr_file != nullptr;
    const bool stderr_named = stderr_to_file && !options.stderr_file->fileName().isEmpty();
    const bool read_stderr = options.capture_output || (stderr_to_file && !stderr_named);
    *forward_stderr = stderr_to_file && !stderr_named && !options.capture_output;

    // Streams that are neither collected nor sent to the log go where the
    // program's own go.
    if (read_stdout && (read_stderr || stderr_named))
        process.setProcessChannelMode(QProcess::SeparateChannels);
    else if (read_stdout)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else if (read_stderr || stderr_named)
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    else
        process.setProcessChannelMode(QProcess::ForwardedChannels);

    if (stderr_named && !options.capture_output) {
        // Whatever the program wrote to the log before must come first.
        options.stderr_file->flush();
        process.setStandardErrorFile(options.stderr_file->fileName(), QIODevice::Append);
    }
    // The engine never reads its input; a terminal there would let it stop and
    // ask for a password instead of failing.
    process.setStandardInputFile(QProcess::nullDevice());

    detail::prepare_process(process, env);
    process.start(command.first(), command.mid(1), QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        const QString reason = process.errorString();
        throw EngineStartError(
            QString(command.first() + QStringLiteral(": ") + reason).toStdString());
    }
}

// A child killed by a signal has no exit code of its own; like Python's
// subprocess, answer the signal number negated so that it is never 0.
static int exit_code_of(const QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit)
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    return process.exitCode();
}

// Text mode reads line ends the way the engine's readers expect on every system.
static QByteArray as_text(QByteArray data, bool text)
{
    if (text)
        data.replace("\r\n", "\n");
    return data;
}

FinishedRun run_command(const CommandLine &command, const Environment &env,
                        const RunOptions &options)
{
    QProcess process;
    bool forward_stderr = false;
    start_process(process, command, env, options, &forward_stderr);
    while (!process.waitForFinished(-1)) {
        if (process.state() == QProcess::NotRunning)
            break;
    }
    FinishedRun run;
    run.exit_code = exit_code_of(process);
    if (options.capture_output || options.stdout_pipe)
        run.stdout_data = as_text(process.readAllStandardOutput(), options.text);
    if (options.capture_output)
        run.stderr_data = as_text(process.readAllStandardError(), options.text);
    if (forward_stderr) {
        options.stderr_file->write(process.readAllStandardError());
        options.stderr_file->flush();
    }
    return run;
}

namespace {

class EngineProcess final : public RunningProcess
{
public:
    EngineProcess(const CommandLine &command, const Environment &env, const RunOptions &options)
        : m_log(options.stderr_file)
    {
        start_process(m_process, command, env, options, &m_forward_stderr);
        m_pid = m_process.processId();
        m_reads_stdout = options.capture_output || options.stdout_pipe;
        m_chunks = options.chunks;
    }

    ~EngineProcess() override
    {
        if (!ended()) {
            terminate();
            wait();
        }
        std::thread watchdog;
        {
            std::lock_guard lock(m_mutex);
            watchdog = std::move(m_watchdog);
        }
        if (watchdog.joinable())
            watchdog.join();
    }

    std::optional<QByteArray> read_line() override
    {
        for (;;) {
            // Once the child has ended, all of its output has been fed.
            const bool done = ended();
            std::optional<LineSplitter::Line> line = m_lines.next_line();
            if (!line && done)
                line = m_lines.finish();
            if (line) {
                if (line->cut)
                    get_logger().warning(
                        QStringLiteral("An engine output line longer than %1 bytes was cut; the "
                                       "rest of it is skipped.")
                            .arg(MAX_ENGINE_LINE_BYTES));
                return std::move(line->text);
            }
            if (done)
                return std::nullopt;
            step(WAIT_SLICE_MS);
        }
    }

    std::optional<QByteArray> read_chunk() override
    {
        if (!m_chunks) {
            std::optional<QByteArray> line = read_line();
            if (line)
                line->append('\n');
            return line;
        }
        for (;;) {
            // Once the child has ended, all of its output has been collected.
            const bool done = ended();
            if (!m_chunk.isEmpty()) {
                QByteArray chunk;
                chunk.swap(m_chunk);
                return chunk;
            }
            if (done)
                return std::nullopt;
            step(WAIT_SLICE_MS);
        }
    }

    std::optional<int> poll() override
    {
        step(0);
        if (!ended())
            return std::nullopt;
        return m_exit_code;
    }

    int wait() override
    {
        while (!ended())
            step(WAIT_SLICE_MS);
        return m_exit_code;
    }

    void terminate() override
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_stop_requested)
            return;
        m_stop_requested = true;
        if (!detail::interrupt_process(m_pid))
            return;
        const auto grace = stop_grace_period();
        m_watchdog = std::thread([this, grace] {
            bool killed = false;
            {
                std::unique_lock wait_lock(m_mutex);
                if (!m_cv.wait_for(wait_lock, grace, [this] { return m_ended; })) {
                    detail::kill_process(m_pid);
                    killed = true;
                }
            }
            if (killed)
                get_logger().warning(
                    QStringLiteral("The engine did not stop after an interrupt; killed it"));
        });
    }

    qint64 pid() const override { return m_pid; }

private:
    bool ended()
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

    // One wait on the child. The lock is held across it because QProcess reaps
    // the child inside this call: a signal sent from another thread must never
    // reach a process id that has been given back to the system.
    void step(int timeout_ms)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        if (m_process.state() != QProcess::NotRunning) {
            if (m_reads_stdout || m_forward_stderr)
                m_process.waitForReadyRead(timeout_ms);
            else
                m_process.waitForFinished(timeout_ms);
        }
        collect();
        if (m_process.state() == QProcess::NotRunning) {
            m_exit_code = exit_code_of(m_process);
            m_ended = true;
            m_cv.notify_all();
        }
    }

    void collect()
    {
        if (m_reads_stdout && m_chunks)
            m_chunk += m_process.readAllStandardOutput();
        else if (m_reads_stdout)
            m_lines.feed(m_process.readAllStandardOutput());
        if (m_forward_stderr) {
            const QByteArray data = m_process.readAllStandardError();
            if (!data.isEmpty()) {
                m_log->write(data);
                m_log->flush();
            }
        }
    }

    QProcess m_process;
    QFile *m_log = nullptr;
    bool m_forward_stderr = false;
    bool m_reads_stdout = false;
    qint64 m_pid = 0;
    LineSplitter m_lines;
    bool m_chunks = false;
    QByteArray m_chunk; // output not yet read, when it is read in chunks

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    bool m_stop_requested = false;
    int m_exit_code = -1;
    std::thread m_watchdog;
};

} // namespace

std::unique_ptr<RunningProcess> start_command(const CommandLine &command, const Environment &env,
                                              const RunOptions &options)
{
    return std::make_unique<EngineProcess>(command, env, options);
}

// ---- Operations -------------------------------------------------------------

namespace {

// What setting() remembers across reads: the value each key last read as, and
// the keys whose read error was reported in the current pass.
struct SettingMemory
{
    std::mutex mutex;
    QHash<QString, QString> last_good;
    QSet<QString> reported;
};

SettingMemory &setting_memory()
{
    static SettingMemory memory;
    return memory;
}

} // namespace

QString setting(const QString &section, const QString &key, const QString &fallback)
{
    SettingMemory &memory = setting_memory();
    const QString id = section + QLatin1Char('/') + key.toLower();
    try {
        const QString value = config().get(section, key, fallback);
        std::lock_guard lock(memory.mutex);
        memory.last_good.insert(id, value);
        memory.reported.remove(id);
        return value;
    } catch (const ConfigError &error) {
        QString value = fallback;
        bool first = false;
        {
            std::lock_guard lock(memory.mutex);
            const auto known = memory.last_good.constFind(id);
            if (known != memory.last_good.constEnd())
                value = *known;
            first = !memory.reported.contains(id);
            memory.reported.insert(id);
        }
        if (first) {
            get_logger().error(QStringLiteral("The configuration value %1 of section %2 cannot be "
                                              "read, the last good value stays in force: %3")
                                   .arg(key, section, error.message()));
            crash::capture_exception(error);
        }
        return value;
    }
}

void new_settings_pass()
{
    SettingMemory &memory = setting_memory();
    std::lock_guard lock(memory.mutex);
    memory.reported.clear();
}

static const QString GENERAL = QStringLiteral("general");

static QString general_text(const char *key, const QString &fallback)
{
    return setting(GENERAL, QLatin1String(key), fallback);
}

// A missing or unreadable switch keeps the engine cache, as a fresh
// configuration does.
bool use_cache()
{
    const QString value = general_text("use_cache", QStringLiteral("True"));
    bool ok = false;
    const bool on = IniFile::parse_boolean(value, &ok);
    if (ok)
        return on;
    get_logger().warning(QStringLiteral("use_cache is not a boolean, keeping the cache: ") + value);
    return true;
}

static Environment base_env(const QJsonObject &computer, const QString &password)
{
    return _get_restic_env(computer, password);
}

static Environment env_with_threads(const QJsonObject &computer, const QString &password)
{
    std::optional<QString> threads;
    if (config().has_option(GENERAL, QStringLiteral("num_backup_threads")))
        threads = general_text("num_backup_threads", QString());
    return _get_restic_env(computer, password, threads);
}

static RunOptions captured_both()
{
    RunOptions options;
    options.capture_output = true;
    return options;
}

static RunOptions captured_stdout()
{
    RunOptions options;
    options.stdout_pipe = true;
    return options;
}

FinishedRun init_repo(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_init_command(), base_env(computer, password), captured_both());
}

std::unique_ptr<RunningProcess> run_backup(const QJsonObject &computer, const QString &password,
                                           QFile *log_file)
{
    const CommandLine command = _get_restic_backup_command(
        general_text("max_upload_kibs", QStringLiteral("0")),
        general_text("backup_connected_file_systems", QStringLiteral("No")), use_cache());
    get_logger().debug(QStringLiteral("Backup command: ") + command_text(command));
    RunOptions options;
    options.stdout_pipe = true;
    options.stderr_file = log_file;
    return start_command(command, env_with_threads(computer, password), options);
}

FinishedRun list_snapshots(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_snapshots_command(use_cache()), base_env(computer, password),
                       captured_stdout());
}

FinishedRun add_tag(const QJsonObject &computer, const QString &password, const QString &tag,
                    const QString &snapshot_id)
{
    return run_command(_get_restic_add_tag_command(tag, snapshot_id), base_env(computer, password),
                       captured_stdout());
}

FinishedRun list_files_in_snapshot(const QJsonObject &computer, const QString &password,
                                   const QString &snapshot_id)
{
    return run_command(_get_restic_ls_command(snapshot_id, use_cache()),
                       base_env(computer, password), captured_stdout());
}

static RunOptions chunked_stdout()
{
    RunOptions options = captured_stdout();
    options.chunks = true;
    return options;
}

std::unique_ptr<RunningProcess> list_snapshots_piped(const QJsonObject &computer,
                                                     const QString &password)
{
    return start_command(_get_restic_snapshots_command(use_cache()), base_env(computer, password),
                         chunked_stdout());
}

std::unique_ptr<RunningProcess> list_files_in_snapshot_piped(const QJsonObject &computer,
                                                             const QString &password,
                                                             const QString &snapshot_id)
{
    return start_command(_get_restic_ls_command(snapshot_id, use_cache()),
                         base_env(computer, password), chunked_stdout());
}

std::unique_ptr<RunningProcess> run_restore(const QJsonObject &computer, const QString &password,
                                            const QString &snapshot_id, const QString &target,
                                            const QStringList &paths, QFile *log_file)
{
    const CommandLine command
        = _get_restic_restore_command(snapshot_id, target, paths, use_cache());
    get_logger().debug(QStringLiteral("restore command: ") + command_text(command));
    RunOptions options;
    options.stdout_pipe = true;
    options.stderr_file = log_file;
    options.text = true;
    options.line_buffered = true;
    return start_command(command, base_env(computer, password), options);
}

FinishedRun run_prune(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_prune_command(), env_with_threads(computer, password),
                       captured_stdout());
}

FinishedRun run_forget_snapshots_policy(const QJsonObject &computer, const QString &password)
{
    const CommandLine command = _get_restic_forget_keep_within_snapshots_policy_command(
        QStringLiteral("10"), QStringLiteral("7d"), QStringLiteral("50y"), std::nullopt,
        std::nullopt, std::nullopt);
    get_logger().debug(command_text(command));
    return run_command(command, base_env(computer, password), RunOptions());
}

double _get_current_cache_size(const Environment &env)
{
    RunOptions options = captured_both();
    options.text = true;
    const FinishedRun run = run_command({RESTIC_PATH(), QStringLiteral("cache")}, env, options);
    if (run.exit_code != 0)
        throw EngineError(
            QString(QStringLiteral("restic cache failed: ") + run.stderr_text()).toStdString());

    static const QRegularExpression size_pattern(
        QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*(B|KiB|MiB|GiB)"));
    double total = 0;
    const QStringList lines = run.stdout_text().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = size_pattern.match(line);
        if (!match.hasMatch())
            continue;
        const double number = match.captured(1).toDouble();
        const QString unit = match.captured(2);
        double factor = 1;
        if (unit == QLatin1String("KiB"))
            factor = 1024;
        else if (unit == QLatin1String("MiB"))
            factor = 1048576;
        else if (unit == QLatin1String("GiB"))
            factor = 1073741824;
        total += number * factor;
    }
    return total;
}

FinishedRun run_cache_cleanup(const QJsonObject &computer, const QString &password,
                              std::optional<qint64> backup_size)
{
    get_logger().debug(QStringLiteral("Backup size: ")
                       + (backup_size ? QString::number(*backup_size) : QStringLiteral("None")));
    const Environment env = base_env(computer, password);
    const double cache_size = _get_current_cache_size(env);

    QString max_age = general_text("cache_ttl_in_days", QStringLiteral("30"));
    get_logger().debug(QStringLiteral("cache ttl in days from config: ") + max_age);

    if (backup_size && *backup_size != 0) {
        const QString percent_text = general_text("cache_size_percent", QStringLiteral("15"));
        bool ok = false;
        const qint64 percent = percent_text.trimmed().toLongLong(&ok);
        if (!ok)
            throw ConfigError(QStringLiteral("cache_size_percent is not a whole number: ")
                              + percent_text);
        const double allowed = double(*backup_size) * double(percent) / 100.0;
        if (cache_size >= allowed)
            max_age = QStringLiteral("0");
    }
    return run_command(_get_restic_cache_clean_command(max_age), env, RunOptions());
}

FinishedRun unlock_repo(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_unlock_command(), base_env(computer, password), RunOptions());
}

FinishedRun unlock_stale_locks(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_unlock_stale_command(), base_env(computer, password),
                       captured_both());
}

} // namespace corvane::apirestic
