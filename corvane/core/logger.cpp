#include "core/logger.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/files.h"
#include "core/paths.h"

#include <QDir>
#include <QRegularExpression>

namespace corvane {

LogLevel log_level_from_name(const QString &name)
{
    const QString n = name.trimmed().toUpper();
    if (n == QLatin1String("DEBUG"))
        return LogLevel::Debug;
    if (n == QLatin1String("INFO"))
        return LogLevel::Info;
    if (n == QLatin1String("WARNING") || n == QLatin1String("WARN"))
        return LogLevel::Warning;
    if (n == QLatin1String("CRITICAL") || n == QLatin1String("FATAL"))
        return LogLevel::Critical;
    if (n == QLatin1String("NOTSET"))
        return LogLevel::NotSet;
    return LogLevel::Error;
}

QString log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::NotSet:
        return QStringLiteral("NOTSET");
    case LogLevel::Debug:
        return QStringLiteral("DEBUG");
    case LogLevel::Info:
        return QStringLiteral("INFO");
    case LogLevel::Warning:
        return QStringLiteral("WARNING");
    case LogLevel::Error:
        return QStringLiteral("ERROR");
    case LogLevel::Critical:
        return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("ERROR");
}

void Logger::log(LogLevel level, const QString &message)
{
    QMutexLocker lock(&m_mutex);
    if (int(level) < int(m_level) || !m_file.isOpen())
        return;
    const QString line = now_local().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"))
        + QLatin1Char(' ') + log_level_name(level) + QLatin1Char(' ') + message + QLatin1Char('\n');
    // A line that cannot be written is dropped: logging must never stop the program.
    m_file.write(line.toUtf8());
    m_file.flush();
}

bool Logger::is_enabled_for(LogLevel level) const
{
    QMutexLocker lock(&m_mutex);
    return int(level) >= int(m_level);
}

LogLevel Logger::level() const
{
    QMutexLocker lock(&m_mutex);
    return m_level;
}

void Logger::set_level(LogLevel level)
{
    QMutexLocker lock(&m_mutex);
    m_level = level;
}

QString Logger::file_path() const
{
    QMutexLocker lock(&m_mutex);
    return m_file.fileName();
}

void Logger::attach(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen() && m_file.fileName() == path && m_file.exists())
        return;
    m_file.close();
    m_file.setFileName(path);
    make_private_folder(LOGS_PATH());
    open_private_file(m_file, QIODevice::WriteOnly | QIODevice::Append);
}

namespace {
Logger &shared_logger()
{
    static Logger logger;
    return logger;
}
bool g_level_initialised = false;
QMutex g_level_mutex;
} // namespace

void init_log_level()
{
    // The configuration is read before taking the level lock, so a thread that
    // holds the configuration's lock and logs cannot deadlock with this one.
    const QString name
        = config().get_or(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    QMutexLocker lock(&g_level_mutex);
    shared_logger().set_level(name.isEmpty() ? LogLevel::Error : log_level_from_name(name));
    g_level_initialised = true;
}

Logger &get_logger()
{
    {
        QMutexLocker lock(&g_level_mutex);
        if (!g_level_initialised) {
            lock.unlock();
            init_log_level();
        }
    }
    Logger &logger = shared_logger();
    logger.attach(LOGS_PATH() + QStringLiteral("/general-") + today_iso() + QStringLiteral(".txt"));
    return logger;
}

void delete_old_logs()
{
    const QDate cutoff = now_local().date().addDays(-10);
    const QDir dir(LOGS_PATH());
    const QStringList names = dir.entryList({QStringLiteral("*-*.txt")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QStringList pieces = name.chopped(4).split(QLatin1Char('-')).mid(1);
        QString reason;
        QDate date;
        if (pieces.size() != 3) {
            reason = QStringLiteral("expected a date of three parts, found %1").arg(pieces.size());
        } else {
            bool ok_y = false, ok_m = false, ok_d = false;
            const int y = pieces[0].toInt(&ok_y), m = pieces[1].toInt(&ok_m),
                      d = pieces[2].toInt(&ok_d);
            if (!ok_y || !ok_m || !ok_d)
                reason = QStringLiteral("invalid literal for int(): %1")
                             .arg(pieces.join(QLatin1Char('-')));
            else if (!QDate::isValid(y, m, d))
                reason = QStringLiteral("day is out of range for month");
            else
                date = QDate(y, m, d);
        }
        if (!reason.isEmpty()) {
            print_line(QStringLiteral("⚠️ Log skipped: ") + name + QStringLiteral(": ")
                       + reason);
            continue;
        }
        if (date < cutoff) {
            QFile file(dir.filePath(name));
            if (file.remove())
                print_line(QStringLiteral("Log deleted: ") + name);
            else
                print_line(QStringLiteral("⚠️ Log skipped: ") + name + QStringLiteral(": ")
                           + file.errorString());
        }
    }
}

QString redact_secrets(const QString &text)
{
    // The value of a secret key: a string, an object or array (balanced, or cut off
    // and then masked to the end), or a bare number, true, false or null.
    static const QRegularExpression secret(
        QStringLiteral("(\"(?:password|restic_password|s3_key|s3_secret|access_token)\"\\s*:\\s*)"
                       "(?:\"(?:[^\"\\\\]|\\\\.)*+\""
                       "|(?<nested>\\{(?:[^{}\\[\\]\"]++|\"(?:[^\"\\\\]|\\\\.)*+\"|(?&nested))*+\\}"
                       "|\\[(?:[^{}\\[\\]\"]++|\"(?:[^\"\\\\]|\\\\.)*+\"|(?&nested))*+\\])"
                       "|[\"{\\[][\\s\\S]*"
                       "|[^,}\\]\\s]+)"));
    QString out = text;
    out.replace(secret, QStringLiteral("\\1\"***\""));
    return out;
}

} // namespace corvane
