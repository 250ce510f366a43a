#include "status.h"

#include "util.h"

#include <QFile>

namespace corvane {

void save_generic(const QString &path, const QString &text) { write_file_atomic(path, text.toUtf8()); }

QString get_generic(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void save_last_backed_up(const QString &text) { save_generic(LAST_BACKED_UP_PATH(), text); }
QString get_last_backed_up() { return get_generic(LAST_BACKED_UP_PATH()); }
void save_selected_files(const QString &text) { save_generic(SELECTED_FILES_PATH(), text); }
QString get_selected_files() { return get_generic(SELECTED_FILES_PATH()); }
void save_current_status(const QString &text) { save_generic(CURRENT_STATUS_PATH(), text); }
QString get_current_status() { return get_generic(CURRENT_STATUS_PATH()); }

} // namespace corvane
