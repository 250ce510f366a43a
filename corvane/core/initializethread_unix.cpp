/*
 * Describes the machine by joining four uname fields with hyphens, as in "Linux-6.1.0-#1
 * SMP-x86_64"; the text is empty when uname fails.
 */
#include "core/initializethread.h"

#include <sys/utsname.h>

namespace corvane {

QString get_platform_description()
{
    struct utsname name {};
    if (uname(&name) != 0)
        return QString();
    return QStringList {QString::fromLocal8Bit(name.sysname), QString::fromLocal8Bit(name.release),
                        QString::fromLocal8Bit(name.version), QString::fromLocal8Bit(name.machine)}
        .join(QLatin1Char('-'));
}

} // namespace corvane
