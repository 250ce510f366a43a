// Windows: replacing a file that a reader may hold open. File modes are left
// alone: the profile folder that holds the home folder already keeps other
// users out through its ACL, and files and folders made in it inherit that.

#include "core/files_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <windows.h>

namespace corvane::detail {

static const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

bool sync_to_disk(QFile &file)
{
    // A handle of our own: the flush covers the file's data whoever wrote it.
    const QString native = QDir::toNativeSeparators(file.fileName());
    HANDLE handle = CreateFileW(wide(native), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(handle) != 0;
    CloseHandle(handle);
    return flushed;
}

static QString system_message(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = n ? QString::fromWCharArray(text, int(n)).trimmed()
                        : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return message;
}

ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error)
{
    const QString native_from = QDir::toNativeSeparators(from);
    const QString native_to = QDir::toNativeSeparators(to);
    if (MoveFileExW(wide(native_from), wide(native_to), MOVEFILE_REPLACE_EXISTING))
        return ReplaceResult::Done;
    const DWORD code = GetLastError();
    if (error)
        *error = system_message(code);
    // Files are opened without delete sharing (Qt does so too), so a reader that
    // holds the old file for a moment refuses the rename until it lets go.
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return ReplaceResult::Busy;
    default:
        return ReplaceResult::Failed;
    }
}

bool open_file(QFile &file, QIODevice::OpenMode mode, bool)
{
    // Qt would write an ACL of its own for the permissions; the inherited one
    // is the one wanted.
    return file.open(mode);
}

bool make_owner_only_folder(const QString &path)
{
    return QDir().mkdir(path) || QFileInfo(path).isDir();
}

HomeTightening tighten_home(const QString &, const QStringList &, const QString &)
{
    return {};
}

} // namespace corvane::detail
