#include "core/config_start.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace corvane {

namespace {

// Lines of a damaged file that start-up logs one by one; the rest are counted.
constexpr int MAX_LOGGED_PROBLEMS = 20;

QString aside_path()
{
    const QString base = CONFIG_PATH() + QStringLiteral(".broken-")
        + now_local().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString path = base;
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = base + QLatin1Char('-') + QString::number(n);
    return path;
}

// What start-up found in config.ini before the liveness test (NotRead: it did
// not look, so the second half has nothing to settle).
enum class StartFinding { NotRead, Missing, Loaded, Damaged, Unreadable, NotAFile };

struct StartState
{
    StartFinding finding = StartFinding::NotRead;
    // What a damaged file lost, or why the file cannot be used.
    QStringList problems;
};

StartState &start_state()
{
    static StartState state;
    return state;
}

// Start-up's problems go to the log and to standard error (nothing else shows
// them before the windows exist).
void tell(LogLevel level, const QString &line)
{
    get_logger().log(level, line);
    std::fprintf(stderr, "corvane: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

void save_at_start(const QString &what)
{
    try {
        save_config();
    } catch (const ConfigError &e) {
        // The program goes on with what it holds in memory; the next save tries again.
        tell(LogLevel::Error,
             QStringLiteral("%1 could not be written (%2); the settings are kept in "
                            "memory until a later save succeeds")
                 .arg(what, e.message()));
    }
}

} // namespace

void load_config_at_start()
{
    StartState state;
    const QString path = CONFIG_PATH();
    const QFileInfo info(path);
    IniFile loaded = fresh_config();
    if (!info.exists() && !info.isSymLink()) {
        state.finding = StartFinding::Missing;
    } else if (!info.exists()) {
        state.finding = StartFinding::Unreadable;
        state.problems << QStringLiteral("it is a link to nothing");
    } else if (!info.isFile()) {
        state.finding = StartFinding::NotAFile;
        state.problems << (info.isDir() ? QStringLiteral("it is a folder")
                                        : QStringLiteral("it is not a file"));
    } else {
        try {
            IniFile read;
            QStringList problems;
            read.read_file(path, &problems);
            if (read.sections().isEmpty() && problems.isEmpty())
                problems << (info.size() == 0 ? QStringLiteral("the file is empty")
                                              : QStringLiteral("the file holds no section"));
            if (!read.sections().isEmpty())
                loaded = read;
            state.finding = problems.isEmpty() ? StartFinding::Loaded : StartFinding::Damaged;
            state.problems = problems;
        } catch (const ConfigError &e) {
            state.finding = StartFinding::Unreadable;
            state.problems << e.message();
        }
    }
    config() = loaded;
    start_state() = state;
}

ConfigStartResult settle_config_at_start()
{
    // Only the instance that runs now gets here: a temporary file can no longer
    // belong to a save in progress.
    remove_leftover_temporary_files();
    const StartState state = std::exchange(start_state(), StartState());
    ConfigStartResult result;
    switch (state.finding) {
    case StartFinding::NotRead:
        break;
    case StartFinding::Missing:
        save_at_start(QStringLiteral("The new config.ini"));
        break;
    case StartFinding::Loaded:
        try {
            add_new_variables();
        } catch (const ConfigError &e) {
            tell(LogLevel::Error,
                 QStringLiteral("config.ini could not be upgraded (%1); the program goes "
                                "on with the values in memory")
                     .arg(e.message()));
        }
        break;
    case StartFinding::Damaged: {
        const QString aside = aside_path();
        QFile broken(CONFIG_PATH());
        if (!broken.copy(aside)) {
            // Without a copy aside the damaged file is left as it is for now.
            tell(LogLevel::Error,
                 QStringLiteral("config.ini is damaged and could not be kept aside (%1); "
                                "the program goes on with what it could read")
                     .arg(broken.errorString()));
            config().transaction([](IniFile &c) { upgrade_config(c, current_platform()); });
        } else {
            tell(LogLevel::Error,
                 QStringLiteral("config.ini is damaged; kept as %1, the program goes on "
                                "with what it could read")
                     .arg(aside));
            config().transaction([](IniFile &c) { upgrade_config(c, current_platform()); });
            save_at_start(QStringLiteral("The repaired config.ini"));
        }
        const qsizetype shown = std::min<qsizetype>(state.problems.size(), MAX_LOGGED_PROBLEMS);
        for (qsizetype i = 0; i < shown; ++i)
            tell(LogLevel::Error, QStringLiteral("config.ini: ") + state.problems.at(i));
        if (state.problems.size() > shown)
            tell(LogLevel::Error,
                 QStringLiteral("config.ini: %1 more problems").arg(state.problems.size() - shown));
        break;
    }
    case StartFinding::Unreadable: {
        const QString aside = aside_path();
        QFile unreadable(CONFIG_PATH());
        if (!unreadable.rename(aside)) {
            // Saving over it would lose it: better to stop and say so.
            result.ok = false;
            result.exit_code = CONFIG_UNUSABLE_EXIT_CODE;
            result.message
                = QStringLiteral("config.ini cannot be read (%1) nor kept aside (%2); "
                                 "Corvane cannot start")
                      .arg(state.problems.join(QStringLiteral("; ")), unreadable.errorString());
            tell(LogLevel::Critical, result.message);
            break;
        }
        tell(LogLevel::Error,
             QStringLiteral("config.ini cannot be read (%1); kept as %2, starting with a "
                            "fresh one")
                 .arg(state.problems.join(QStringLiteral("; ")), aside));
        save_at_start(QStringLiteral("The new config.ini"));
        break;
    }
    case StartFinding::NotAFile:
        // A folder is the user's; nothing is moved, and nothing could be saved.
        result.ok = false;
        result.exit_code = CONFIG_UNUSABLE_EXIT_CODE;
        result.message
            = QStringLiteral("%1 cannot be used: %2. Move it away and start Corvane again.")
                  .arg(CONFIG_PATH(), state.problems.join(QStringLiteral("; ")));
        tell(LogLevel::Critical, result.message);
        break;
    }
    return result;
}

ConfigStartResult init_config()
{
    load_config_at_start();
    return settle_config_at_start();
}

} // namespace corvane
