// What Linux and macOS share: POSIX files and renames.

#include "core/files_platform.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace corvane::detail {

bool sync_to_disk(QFile &file)
{
    return ::fsync(file.handle()) == 0;
}

ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return ReplaceResult::Done;
    // A rename here does not fail because a reader holds the file open; whatever
    // went wrong will not go away by waiting.
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return ReplaceResult::Failed;
}

} // namespace corvane::detail
