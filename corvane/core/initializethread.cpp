/*
 * Sets a computer up on a worker thread and reports the outcome through signals. The run first
 * tries to restore the configuration kept for the user name; a new computer record and repository
 * are made when there is none, or when the service answers 404 for the stored id. The
 * configuration is written only after the repository exists, in one transaction. Both paths then
 * keep the password, seed the status texts and register the agents. Expected failures come back as
 * results, while other standard exceptions are turned into one by the thread's run.
 */
#include "core/initializethread.h"

#include "core/agents.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/disks.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/status.h"
#include "core/translator.h"
#include "core/util.h"

#include <QHostInfo>
#include <QMutex>

#include <exception>

namespace corvane {

namespace {

// The wait follows every failed attempt, the last one too, so a run that never succeeds waits 50 x
// 5 s = 250 s besides the engine's own time.
constexpr int REPO_ATTEMPTS = 50;

// Guards the three seams below; an empty function means the real implementation is used.
QMutex g_seam_mutex;
std::function<void()> g_retry_wait;
std::function<QStringList()> g_drives_provider;
std::function<void(Platform)> g_load_scripts;

// A seam as it is now, copied under the lock: a test may replace it meanwhile.
template<typename Function> Function current(const Function &seam)
{
    // The lock ends on return, before the caller invokes the copy, so a seam may call a setter
    // without deadlocking on this non-recursive mutex.
    QMutexLocker lock(&g_seam_mutex);
    return seam;
}

void retry_wait()
{
    if (const std::function<void()> wait = current(g_retry_wait)) {
        wait();
        return;
    }
    // A backup worker asked to end must not sit out four minutes of retries.
    QThread *thread = QThread::currentThread();
    // 50 slices of 100 ms make the 5 seconds; an interruption is noticed after one slice at the
    // latest. The caller must check the flag again, as an early end is not reported.
    for (int slice = 0; slice < 50 && !thread->isInterruptionRequested(); ++slice)
        QThread::msleep(100);
}

QStringList windows_drives()
{
    const std::function<QStringList()> provider = current(g_drives_provider);
    return provider ? provider() : get_windows_drives();
}

void register_agents(Platform platform)
{
    if (const std::function<void(Platform)> load = current(g_load_scripts))
        load(platform);
    else
        load_scripts(platform);
}

QString main_text(const char *text) { return translate(QStringLiteral("MainWindow"), QLatin1String(text)); }

} // namespace

// Passing an empty function to this or the next two setters brings the real behaviour back.
void set_repo_retry_wait(std::function<void()> wait)
{
    QMutexLocker lock(&g_seam_mutex);
    g_retry_wait = std::move(wait);
}

void set_windows_drives_provider(std::function<QStringList()> provider)
{
    QMutexLocker lock(&g_seam_mutex);
    g_drives_provider = std::move(provider);
}

void set_load_scripts(std::function<void(Platform)> load)
{
    QMutexLocker lock(&g_seam_mutex);
    g_load_scripts = std::move(load);
}

// A message of white space alone counts as empty; any other is passed on untrimmed.
InitializeResult InitializeResult::failure(const QString &message)
{
    return {false,
            message.trimmed().isEmpty() ? QStringLiteral("Initialization failed.") : message};
}

// White space around both values is dropped here, so " abc " signs in as "abc". run() reads the
// public fields without a lock, so change them only before start().
InitializeThread::InitializeThread(const QString &username, const QString &password, QObject *parent)
    : QThread(parent)
    , username(username.trimmed())
    , password(password.trimmed())
{
}

void InitializeThread::run()
{
    InitializeResult result;
    try {
        result = initialize_client(username, password);
    } catch (const std::exception &e) {
        // Whatever went wrong, the dialog waiting for this run must hear of it.
        get_logger().error(QStringLiteral("Initialization failed: ") + QString::fromUtf8(e.what()));
        crash::capture_exception(e);
        result = InitializeResult::failure(QString::fromUtf8(e.what()));
    }
    // Stored before either signal, so a slot that reads succeeded() sees the outcome of this run.
    m_succeeded = result.ok;
    if (!result.ok)
        emit error_signal(result.message);
    emit initialized();
}

QString get_computer_name() { return QHostInfo::localHostName(); }

api::CreateResult create_computer(const QString &username, const QString &password)
{
    const QString name = get_computer_name();
    api::CreateResult result =
        api::create_new_computer(username, password, name, get_platform_description());
    if (!result.computer)
        crash::capture_message(QStringLiteral("Computer is not created: ") + username + QLatin1Char('/') + name,
                               QStringLiteral("error"));
    return result;
}

// Ends nothing despite its name: a failure comes back as a result without a computer, which the
// caller must check.
api::CreateResult create_computer_or_die(const QString &username, const QString &password)
{
    return create_computer(username, password);
}

QPair<bool, QString> create_restic_repo_or_die(const QJsonObject &computer, const QString &password)
{
    get_logger().info(QStringLiteral("Inside create_restic_repo_or_die"));
    apirestic::FinishedRun run;
    QString start_error;
    for (int attempt = 0; attempt < REPO_ATTEMPTS; ++attempt) {
        try {
            run = apirestic::init_repo(computer, password);
        } catch (const apirestic::EngineStartError &e) {
            // An engine that cannot start will not start on the next attempt either.
            start_error = QString::fromUtf8(e.what());
            // Drops the output of an earlier attempt: if the third one cannot start, the second
            // one's stderr must not be reported as the cause.
            run = apirestic::FinishedRun();
            break;
        }
        if (run.exit_code == 0)
            break;
        get_logger().debug(QString::number(attempt) + QStringLiteral(" attempt is failed, going to sleep."));
        retry_wait();
        // Leaving here keeps the last failed run, so an interrupted call ends in the failure
        // report below.
        if (QThread::currentThread()->isInterruptionRequested())
            break;
    }
    const QString out = run.stdout_text();
    const QString err = start_error.isEmpty() ? run.stderr_text() : start_error;
    get_logger().debug(QStringLiteral("repo is created? : ") + QString::number(run.exit_code)
                       + QStringLiteral(" stdout: ") + out + QStringLiteral("; stderr: ") + err);
    // Both are checked because after a start error `run` is a blank object whose exit code says
    // nothing about the engine.
    if (run.exit_code == 0 && start_error.isEmpty())
        return {true, QString()};
    const QString message = QStringLiteral("Repository is not created: ")
        + computer.value(QStringLiteral("uuid")).toString() + QStringLiteral("; stdout: ") + out
        + QStringLiteral("; stderr: ") + err;
    crash::capture_message(message, QStringLiteral("error"));
    get_logger().error(message);
    return {false, message};
}

InitializeResult initialize_client(const QString &username, const QString &password,
                                   Platform platform)
{
    const QString meta = QStringLiteral("meta");
    const bool returning = restore_config_from_username(username);
    bool create = !returning;
    if (returning) {
        const QString computer_id = config().get(meta, QStringLiteral("computer_id"), QString());
        try {
            const api::ComputerResult fetched = api::get_computer(computer_id);
            // Only a 404 proves the record gone. With another status and no computer, say 500,
            // `create` stays false and the set-up goes on with the restored configuration.
            create = !fetched.computer && fetched.status == 404;
        } catch (const api::ConnectionError &) {
            // Nothing is known about the computer: creating a second one now could
            // orphan the first. The per-user copy goes back where it was, so the
            // next start signs in and tries again once the service is reachable.
            get_logger().error(QStringLiteral("Computer fetch connection error."));
            // A failed copy is only logged, so the user still hears of the connection error that
            // caused it.
            try {
                copy_config_with_username();
            } catch (const ConfigError &e) {
                get_logger().error(QStringLiteral("The configuration could not be set aside again: ") + e.message());
            }
            return InitializeResult::failure(QStringLiteral("Computer fetch connection error."));
        }
    }

    if (create) {
        const api::CreateResult created = create_computer_or_die(username, password);
        if (!created.computer)
            return InitializeResult::failure(created.message);
        const QJsonObject computer = *created.computer;
        const QPair<bool, QString> repo = create_restic_repo_or_die(computer, password);
        if (!repo.first)
            return InitializeResult::failure(repo.second);

        // Worked out before the transaction, so the drive listing does not run while the
        // configuration is locked.
        const QString inclusions
            = default_inclusions(platform, platform == Platform::Windows ? windows_drives() : QStringList());
        const QString exclusions = default_exclusions(platform);
        const QString computer_id = api::record_id(computer);
        // Holds the lock over all the sets and the save, so no other thread sees or saves a
        // half-filled configuration.
        config().transaction([&](IniFile &c) {
            // set and set_text need their section to exist; sections already there keep their
            // keys.
            for (const char *section : {"meta", "general", "inclusions", "exclusions"})
                c.add_section(QLatin1String(section));
            c.set(meta, QStringLiteral("initialized"), QStringLiteral("yes"));
            // set_text escapes "%": a name like "a%b" is stored as "a%%b", where set would throw
            // InterpolationError.
            c.set_text(meta, QStringLiteral("username"), username);
            c.set_text(meta, QStringLiteral("computer_id"), computer_id);
            c.set_text(QStringLiteral("general"), QStringLiteral("computer_name"), get_computer_name());
            c.set(QStringLiteral("general"), QStringLiteral("backup_schedule"), QStringLiteral("Automatic"));
            if (platform != Platform::Other) {
                c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"), inclusions);
                c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"), exclusions);
            }
            save_config();
        });
    }

    // Not fatal: the set-up still succeeds without the stored password.
    if (!save_password_in_keyring(password))
        get_logger().error(QStringLiteral("The password could not be kept in the credential store."));

    // The choice follows `returning`, not `create`, so a known user whose record was gone is not
    // told of a first backup.
    save_last_backed_up(returning ? main_text("Creating your backup. This window can be safely closed.")
                                  : main_text("Creating your first backup. This window can be safely closed."));
    save_selected_files(main_text("0 files / 0 B"));
    save_current_status(main_text("Idle"));

    // Comes last, so the configuration, password and status texts are dealt with before any agent
    // is registered; a failed set-up returns earlier and registers none.
    register_agents(platform);
    return InitializeResult::success();
}

} // namespace corvane
