// Windows: config.ini's stamp from its attributes (last write time and size;
// no inode without opening the file, so a replaced file shows by its time).

#include "core/config_platform.h"

#include <QDir>

#include <windows.h>

namespace corvane::detail {

std::optional<FileStamp> file_stamp(const QString &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    const QString native = QDir::toNativeSeparators(path);
    if (!GetFileAttributesExW(reinterpret_cast<const wchar_t *>(native.utf16()),
                              GetFileExInfoStandard, &data))
        return std::nullopt;
    // These are the attributes of a link itself, not of the file it points at,
    // whose content could change under an unchanged stamp: such a file is
    // simply read every time.
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // FILETIME counts 100 ns from 1601; this many of them lie before 1970.
    constexpr qint64 TICKS_BEFORE_1970 = 116444736000000000LL;
    const qint64 ticks = qint64((quint64(data.ftLastWriteTime.dwHighDateTime) << 32)
                                | data.ftLastWriteTime.dwLowDateTime);
    FileStamp stamp;
    stamp.size = qint64((quint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    stamp.modified_ns = (ticks - TICKS_BEFORE_1970) * 100;
    return stamp;
}

} // namespace corvane::detail
