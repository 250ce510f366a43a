// Unix: config.ini's stamp from stat(), with the nanoseconds of its time.

#include "core/config_platform.h"

#include <QFile>

#include <sys/stat.h>

namespace corvane::detail {

namespace {

// Linux calls the time with nanoseconds st_mtim, macOS st_mtimespec.
template<typename Stat> qint64 modified_ns(const Stat &st)
{
    constexpr qint64 NS_PER_SECOND = 1000000000;
    if constexpr (requires { st.st_mtim; })
        return qint64(st.st_mtim.tv_sec) * NS_PER_SECOND + qint64(st.st_mtim.tv_nsec);
    else
        return qint64(st.st_mtimespec.tv_sec) * NS_PER_SECOND + qint64(st.st_mtimespec.tv_nsec);
}

} // namespace

std::optional<FileStamp> file_stamp(const QString &path)
{
    struct stat st
    {
    };
    // A link is followed: its target's content is what a read gets.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.modified_ns = modified_ns(st);
    return stamp;
}

} // namespace corvane::detail
