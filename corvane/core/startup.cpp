/*
 * Handles what surrounds the program's run: checking its arguments and home folder, judging the
 * heartbeat, and starting a successor. parse_options and home_write_problem only return their
 * findings, leaving the reporting to the caller. heartbeat and is_alive share one file, and
 * is_alive may rewrite it. For a relaunch, relaunch_plan picks the program from facts passed in,
 * without touching the system; relaunch gathers those facts, releases the instance lock and only
 * then starts the program.
 */
#include "core/startup.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cmath>

namespace corvane {

namespace {

const QString OPEN_MINIMIZED = QStringLiteral("--open-minimized");
const QString NO_RELOAD_SCRIPTS = QStringLiteral("--no-reload-scripts");

// For log lines only, giving for example ['a', 'b']. Quotes inside an item are not escaped, so the
// result must not be used as a command line.
QString quoted_list(const QStringList &items)
{
    QStringList quoted;
    for (const QString &item : items)
        quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

QString usage_text()
{
    return QStringLiteral("usage: corvane [--open-minimized] [--no-reload-scripts]");
}

ParsedOptions parse_options(const QStringList &arguments)
{
    ParsedOptions parsed;
    QStringList refused;
    // Goes on after a refused argument so that the message names them all: "--foo --open-minimized
    // bar" reports "--foo bar". The options may then be partly set, so ok has to be tested first.
    for (const QString &argument : arguments) {
        if (argument == OPEN_MINIMIZED)
            parsed.options.open_minimized = true;
        else if (argument == NO_RELOAD_SCRIPTS)
            parsed.options.reload_scripts = false;
        else
            refused << argument;
    }
    if (!refused.isEmpty()) {
        parsed.ok = false;
        parsed.message = usage_text() + QStringLiteral("\ncorvane: error: unrecognized arguments: ")
            + refused.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    return parsed;
}

QString home_write_problem()
{
    if (!QFileInfo(HOME_PATH()).isDir())
        return QStringLiteral("it is not a folder and cannot be made");
    QString error;
    // An empty return value means the folder can be written to, so a failure without a text of its
    // own needs the fallback wording or it would pass for success.
    if (!write_file_atomic(VERSION_FILE_PATH(), QByteArray(VERSION), Durability::Cached, &error))
        return error.isEmpty() ? QStringLiteral("a file cannot be written there") : error;
    return QString();
}

QString unwritable_home_line(const QString &problem)
{
    // Both values go into one arg() call, which replaces them in a single pass; with chained calls
    // a "%2" inside the folder's path would be taken for a placeholder.
    return QStringLiteral("Corvane cannot write to its folder %1 (%2); backups cannot run.\n")
        .arg(QDir::toNativeSeparators(HOME_PATH()), problem);
}

void heartbeat()
{
    const qint64 ms = now_local().toMSecsSinceEpoch();
    // The milliseconds are padded to three digits: 1710408413007 becomes "1710408413.007", where
    // an unpadded ".7" would read back as 700 ms.
    const QString text = QString::number(ms / 1000) + QLatin1Char('.')
        + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    save_generic(HEARTBEAT_PATH(), text);
}

bool is_alive()
{
    QFile file(HEARTBEAT_PATH());
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const double stored = QString::fromUtf8(file.readAll()).trimmed().toDouble(&ok);
    file.close();
    // "inf" would keep every later start away for good; it is treated as garbage.
    if (!ok || !std::isfinite(stored)) {
        heartbeat();
        return true;
    }
    // Compared in whole milliseconds: differences of large floating-point second
    // counts are not exact, and exactly two seconds must count as stale.
    const double stored_ms = std::round(stored * 1000.0);
    // Negative when the stored time lies in the future; the absolute value below treats both
    // directions alike. With a limit of two seconds, a stored 100.500 is alive at 102.499 and
    // stale at 102.500.
    const double age_ms = double(now_local().toMSecsSinceEpoch()) - stored_ms;
    return std::abs(age_ms) < 2000.0 * HEARTBEAT_SECONDS;
}

bool client_initialized()
{
    bool ok = false;
    const bool value = IniFile::parse_boolean(
        config().get_or(QStringLiteral("meta"), QStringLiteral("initialized")), &ok);
    return ok && value;
}

void init_application_properties()
{
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}

QString mac_bundle_path(const QString &executable_path)
{
    const QString folder = QFileInfo(executable_path).path();
    // For /Applications/X.app/Contents/MacOS/x the folder is .../Contents/MacOS and the result
    // /Applications/X.app. cleanPath resolves the ".." in the text alone, without looking at the
    // disk.
    return QDir::cleanPath(folder + QStringLiteral("/../.."));
}

RelaunchPlan relaunch_plan(Platform platform, const QString &executable_path,
                           const QStringList &arguments, bool bundle_exists)
{
    RelaunchPlan plan;
    plan.debug_lines << QStringLiteral("Executable:") << executable_path << QStringLiteral("Args:")
                     << quoted_list(arguments) << QStringLiteral("Restarting application...")
                     << platform_name(platform);
    switch (platform) {
    case Platform::Mac: {
        const QString bundle = mac_bundle_path(executable_path);
        plan.debug_lines << QStringLiteral("Appath:") << bundle;
        // Without a bundle the program stays empty, which tells relaunch to start nothing.
        if (bundle_exists) {
            plan.program = QStringLiteral("open");
            // With -n, open starts a new instance even while this one is still running; otherwise
            // it would only bring the running one to the front.
            plan.arguments = {QStringLiteral("-n"), bundle};
        }
        break;
    }
    case Platform::Windows:
    case Platform::Linux:
        // The program itself with an argument list, not a command line for the
        // command interpreter, which would read its metacharacters.
        plan.debug_lines << executable_path;
        plan.program = executable_path;
        plan.arguments = arguments;
        break;
    case Platform::Other:
        break;
    }
    return plan;
}

bool start_detached(const QString &program, const QStringList &arguments, qint64 *pid)
{
    // The empty working directory lets the new process inherit this one's.
    return QProcess::startDetached(program, arguments, QString(), pid);
}

bool relaunch(const QStringList &arguments, int exit_code, const RelaunchContext &context)
{
    Logger &logger = get_logger();
    const QString executable = context.executable_path.isEmpty()
        ? QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath()
        : context.executable_path;
    const Platform platform = context.platform;
    // The disk is asked only on macOS, the one platform whose plan depends on the answer.
    const bool bundle_exists
        = platform == Platform::Mac && QFileInfo::exists(mac_bundle_path(executable));
    const RelaunchPlan plan = relaunch_plan(platform, executable, arguments, bundle_exists);
    for (const QString &line : plan.debug_lines)
        logger.debug(line);
    bool started = false;
    // With an empty plan the instance lock is not released either, since no successor would take
    // it.
    if (!plan.program.isEmpty()) {
        // No wait for a heartbeat to go stale: the new instance may start as
        // soon as this one has let go of its lock.
        if (context.release_instance)
            context.release_instance();
        qint64 pid = 0;
        // When no starter was given the conditional yields a temporary; binding it to a const
        // reference keeps it alive to the end of this block.
        const ProcessStarter &start
            = context.start ? context.start : ProcessStarter(start_detached);
        started = start(plan.program, plan.arguments, &pid);
        logger.debug(started ? QStringLiteral("Started %1 %2 as process %3")
                                   .arg(plan.program, quoted_list(plan.arguments))
                                   .arg(pid)
                             : QStringLiteral("Could not start %1").arg(plan.program));
    }
    // Written whether or not anything was started. The exit code is only logged here; ending the
    // process is left to the caller.
    logger.debug(QStringLiteral("exit code:"));
    logger.debug(QString::number(exit_code));
    return started;
}

void log_home_tightening(const HomeTightening &tightened)
{
    if (tightened.empty())
        return;
    QString line = QStringLiteral("The home folder %1 was open to other users: %2 folder(s) and "
                                  "%3 file(s) made private")
                       .arg(HOME_PATH())
                       .arg(tightened.folders)
                       .arg(tightened.files);
    // Failures are appended to the same line, so the log and the printed output each get one
    // complete message.
    if (!tightened.failures.isEmpty())
        line += QStringLiteral("; still open: ") + tightened.failures.join(QStringLiteral(", "));
    get_logger().warning(line);
    print_line(line);
}

} // namespace corvane
