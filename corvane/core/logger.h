#pragma once
// The program's one logger, "corvane": daily files "general-YYYY-MM-DD.txt" in
// the log folder, one line per message with time, level name and text.
//
// Nothing secret goes through it: service answers are logged only through
// describe_body(), and crash reports mask their text with redact_secrets().

#include <QByteArray>
#include <QFile>
#include <QJsonValue>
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

// What a log line or a crash report may show of a service body. It is read
// as JSON, never matched as text: an escape in a key, nesting or duplicate
// keys cannot hide a secret from it.
inline constexpr int LOGGED_BODY_CHARS = 512; // longer bodies are cut
inline constexpr qsizetype MAX_MASKED_BODY_BYTES = 1024 * 1024; // larger: length only
inline constexpr int MAX_MASKED_DEPTH = 64; // nested deeper: length only

// Whether a JSON key names a secret, taken by its decoded name in any letter
// case, in words split at "_", "-", "." and case changes: a key with a word
// "password", "token", "secret", "auth...", "key", "credential", "cookie"
// (and a few more) or one that merely contains "password", "passwd",
// "passphrase", "secret", "token", "credential" or "apikey". It errs on
// the side of masking: "token_name" is masked too.
bool is_secret_key(const QString &key);
// The value with the value of every secret key replaced by "***", at any
// depth, in arrays of objects too.
QJsonValue mask_secrets(const QJsonValue &value);

// A service body for a log line: the parsed JSON, masked, written compactly
// and cut to LOGGED_BODY_CHARS. A body that is not a JSON object or array,
// or too large or too deep to be read, is shown only as its length, as in
// "(27 bytes, not JSON)"; an empty body as nothing.
QString describe_body(const QByteArray &body);

// Free text built by the program for a crash report or a log line (an error
// message, the engine's output): every JSON object or array in it is masked
// as describe_body() masks a body; JSON that cannot be read (cut off,
// malformed) is withheld from its first bracket on, and key=value or
// key: value forms with a secret key, and bearer tokens, lose their value.
QString redact_secrets(const QString &text);

} // namespace corvane
