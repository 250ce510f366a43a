/*
 * Builds a one-line platform name by joining the product version, kernel version and machine name
 * with hyphens.
 */
#include "core/initializethread.h"

#include <QSysInfo>

namespace corvane {

QString get_platform_description()
{
    // As Windows names itself: "Windows-10-10.0.19045-AMD64".
    QString machine = QSysInfo::currentCpuArchitecture();
    // Qt's lower-case architecture names take the Windows spelling here; a name not listed passes
    // through unchanged.
    if (machine == QLatin1String("x86_64"))
        machine = QStringLiteral("AMD64");
    else if (machine == QLatin1String("i386"))
        machine = QStringLiteral("x86");
    else if (machine == QLatin1String("arm64"))
        machine = QStringLiteral("ARM64");
    return QStringList {QStringLiteral("Windows"), QSysInfo::productVersion(), QSysInfo::kernelVersion(), machine}
        .join(QLatin1Char('-'));
}

} // namespace corvane
