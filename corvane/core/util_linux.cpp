// Linux, where the program runs in development and in the tests.

#include "util_platform.h"

#include <QFileInfo>

namespace corvane {

Platform current_platform()
{
    return Platform::Other;
}

namespace detail {

QString native_executable_path()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace detail

} // namespace corvane
