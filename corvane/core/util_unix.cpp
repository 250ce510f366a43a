// What Linux and macOS share: POSIX files, renames and the GNU/Clang type names.

#include "core/util_platform.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cxxabi.h>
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

bool sync_to_disk(QFile &file)
{
    return ::fsync(file.handle()) == 0;
}

ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return ReplaceResult::Done;
    // A rename here does not fail because a reader holds the file open; whatever
    // went wrong will not go away by waiting.
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return ReplaceResult::Failed;
}

QString demangled_name(const char *mangled)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString();
}

} // namespace detail

} // namespace corvane
