#pragma once
// The operating-system half of the configuration store: what the file system
// tells of config.ini without reading it.

#include <QString>

#include <optional>

namespace corvane::detail {

// A file's identity, size and last change, as one stat() gives them.
struct FileStamp
{
    // Zero where the system has no such number for the file.
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    // The last change of the content, in nanoseconds since 1970 (UTC).
    qint64 modified_ns = 0;

    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `path`; nothing when there is no file, when it
// cannot be looked at, or when its stamp would not follow its content.
std::optional<FileStamp> file_stamp(const QString &path);

} // namespace corvane::detail
