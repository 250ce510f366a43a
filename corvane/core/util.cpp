/*
 * Derives the platform checks and the platform's printable name from current_platform(), which
 * each system defines in a source of its own.
 */
#include "core/util.h"

#include <QSysInfo>

namespace corvane {

bool is_windows()
{
    return current_platform() == Platform::Windows;
}
bool is_mac()
{
    return current_platform() == Platform::Mac;
}

QString platform_name(Platform platform)
{
    switch (platform) {
    case Platform::Windows:
        return QStringLiteral("Windows");
    case Platform::Mac:
        return QStringLiteral("Darwin");
    case Platform::Linux:
        return QStringLiteral("Linux");
    case Platform::Other:
        break;
    }
    // Only the first letter is raised: a kernel type "freebsd" becomes "Freebsd".
    return QSysInfo::kernelType().isEmpty()
        ? QStringLiteral("Other")
        : QSysInfo::kernelType().left(1).toUpper() + QSysInfo::kernelType().mid(1);
}

} // namespace corvane
