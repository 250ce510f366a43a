// What Linux and macOS share: POSIX files, renames and file modes.

#include "core/files_platform.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::detail {

namespace {

constexpr mode_t OWNER_FILE = S_IRUSR | S_IWUSR;
// Group and other bits, and the ones that hand a file's rights to others.
constexpr mode_t OPEN_TO_OTHERS = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

QString system_error()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString joined(const QString &folder, const char *name)
{
    return folder + QLatin1Char('/') + QFile::decodeName(name);
}

// The names in an open folder (without "." and ".."); the folder stays open.
QList<QByteArray> entries(int folder)
{
    QList<QByteArray> names;
    const int copy = ::dup(folder);
    if (copy < 0)
        return names;
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// Opens a file or folder in `folder` without following a link; anything else
// (a link, a socket, a pipe, a device) answers -1 and is not opened at all.
int open_entry(int folder, const char *name, struct stat &status)
{
    struct stat seen;
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0
        || (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)))
        return -1;
    const int fd
        = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        status = seen;
        return -1;
    }
    // Swapped for something else between the look and the open: left alone.
    if (::fstat(fd, &status) != 0 || status.st_dev != seen.st_dev || status.st_ino != seen.st_ino) {
        ::close(fd);
        status.st_mode = 0;
        return -1;
    }
    return fd;
}

class Tightener
{
public:
    HomeTightening result;

    // Takes every group and other right from an open file or folder.
    void close_to_others(int fd, const struct stat &status, const QString &path)
    {
        if ((status.st_mode & OPEN_TO_OTHERS) == 0)
            return;
        if (::fchmod(fd, status.st_mode & S_IRWXU) != 0) {
            result.failures << path + QStringLiteral(": ") + system_error();
            return;
        }
        if (S_ISDIR(status.st_mode))
            ++result.folders;
        else
            ++result.files;
    }

    // An entry that could not be opened; only worth a word when others may read it.
    void not_opened(const struct stat &status, const QString &path)
    {
        if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
            && (status.st_mode & OPEN_TO_OTHERS) != 0)
            result.failures << path + QStringLiteral(": ") + system_error();
    }

    // The regular files in an open folder, and with own_folders the folders named there.
    void walk(int folder, const QString &path, const QStringList &own_folders,
              const QString &walked)
    {
        for (const QByteArray &name : entries(folder)) {
            const QString entry_path = joined(path, name.constData());
            struct stat status = {};
            const int fd = open_entry(folder, name.constData(), status);
            if (fd < 0) {
                not_opened(status, entry_path);
                continue;
            }
            const QString text = QFile::decodeName(name);
            if (S_ISREG(status.st_mode)) {
                close_to_others(fd, status, entry_path);
            } else if (own_folders.contains(text)) {
                close_to_others(fd, status, entry_path);
                if (text == walked)
                    walk(fd, entry_path, {}, QString());
            }
            ::close(fd);
        }
    }
};

} // namespace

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

bool open_file(QFile &file, QIODevice::OpenMode mode, bool owner_only)
{
    if (!owner_only)
        return file.open(mode);
    if (!file.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // The umask may have taken more than asked, and an existing file keeps its
    // mode on open. One that is not ours to change is still written to.
    struct stat status = {};
    if (::fstat(file.handle(), &status) == 0 && (status.st_mode & 07777) != OWNER_FILE)
        ::fchmod(file.handle(), OWNER_FILE);
    return true;
}

bool make_owner_only_folder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) != 0) {
        struct stat status = {};
        return errno == EEXIST && ::stat(native.constData(), &status) == 0
            && S_ISDIR(status.st_mode);
    }
    // Exactly 0700 whatever the umask took from it.
    ::chmod(native.constData(), S_IRWXU);
    return true;
}

HomeTightening tighten_home(const QString &home, const QStringList &own_folders,
                            const QString &walked)
{
    Tightener tightener;
    // The home folder itself may be a link (moved to another disk): its target
    // is the home folder. Below it nothing is followed.
    const int fd = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            tightener.result.failures << home + QStringLiteral(": ") + system_error();
        return tightener.result;
    }
    struct stat status = {};
    if (::fstat(fd, &status) == 0)
        tightener.close_to_others(fd, status, home);
    tightener.walk(fd, home, own_folders, walked);
    ::close(fd);
    return tightener.result;
}

} // namespace corvane::detail
