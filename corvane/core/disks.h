#pragma once
// The computer's disks: the partitions that become the default inclusions on
// Windows, and whether the program may read the whole disk on macOS.

#include <QList>
#include <QString>
#include <QStringList>

namespace corvane {

struct Partition
{
    QString device;
    QString fs_type;
    QString options;
};
// The drive filter: drops optical drives and partitions without a file system.
QStringList filter_windows_drives(const QList<Partition> &partitions);
// The mounted physical partitions as QStorageInfo reports them.
QList<Partition> list_partitions();
QStringList get_windows_drives();

bool full_disk_access();
// The same probe on another file, so tests can exercise every outcome.
bool full_disk_access_probe(const QString &path);

} // namespace corvane
