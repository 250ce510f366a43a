/*
 * Switches the process to a throwaway home and back, and offers small helpers to read, write and
 * inspect files in it. The environment and the configuration are shared by the whole process, so
 * two TempHome objects alive at once must be destroyed in reverse order to restore the right
 * values.
 */
#include "tests/support/temphome.h"

#include "core/config.h"
#include "core/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace corvane::test {

TempHome::TempHome(bool fresh)
{
    m_had_home = qEnvironmentVariableIsSet("HOME");
    m_old_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    // Files the program keeps in the user's configuration folder (the autostart
    // entry) go below the throwaway home too.
    m_had_config_home = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_old_config_home = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    // Comes after the environment change, so that the temporary home is the one prepared.
    prepare_home();
    config().clear();
    if (fresh) {
        config() = fresh_config();
        save_config();
    }
}

TempHome::~TempHome()
{
    config().clear();
    if (m_had_home)
        qputenv("HOME", m_old_home);
    else
        qunsetenv("HOME");
    if (m_had_config_home)
        qputenv("XDG_CONFIG_HOME", m_old_config_home);
}

QString TempHome::user_home() const
{
    return m_dir.path();
}
QString TempHome::program_home() const
{
    return m_dir.path() + QStringLiteral("/.corvane");
}

QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QString read_text(const QString &path)
{
    return QString::fromUtf8(read_bytes(path));
}

void write_text(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
}

QString meta(const char *key)
{
    return config().get(QStringLiteral("meta"), QLatin1String(key), QString());
}

Umask::Umask(int mask)
    : m_old(int(::umask(mode_t(mask))))
{
}

Umask::~Umask()
{
    ::umask(mode_t(m_old));
}

int mode_of(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

QStringList not_private(const QString &folder)
{
    QStringList open;
    // The trailing slash makes the prefix match what lies inside the cache folder, but neither the
    // folder itself nor a neighbour whose name merely begins the same.
    const QString cache = QDir::cleanPath(CACHE_PATH()) + QLatin1Char('/');
    auto look = [&open](const QString &path) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISLNK(status.st_mode))
            return;
        const int mode = int(status.st_mode & 07777);
        // The mask 07077 also covers setuid, setgid and sticky: a socket of 0755 leaves 055 and is
        // listed, one of 0700 leaves 0 and passes.
        const bool fine = S_ISDIR(status.st_mode) ? mode == 0700
            : S_ISREG(status.st_mode)             ? mode == 0600
                                                  : (mode & 07077) == 0;
        if (!fine)
            open << path + QStringLiteral(": ") + QString::number(mode, 8);
    };
    look(folder);
    // Hidden adds dot files, and System adds sockets and other special files, which AllEntries
    // alone leaves out.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QDir::cleanPath(path).startsWith(cache))
            look(path);
    }
    return open;
}

} // namespace corvane::test
