#include "core/status.h"

#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

namespace corvane {

namespace {

QMutex g_failing_mutex;
// The files whose last write failed: a failure is logged when it begins, not
// at every one of the once-a-second writes that follow.
QSet<QString> g_failing;

} // namespace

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

} // namespace corvane
