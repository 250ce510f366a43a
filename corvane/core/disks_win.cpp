// Windows: drive types as the system classes them.

#include "core/disks_platform.h"

#include <QFile>

#include <windows.h>

namespace corvane {

bool full_disk_access_probe(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.error() != QFileDevice::PermissionsError;
    char byte;
    file.read(&byte, 1);
    return true;
}

namespace detail {

static const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

bool keep_partition(Partition &partition)
{
    // Physical drives only, as the system classes them: no network shares or
    // RAM disks; optical drives are marked so the drive filter leaves them out.
    switch (GetDriveTypeW(wide(partition.device))) {
    case DRIVE_FIXED:
        partition.options += QStringLiteral(",fixed");
        return true;
    case DRIVE_REMOVABLE:
        partition.options += QStringLiteral(",removable");
        return true;
    case DRIVE_CDROM:
        partition.options += QStringLiteral(",cdrom");
        return true;
    default:
        return false;
    }
}

} // namespace detail

} // namespace corvane
