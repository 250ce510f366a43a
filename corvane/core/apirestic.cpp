/*
 * Runs the restic engine for one backup record: builders put together argument lists,
 * _get_restic_env turns the record's JSON into environment variables, and the operations pair the
 * two and hand them to run_command or start_command. Repository location and credentials travel in
 * the environment, so the command lines that get logged do not hold them. Tunable options are read
 * through setting(), which bridges unreadable configuration with the last value that read well.
 * That memory is shared by the process and guarded by a mutex; new_settings_pass() starts a new
 * round of error reports.
 */
#include "core/apirestic.h"

#include "core/config.h"
#include "core/crash.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/util.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

#include <mutex>

namespace corvane::apirestic {

QString RESTIC_PATH()
{
    return get_asset(QStringLiteral("bin/corvane.exe"));
}

// On Windows restores run from an executable of their own; on the other platforms the same binary
// does backup and restore.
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

// Which files to save and skip comes from two list files, so both must be written before the
// command starts. The exclusion patterns match without regard to case (--iexclude-file).
// max_upload_kibs is passed on as text, unchecked; restic reads it as KiB per second, with 0
// meaning no limit.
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
    // Only the exact text "No" keeps a Mac backup on the file systems it starts from; the
    // comparison is case-sensitive, so "no" or an empty value lets it cross into mounted volumes.
    // On other platforms the setting has no effect.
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

// restic stores a retagged snapshot under a new id, so snapshot_id should not be used again once
// this command has succeeded.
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

// Each path becomes its own --include pair: two paths add four arguments. An empty list adds none,
// and restic then restores the whole snapshot. The snapshot id goes last, as the positional
// argument.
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

// Snapshots tagged "initial" or "paths_change" are kept whatever their age, so code that sets tags
// has to use exactly these words. A rule that is null or empty is left out rather than passed with
// an empty value. With no rule at all, the two tags alone decide what stays.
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
    // The table points at the parameters instead of copying them, hence the double dereference
    // below: the first reaches the optional, the second its text. The pointers hold only for the
    // length of this call.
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

// Pruning goes without the cache whatever the use_cache setting says.
CommandLine _get_restic_prune_command()
{
    return {RESTIC_PATH(), QStringLiteral("prune"), NO_CACHE};
}

// Removes every lock, including one held by a process that is still working on the repository.
// Callers must know that nothing else is using it; _get_restic_unlock_stale_command is the milder
// form.
CommandLine _get_restic_unlock_command()
{
    return {RESTIC_PATH(), QStringLiteral("unlock"), QStringLiteral("--remove-all")};
}

// Without --remove-all restic drops only the locks it judges stale, so a lock that a live process
// keeps refreshing survives.
CommandLine _get_restic_unlock_stale_command()
{
    return {RESTIC_PATH(), QStringLiteral("unlock")};
}

// Deletes cache directories unused for longer than the given number of days. An age of "0" makes
// all of them old enough to go, which run_cache_cleanup relies on to empty the cache.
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
        // Two different defaults expose a fraction: 42 gives 42 both times and becomes "42", while
        // 1.5 gives 0 and then 1 and falls through to the 17-digit form. A real 0 gives 0 twice,
        // so it is still taken as whole.
        if (whole == value.toInteger(1))
            return QString::number(whole);
        return QString::number(value.toDouble(), 'g', 17);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

// Builds the variables for one engine run from the record. Missing fields turn into empty text
// instead of an error, so a bad record shows up only when restic fails. num_threads is optional,
// and null or empty leaves the Go runtime's own choice in force.
Environment _get_restic_env(const QJsonObject &computer, const QString &password,
                            const std::optional<QString> &num_threads, Platform platform)
{
    Q_UNUSED(password) // the repository password is the record's own
    Environment env;
    env.insert(QStringLiteral("RESTIC_PASSWORD"),
               field_text(computer.value(QLatin1String("restic_password"))));
    env.insert(QStringLiteral("RESTIC_CACHE_DIR"), CACHE_PATH());

    const QJsonArray storages = computer.value(QLatin1String("storage")).toArray();
    // Only the first storage entry counts. When "storage" is missing, is no array or is empty, the
    // type is empty too, neither branch below matches, and RESTIC_REPOSITORY stays unset.
    const QJsonObject storage = storages.isEmpty() ? QJsonObject() : storages.first().toObject();
    const QString type = field_text(storage.value(QLatin1String("type")));
    const QString upload_url = field_text(storage.value(QLatin1String("upload_url")));
    if (type == QLatin1String("backup_ceph")) {
        // The bucket path joins the account and the record: user_id 7 and id 42 end in "/7-42".
        // Changing this format would point existing records at a different repository.
        env.insert(QStringLiteral("RESTIC_REPOSITORY"),
                   QStringLiteral("s3:") + upload_url + QLatin1Char('/')
                       + field_text(computer.value(QLatin1String("user_id"))) + QLatin1Char('-')
                       + field_text(computer.value(QLatin1String("id"))));
        env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"),
                   field_text(storage.value(QLatin1String("s3_key"))));
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"),
                   field_text(storage.value(QLatin1String("s3_secret"))));
    } else if (type == QLatin1String("backup")) {
        // The REST server addresses a repository by the record's uuid, which can itself contain a
        // slash; the text is inserted without any encoding.
        env.insert(QStringLiteral("RESTIC_REPOSITORY"),
                   QStringLiteral("rest:") + upload_url + QLatin1Char('/')
                       + field_text(computer.value(QLatin1String("uuid"))) + QLatin1Char('/'));
        env.insert(QStringLiteral("RESTIC_REST_USERNAME"),
                   field_text(computer.value(QLatin1String("restic_username"))));
        // The same record field serves twice: as RESTIC_PASSWORD it unlocks the repository's
        // encryption, here it signs in to the REST server.
        env.insert(QStringLiteral("RESTIC_REST_PASSWORD"),
                   field_text(computer.value(QLatin1String("restic_password"))));
    }

    // restic is a Go program, and GOMAXPROCS caps how many threads run Go code at once.
    if (num_threads && !num_threads->isEmpty())
        env.insert(QStringLiteral("GOMAXPROCS"), *num_threads);

    if (platform == Platform::Windows) {
        // Windows components that a child process loads, sockets among them, depend on SYSTEMROOT,
        // so it is copied from the program's own environment.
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

// Built on first use, which C++ makes thread-safe, and shared by all callers until the process
// ends.
SettingMemory &setting_memory()
{
    static SettingMemory memory;
    return memory;
}

} // namespace

// Reads a value without letting a ConfigError reach the caller. A good read is remembered; a
// failed one answers with the last good value, or with the fallback if the key has never read
// well. If a key read "500" once and the file then breaks, callers go on getting "500". Only
// ConfigError is handled; other exceptions pass through.
QString setting(const QString &section, const QString &key, const QString &fallback)
{
    SettingMemory &memory = setting_memory();
    // The key is lowered but the section is not, so spellings of a key that differ only in case
    // share one entry.
    const QString id = section + QLatin1Char('/') + key.toLower();
    try {
        const QString value = config().get(section, key, fallback);
        std::lock_guard lock(memory.mutex);
        memory.last_good.insert(id, value);
        // A good read also clears the reported mark, so a key that breaks again within the same
        // pass is logged again.
        memory.reported.remove(id);
        return value;
    } catch (const ConfigError &error) {
        QString value = fallback;
        bool first = false;
        {
            // The lock covers only the lookup and the mark. Logging and crash reporting come after
            // it is released, so neither holds up other readers or can deadlock by calling
            // setting() itself.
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

// Clears the reported marks so that a key still unreadable is logged once more in the new pass.
// The last good values stay, since dropping them would send a broken key back to its fallback.
void new_settings_pass()
{
    SettingMemory &memory = setting_memory();
    std::lock_guard lock(memory.mutex);
    memory.reported.clear();
}

// For the log only: arguments are joined without quoting, so a path with spaces cannot be told
// from two arguments.
static QString command_text(const CommandLine &command)
{
    return command.join(QLatin1Char(' '));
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

// The option is looked up first so that a missing one stays null; a present but empty one is
// dropped later by _get_restic_env. Both leave GOMAXPROCS unset.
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

// Both output streams are captured so that the caller can read restic's error text when the
// repository cannot be created.
FinishedRun init_repo(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_init_command(), base_env(computer, password), captured_both());
}

// Returns while the engine is still running. Its JSON progress arrives on the stdout pipe, which
// the caller has to keep reading, as a full pipe would stall the backup; error output goes to
// log_file instead.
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

// Builds on captured_stdout and adds chunked reading, for the piped listings whose output is taken
// while the engine still writes it.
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

// The running counterpart of list_files_in_snapshot: a snapshot can hold a great many files, and
// this way the listing need not be complete before the caller starts on it.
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
    // Unlike run_backup, the output is asked for as text and line by line, which suits restic's
    // JSON messages of one per line.
    options.text = true;
    options.line_buffered = true;
    return start_command(command, base_env(computer, password), options);
}

FinishedRun run_prune(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_prune_command(), env_with_threads(computer, password),
                       captured_stdout());
}

// Keeps the last 10 snapshots, hourly ones within 7 days and daily ones within 50 years, besides
// the tagged ones. restic counts these spans back from the newest snapshot, not from today.
// Forgetting removes only snapshot records; the space they took is freed by run_prune.
FinishedRun run_forget_snapshots_policy(const QJsonObject &computer, const QString &password)
{
    const CommandLine command = _get_restic_forget_keep_within_snapshots_policy_command(
        QStringLiteral("10"), QStringLiteral("7d"), QStringLiteral("50y"), std::nullopt,
        std::nullopt, std::nullopt);
    get_logger().debug(command_text(command));
    return run_command(command, base_env(computer, password), RunOptions());
}

// Adds up the sizes in the table that "restic cache" prints and returns bytes. Throws EngineError
// when the command fails, so that a failure is not taken for an empty cache.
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
        // The first size on a line counts, and lines without one, such as the table's heading, are
        // skipped. "1.500 MiB" gives 1.5 * 1048576 = 1572864 bytes.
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

// Removes old cache directories, or all of them once the cache has grown too large next to the
// backup. The size is measured first in every case, so an EngineError from that step ends the call
// before anything is deleted, even when backup_size is null.
FinishedRun run_cache_cleanup(const QJsonObject &computer, const QString &password,
                              std::optional<qint64> backup_size)
{
    get_logger().debug(QStringLiteral("Backup size: ")
                       + (backup_size ? QString::number(*backup_size) : QStringLiteral("None")));
    const Environment env = base_env(computer, password);
    const double cache_size = _get_current_cache_size(env);

    QString max_age = general_text("cache_ttl_in_days", QStringLiteral("30"));
    get_logger().debug(QStringLiteral("cache ttl in days from config: ") + max_age);

    // A size of zero is treated like an unknown one: the allowance would be 0, any cache would
    // reach it, and the cache would be emptied each time.
    if (backup_size && *backup_size != 0) {
        const QString percent_text = general_text("cache_size_percent", QStringLiteral("15"));
        bool ok = false;
        const qint64 percent = percent_text.trimmed().toLongLong(&ok);
        if (!ok)
            throw ConfigError(QStringLiteral("cache_size_percent is not a whole number: ")
                              + percent_text);
        // Worked out in double, so a large backup times the percentage cannot overflow a 64-bit
        // integer. A backup of 1000000000 bytes at 15 percent allows 150000000; a cache of exactly
        // that size already sets the age to "0".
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

// Captures both streams, unlike unlock_repo, so the caller can see what restic reported.
FinishedRun unlock_stale_locks(const QJsonObject &computer, const QString &password)
{
    return run_command(_get_restic_unlock_stale_command(), base_env(computer, password),
                       captured_both());
}

} // namespace corvane::apirestic
