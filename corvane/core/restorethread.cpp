/*
 * Runs one restore on a worker thread. It fetches the computer, turns the chosen paths into
 * include patterns, then runs the engine under a shared hold on the repository and passes its
 * output lines on as progress signals. Unless a stop was requested, the run ends with exactly one
 * of restored() or failed(); a stopped one only writes to the log.
 */
#include "core/restorethread.h"

#include "core/api.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

#include <memory>

namespace corvane {

QString restore_include_pattern(const QString &path)
{
    QString pattern;
    // Leaves a little room for escapes; the string still grows if a path needs more.
    pattern.reserve(path.size() + 8);
    // Each special character becomes a class of its own: "/a[1]*.txt" turns into "/a[[]1][*].txt".
    // The "]" needs no escape, as without an open class it stands for itself.
    for (const QChar c : path) {
        switch (c.unicode()) {
        case '*':
            pattern += QLatin1String("[*]");
            break;
        case '?':
            pattern += QLatin1String("[?]");
            break;
        case '[':
            pattern += QLatin1String("[[]");
            break;
        case '\\':
            // After C++ unescaping the pattern holds two backslashes in the brackets: the first
            // escapes the second, so the class matches one backslash.
            pattern += QLatin1String("[\\\\]");
            break;
        case QChar::ReplacementCharacter:
            pattern += QLatin1Char('?');
            break;
        default:
            pattern += c;
        }
    }
    return pattern;
}

RestoreThread::RestoreThread(const QString &username, const QString &password,
                             const QString &computer_id, const QString &snapshot_id,
                             const QString &target, const QStringList &paths, QObject *parent)
    : EngineWorker(parent)
    , username(username)
    , password(password)
    , computer_id(computer_id)
    , snapshot_id(snapshot_id)
    , target(target)
    , paths(paths)
{
    // Signals that cross threads are queued, and Qt can only copy an argument into the queue when
    // its type is registered.
    qRegisterMetaType<apirestic::RestoreStatus>();
}

std::optional<QString> RestoreThread::progress_of(const QByteArray &line)
{
    // Blank lines, text that is not a JSON object and other message types carry no progress and
    // give an empty answer, so stray output does not end the restore.
    const QByteArray text = line.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject message = document.object();
    const QString type = message.value(QLatin1String("message_type")).toString();
    if (type == QLatin1String("status")) {
        const QJsonValue done = message.value(QLatin1String("percent_done"));
        if (!done.isDouble())
            return std::nullopt;
        // The engine reports a fraction: 0.4567 becomes "45.67". QString::number() always writes a
        // decimal point, whatever the language.
        return QString::number(done.toDouble() * 100, 'f', 2);
    }
    if (type == QLatin1String("summary"))
        return QStringLiteral("100.00");
    return std::nullopt;
}

void RestoreThread::run()
{
    Logger &log = get_logger();
    const std::optional<QJsonObject> computer = api::fetch_computer_or_log(
        computer_id,
        QStringLiteral("Restore failed. Could not get the computer: response code = "));
    // Tested before the missing computer, so that a stop during the fetch is not reported as a
    // failure.
    if (stop_requested()) {
        log.info(QStringLiteral("Restore stopped before it started."));
        return;
    }
    if (!computer) {
        emit failed();
        return;
    }

    // The engine's error output goes to the day's restore log; a log that
    // cannot be opened costs the messages, not the restore.
    QFile restore_log(LOGS_PATH() + QStringLiteral("/restore-") + today_iso()
                      + QStringLiteral(".txt"));
    QFile *log_file = &restore_log;
    // Appending lets several restores on one day share the file.
    if (!open_private_file(restore_log,
                           QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        log.warning(QStringLiteral("The restore log could not be opened: ")
                    + restore_log.errorString());
        log_file = nullptr;
    }

    QStringList patterns;
    patterns.reserve(paths.size());
    for (const QString &path : paths)
        patterns << restore_include_pattern(path);

    // Stays empty when the repository was never obtained as well as when the engine gave no exit
    // code.
    std::optional<int> ran;
    const bool held = with_repository(
        RepositoryUse::Shared,
        [&] {
            ran = run_engine(
                [&] {
                    return apirestic::run_restore(*computer, password, snapshot_id, target,
                                                  patterns, log_file);
                },
                [&](apirestic::RunningProcess &process) {
                    // Reads until the engine has no more lines. Both parsers see each line, so one
                    // status line can lead to both signals.
                    while (const std::optional<QByteArray> line = process.read_line()) {
                        if (const std::optional<QString> progress = progress_of(*line))
                            emit restore_progress_update(*progress);
                        if (const auto status = apirestic::restore_status_from_line(*line))
                            emit restore_status(*status);
                    }
                },
                QStringLiteral("Restore failed:"));
        },
        QStringLiteral("The restore waits for the repository maintenance to end."));
    restore_log.close();

    // Comes before the result is judged: an interrupted engine may end with an error code, which
    // must not turn into failed().
    if (stop_requested()) {
        // Not held means that the stop came while still waiting for the repository, so nothing was
        // restored.
        if (!held)
            log.info(QStringLiteral("Restore stopped before it started."));
        else if (ran)
            log.info(
                QStringLiteral("Restore stopped before it finished (exit code %1).").arg(*ran));
        else
            log.info(QStringLiteral("Restore stopped before it finished."));
        return;
    }
    // No exit code and no stop means that the restore could not be carried out, which counts as a
    // failure.
    if (!ran) {
        emit failed();
        return;
    }
    const int exit_code = *ran;
    if (exit_code == 0) {
        log.debug(QStringLiteral("Restore successful."));
        // Reports the target folder, so that the receiver need not remember it.
        emit restored(target);
        return;
    }
    log.error(QStringLiteral("Restore failed:"));
    log.error(QString::number(exit_code));
    emit failed();
}

} // namespace corvane
