// What Linux and macOS share: device nodes and POSIX reads.

#include "core/disks_platform.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

bool full_disk_access_probe(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY);
    if (fd < 0)
        // Only a refusal says the access is missing; a missing probe file proves nothing.
        return !(errno == EACCES || errno == EPERM);
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    const int read_errno = errno;
    ::close(fd);
    if (n < 0)
        return !(read_errno == EACCES || read_errno == EPERM);
    return true;
}

namespace detail {

bool keep_partition(Partition &partition)
{
    // Physical devices only: pseudo file systems have no device node.
    return partition.device.startsWith(QLatin1Char('/'));
}

} // namespace detail

} // namespace corvane
