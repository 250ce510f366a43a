// macOS: the executable as dyld names it.

#include "core/paths_platform.h"

#include <QFileInfo>

#include <mach-o/dyld.h>

namespace corvane::detail {

QString native_executable_path()
{
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    if (_NSGetExecutablePath(buffer, &size) != 0)
        return QString();
    return QFileInfo(QString::fromUtf8(buffer)).canonicalFilePath();
}

} // namespace corvane::detail
