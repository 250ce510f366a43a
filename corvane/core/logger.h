#pragma once
// The program's one logger, "corvane": daily files "general-YYYY-MM-DD.txt" in
// the log folder, one line per message with time, level name and text.
//
// Nothing secret goes through it: service answers are logged only after
// redact_secrets().

#include <QFile>
#include <QMutex>
#include <QString>

namespace corvane {

enum class LogLevel { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING"/"WARN", "ERROR", "CRITICAL"/"FATAL", "NOTSET" in any
// case; anything else is Error.
LogLevel log_level_from_name(const QString &name);
QString log_level_name(LogLevel level);

class Logger
{
public:
    void debug(const QString &message) { log(LogLevel::Debug, message); }
    void info(const QString &message) { log(LogLevel::Info, message); }
    void warning(const QString &message) { log(LogLevel::Warning, message); }
    void error(const QString &message) { log(LogLevel::Error, message); }
    void critical(const QString &message) { log(LogLevel::Critical, message); }
    void log(LogLevel level, const QString &message);

    bool is_enabled_for(LogLevel level) const;
    LogLevel level() const;
    void set_level(LogLevel level);
    // The file the attached writer appends to (empty before the first get_logger).
    QString file_path() const;

private:
    friend Logger &get_logger();
    void attach(const QString &path);

    mutable QMutex m_mutex;
    LogLevel m_level = LogLevel::Error;
    QFile m_file;
};

// Re-evaluates the day's file (so the first call after midnight moves to the
// new file) and returns the shared logger. Any thread may call it.
Logger &get_logger();
// Sets the level from `debug_level` of section maintenance of the configuration
// as it is now; start-up calls it once after loading the configuration.
void init_log_level();

// Deletes log files older than ten days ("*-*.txt" dated by their name).
void delete_old_logs();

// Masks the values of password, restic_password, s3_key, s3_secret and
// access_token wherever they appear in a JSON-like text.
QString redact_secrets(const QString &text);

} // namespace corvane
