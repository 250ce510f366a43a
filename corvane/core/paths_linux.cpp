// Linux: the executable as the kernel names it.

#include "core/paths_platform.h"

#include <QFileInfo>

namespace corvane::detail {

QString native_executable_path()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace corvane::detail
