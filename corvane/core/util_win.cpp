// Windows: the module's own path, drive types, and replacing a file that a
// reader may hold open.

#include "core/util_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iterator>

#include <windows.h>

#if __has_include(<cxxabi.h>)
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#endif

namespace corvane {

Platform current_platform()
{
    return Platform::Windows;
}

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

QString native_executable_path()
{
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QFileInfo(QString::fromWCharArray(buffer, int(n))).absoluteFilePath();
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

QString demangled_name(const char *mangled)
{
#if __has_include(<cxxabi.h>)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString();
#else
    // MSVC's names are readable already.
    Q_UNUSED(mangled);
    return QString();
#endif
}

} // namespace detail

} // namespace corvane
