// Linux: a platform of its own (home folder backed up, an autostart entry, the
// relaunch), also where the program is developed and tested.

#include "core/util_platform.h"

#include <QFileInfo>

namespace corvane {

Platform current_platform()
{
    return Platform::Linux;
}

namespace detail {

QString native_executable_path()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace detail

} // namespace corvane
