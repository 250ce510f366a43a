#include "core/status.h"

#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/translator.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <cmath>

namespace corvane {

namespace {

QMutex g_failing_mutex;
// The files whose last write failed: a failure is logged when it begins, not
// at every one of the once-a-second writes that follow.
QSet<QString> g_failing;

const QString MAIN_WINDOW = QStringLiteral("MainWindow");

bool english()
{
    return current_language() == QLatin1String("en");
}

} // namespace

QString size_text(double bytes)
{
    static const char *const prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    const QLocale locale = language_locale();
    double v = bytes;
    for (const char *prefix : prefixes) {
        if (std::fabs(v) < 1024.0 || *prefix == 'Y')
            return locale.toString(v, 'f', 2) + QLatin1Char(' ') + QLatin1String(prefix)
                + QLatin1Char('B');
        v /= 1024.0;
    }
    return QString();
}

bool save_generic(const QString &path, const QString &text)
{
    // A lost status text or heartbeat is rewritten a second later; waiting for
    // the disk would hold up the window and let the heartbeat go stale.
    QString reason;
    const bool written = write_file_atomic(path, text.toUtf8(), Durability::Cached, &reason);
    bool report = false;
    {
        QMutexLocker lock(&g_failing_mutex);
        report = written ? false : !g_failing.contains(path);
        if (written)
            g_failing.remove(path);
        else
            g_failing.insert(path);
    }
    if (report)
        get_logger().error(QStringLiteral("Cannot write %1 (the old text stays): %2")
                               .arg(QFileInfo(path).fileName(), reason));
    return written;
}

QString get_generic(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void save_last_backed_up(const QString &text)
{
    save_generic(LAST_BACKED_UP_PATH(), text);
}
QString get_last_backed_up()
{
    return get_generic(LAST_BACKED_UP_PATH());
}
void save_selected_files(const QString &text)
{
    save_generic(SELECTED_FILES_PATH(), text);
}
QString get_selected_files()
{
    return get_generic(SELECTED_FILES_PATH());
}
void save_current_status(const QString &text)
{
    save_generic(CURRENT_STATUS_PATH(), text);
}
QString get_current_status()
{
    return get_generic(CURRENT_STATUS_PATH());
}

QString selected_files_text(qint64 files, qint64 bytes)
{
    if (english())
        return format_selected_files(files, bytes);
    return translate_count(MAIN_WINDOW, QStringLiteral("%{count} files / %{size}"), files,
                           {{QStringLiteral("size"), size_text(double(bytes))}});
}

QString processing_text(const QString &file_name)
{
    return translate(MAIN_WINDOW, QStringLiteral("Processing %{file}"),
                     {{QStringLiteral("file"), file_name}});
}

QString backed_up_time_text(const QDateTime &when)
{
    // English is written in English whatever the machine's locale.
    if (english())
        return QLocale(QLocale::English, QLocale::UnitedStates)
            .toString(when, QStringLiteral("hh:mm AP 'on' MMM dd yyyy"));
    return local_date_time(when, false);
}

} // namespace corvane
