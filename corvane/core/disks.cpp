/*
 * Lists the mounted volumes and narrows them down to the drives wanted on Windows. list_partitions
 * fills each entry and lets the platform's keep_partition complete or reject it; the drive filter
 * then relies on the marks made there.
 */
#include "core/disks.h"

#include "core/disks_platform.h"
#include "core/util.h"

#include <QDir>
#include <QStorageInfo>

namespace corvane {

QStringList filter_windows_drives(const QList<Partition> &partitions)
{
    QStringList drives;
    for (const Partition &p : partitions) {
        if (p.options.contains(QLatin1String("cdrom")) || p.fs_type.isEmpty())
            continue;
        // Compared in lower case, so "CDFS" and "UDF" are dropped even without a cdrom mark.
        const QString fs = p.fs_type.toLower();
        if (fs == QLatin1String("cdfs") || fs == QLatin1String("udf"))
            continue;
        drives << p.device;
    }
    return drives;
}

QList<Partition> list_partitions()
{
    QList<Partition> partitions;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid())
            continue;
        Partition p;
        // Windows gets the root path with native separators, "C:/" becoming "C:\"; elsewhere it is
        // the device name.
        p.device = is_windows() ? QDir::toNativeSeparators(volume.rootPath())
                                : QString::fromUtf8(volume.device());
        p.fs_type = QString::fromUtf8(volume.fileSystemType());
        p.options = volume.isReadOnly() ? QStringLiteral("ro") : QStringLiteral("rw");
        // Needs the device filled in, and may append to the options, so it runs before the entry
        // is stored.
        if (!detail::keep_partition(p))
            continue;
        partitions << p;
    }
    return partitions;
}

QStringList get_windows_drives()
{
    return filter_windows_drives(list_partitions());
}

bool full_disk_access()
{
    return full_disk_access_probe(
        QStringLiteral("/Library/Preferences/com.apple.TimeMachine.plist"));
}

} // namespace corvane
