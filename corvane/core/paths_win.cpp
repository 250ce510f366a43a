// Windows: the module's own path.

#include "core/paths_platform.h"

#include <QFileInfo>

#include <iterator>

#include <windows.h>

namespace corvane::detail {

// Asks Windows for the executable's path, which a null module handle stands for, and takes exactly
// the returned number of characters.
QString native_executable_path()
{
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QFileInfo(QString::fromWCharArray(buffer, int(n))).absoluteFilePath();
}

} // namespace corvane::detail
