#include "util.h"

#include "corvane_deployment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPixmap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <cmath>
#include <fcntl.h>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define CORVANE_HAVE_CXXABI 1
#endif
#ifdef Q_OS_MACOS
#include <mach-o/dyld.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#include <iterator>
#endif

namespace corvane {

Platform current_platform()
{
#if defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_MACOS)
    return Platform::Mac;
#else
    return Platform::Other;
#endif
}

bool is_windows() { return current_platform() == Platform::Windows; }
bool is_mac() { return current_platform() == Platform::Mac; }

QString platform_name(Platform platform)
{
    switch (platform) {
    case Platform::Windows:
        return QStringLiteral("Windows");
    case Platform::Mac:
        return QStringLiteral("Darwin");
    case Platform::Other:
        break;
    }
    return QSysInfo::kernelType().isEmpty() ? QStringLiteral("Other")
                                            : QSysInfo::kernelType().left(1).toUpper()
                    + QSysInfo::kernelType().mid(1);
}

// ---- Home folder ------------------------------------------------------------

static QString in_home(const char *name) { return HOME_PATH() + QLatin1Char('/') + QLatin1String(name); }

QString HOME_PATH() { return QDir::homePath() + QStringLiteral("/.corvane"); }
QString LOGS_PATH() { return in_home("logs"); }
QString CACHE_PATH() { return in_home("cache"); }
QString TMP_PATH() { return in_home("tmp"); }
QString CONFIG_PATH() { return in_home("config.ini"); }
QString HEARTBEAT_PATH() { return in_home("heartbeat.txt"); }
QString LAST_BACKED_UP_PATH() { return in_home("lastbackedup.txt"); }
QString SELECTED_FILES_PATH() { return in_home("selectedfiles.txt"); }
QString CURRENT_STATUS_PATH() { return in_home("currentstatus.txt"); }
QString INCLUSIONS_FILE_PATH() { return in_home("inclusions.txt"); }
QString EXCLUSIONS_FILE_PATH() { return in_home("exclusions.txt"); }
QString VERSION_FILE_PATH() { return in_home("version.txt"); }
QString MAC_UPDATER_DEST_PATH() { return in_home("corvane-updater.sh"); }
QString WIN_UPDATER_DEST_PATH() { return in_home("corvane-updater.exe"); }

QString user_config_path(const QString &username)
{
    return HOME_PATH() + QLatin1Char('/') + username + QStringLiteral(".ini");
}

QString LAUNCH_AGENTS_PATH() { return QDir::homePath() + QStringLiteral("/Library/LaunchAgents"); }
QString KEEP_ALIVE_PLIST_DEST_PATH() { return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.corvane.plist"); }
QString UPDATER_PLIST_DEST_PATH()
{
    return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.corvane.updater.plist");
}

bool prepare_home()
{
    bool ok = true;
    for (const QString &dir : {HOME_PATH(), LOGS_PATH(), CACHE_PATH(), TMP_PATH(), LAUNCH_AGENTS_PATH()})
        ok = QDir().mkpath(dir) && ok;
    return write_file_atomic(VERSION_FILE_PATH(), QByteArray(VERSION)) && ok;
}

// ---- Assets -----------------------------------------------------------------

Q_GLOBAL_STATIC(QMutex, g_asset_mutex)
Q_GLOBAL_STATIC(QString, g_asset_root)

// The running program's folder, also before the application object exists
// (start-up reads its translations first).
static QString executable_directory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
#if defined(Q_OS_LINUX)
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
#elif defined(Q_OS_MACOS)
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    if (_NSGetExecutablePath(buffer, &size) == 0)
        return QFileInfo(QString::fromUtf8(buffer)).canonicalPath();
    return QString();
#elif defined(Q_OS_WIN)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QFileInfo(QString::fromWCharArray(buffer, int(n))).absolutePath();
#else
    return QString();
#endif
}

QString asset_root()
{
    {
        QMutexLocker lock(g_asset_mutex());
        if (!g_asset_root->isEmpty())
            return *g_asset_root;
    }
    const QString app_dir = executable_directory();
#ifdef Q_OS_MACOS
    // Inside a bundle the program lies in Contents/MacOS, its resources beside it.
    const QString resources = QDir(app_dir).absoluteFilePath(QStringLiteral("../Resources"));
    if (QFileInfo(resources + QStringLiteral("/translations")).isDir())
        return QDir::cleanPath(resources);
#endif
    return app_dir;
}

void set_asset_root(const QString &root)
{
    QMutexLocker lock(g_asset_mutex());
    *g_asset_root = root;
}

QString get_asset(const QString &relative)
{
    return QDir::toNativeSeparators(asset_root() + QLatin1Char('/') + relative);
}

QString LOGO_PATH() { return get_asset(QStringLiteral("img/logo.png")); }
QString LOGO_PADDED_WHITE() { return get_asset(QStringLiteral("img/logo_padded.png")); }
QString LOGO_PADDED_BLACK() { return get_asset(QStringLiteral("img/logo_padded_black.png")); }
QString CHECK_PATH() { return get_asset(QStringLiteral("img/check.png")); }
QString COMPUTER_PATH() { return get_asset(QStringLiteral("img/computer.png")); }
QString ARROW_PATH() { return get_asset(QStringLiteral("img/arrow.png")); }
QString CLOUD_PATH() { return get_asset(QStringLiteral("img/cloud.png")); }
QString FOLDER_PATH() { return get_asset(QStringLiteral("img/folder.png")); }
QString FULL_DISK_SCREENSHOT_PATH() { return get_asset(QStringLiteral("img/full_disk_screenshot.png")); }
QString TRANSLATIONS_PATH() { return get_asset(QStringLiteral("translations")); }
QString KEEP_ALIVE_PLIST_PATH() { return get_asset(QStringLiteral("misc/com.corvane.plist")); }
QString UPDATER_PLIST_PATH() { return get_asset(QStringLiteral("misc/com.corvane.updater.plist")); }
QString MAC_UPDATER_PATH() { return get_asset(QStringLiteral("misc/corvane-updater.sh")); }
QString WIN_UPDATER_PATH() { return get_asset(QStringLiteral("misc/corvane-updater.exe")); }

// ---- Deployment settings ----------------------------------------------------

bool IS_DEV() { return CORVANE_IS_DEV != 0; }

static QString deployment_value(const char *env_name, const char *built_in)
{
    if (IS_DEV() && qEnvironmentVariableIsSet(env_name))
        return qEnvironmentVariable(env_name);
    return QString::fromUtf8(built_in);
}

QString BASE_URL() { return deployment_value("CORVANE_BASE_URL", CORVANE_DEPLOY_BASE_URL); }
QString BASE_AUTH_URL()
{
    return deployment_value("CORVANE_BASE_AUTH_URL", CORVANE_DEPLOY_BASE_AUTH_URL);
}
QString BASE_AUTH_TOKEN()
{
    return deployment_value("CORVANE_BASE_AUTH_TOKEN", CORVANE_DEPLOY_BASE_AUTH_TOKEN);
}
QString BASE_API_URL() { return BASE_AUTH_URL() + QStringLiteral("/api/v1"); }
QString CRASH_DSN() { return QString::fromUtf8(CORVANE_DEPLOY_CRASH_DSN); }
QString PRIVACY_URL() { return BASE_URL() + QStringLiteral("/security-reliable-protection.php"); }
QString SUPPORT_URL() { return BASE_URL() + QStringLiteral("/support"); }
QString TERMS_URL() { return BASE_URL() + QStringLiteral("/legal/index_qz.html#terms"); }
QString GUIDE_URL() { return BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac"); }
QString LOGIN_URL() { return BASE_URL() + QStringLiteral("/login.php"); }
QString STORAGE_LOGIN_URL() { return BASE_AUTH_URL() + QStringLiteral("/login"); }

// ---- Clock ------------------------------------------------------------------

Q_GLOBAL_STATIC(QMutex, g_clock_mutex)
Q_GLOBAL_STATIC(std::function<QDateTime()>, g_clock)

QDateTime now_local()
{
    {
        QMutexLocker lock(g_clock_mutex());
        if (*g_clock)
            return (*g_clock)();
    }
    return QDateTime::currentDateTime();
}

void set_clock(std::function<QDateTime()> clock)
{
    QMutexLocker lock(g_clock_mutex());
    *g_clock = std::move(clock);
}

QString today_iso() { return now_local().date().toString(Qt::ISODate); }

// ---- Helpers ----------------------------------------------------------------

void make_executable(const QString &path)
{
    QFile file(path);
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

QPixmap get_pixmap(const QString &path, int width, int height)
{
    return QPixmap(path).scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QString pretty_bytes(double bytes)
{
    static const char *const prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
    double v = bytes;
    for (const char *prefix : prefixes) {
        if (std::fabs(v) < 1024.0)
            return QString::number(v, 'f', 2) + QLatin1Char(' ') + QLatin1String(prefix)
                + QLatin1Char('B');
        v /= 1024.0;
    }
    return QString::number(v, 'f', 2) + QStringLiteral(" YB");
}

QString posix_path(const QString &path, Platform platform)
{
    if (platform == Platform::Windows) {
        QString p = path;
        return p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    return path;
}

QString format_selected_files(qint64 files, qint64 bytes)
{
    // Grouping by three with commas, whatever the user's locale.
    QString digits = QString::number(files < 0 ? -files : files);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    if (files < 0)
        digits.prepend(QLatin1Char('-'));
    return digits + QStringLiteral(" files / ") + pretty_bytes(double(bytes));
}

bool restic_cache_ready()
{
    const QDir cache(CACHE_PATH());
    if (!cache.exists())
        return false;
    return !cache.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty();
}

QStringList filter_windows_drives(const QList<Partition> &partitions)
{
    QStringList drives;
    for (const Partition &p : partitions) {
        if (p.options.contains(QLatin1String("cdrom")) || p.fs_type.isEmpty())
            continue;
        const QString fs = p.fs_type.toLower();
        if (fs == QLatin1String("cdfs") || fs == QLatin1String("udf"))
            continue;
        drives << p.device;
    }
    return drives;
}

QList<Partition> list_partitions()
{
    QList<Partition> partitions;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid())
            continue;
        const QString device = QString::fromUtf8(volume.device());
        // Physical devices only: pseudo file systems have no device node.
        if (!is_windows() && !device.startsWith(QLatin1Char('/')))
            continue;
        Partition p;
        p.device = is_windows() ? QDir::toNativeSeparators(volume.rootPath()) : device;
        p.fs_type = QString::fromUtf8(volume.fileSystemType());
        p.options = volume.isReadOnly() ? QStringLiteral("ro") : QStringLiteral("rw");
#ifdef Q_OS_WIN
        // Physical drives only, as the system classes them: no network shares or
        // RAM disks; optical drives are marked so the filter leaves them out.
        switch (GetDriveTypeW(reinterpret_cast<const wchar_t *>(p.device.utf16()))) {
        case DRIVE_FIXED:
            p.options += QStringLiteral(",fixed");
            break;
        case DRIVE_REMOVABLE:
            p.options += QStringLiteral(",removable");
            break;
        case DRIVE_CDROM:
            p.options += QStringLiteral(",cdrom");
            break;
        default:
            continue;
        }
#endif
        partitions << p;
    }
    return partitions;
}

QStringList get_windows_drives() { return filter_windows_drives(list_partitions()); }

bool full_disk_access_probe(const QString &path)
{
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.error() != QFileDevice::PermissionsError;
    char byte;
    file.read(&byte, 1);
    return true;
#else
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
#endif
}

bool full_disk_access()
{
    return full_disk_access_probe(QStringLiteral("/Library/Preferences/com.apple.TimeMachine.plist"));
}

Q_GLOBAL_STATIC(QMutex, g_print_mutex)
Q_GLOBAL_STATIC(std::function<void(const QString &)>, g_print_sink)

void set_print_sink(std::function<void(const QString &)> sink)
{
    QMutexLocker lock(g_print_mutex());
    *g_print_sink = std::move(sink);
}

QString type_name(const std::type_info &type)
{
#ifdef CORVANE_HAVE_CXXABI
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled)
        return QString::fromUtf8(demangled.get());
#endif
    // MSVC's names are readable already, with a "class " or "struct " in front.
    QString name = QString::fromUtf8(type.name());
    name.remove(QRegularExpression(QStringLiteral("^(class|struct) ")));
    return name;
}

void print_line(const QString &line)
{
    QMutexLocker lock(g_print_mutex());
    if (*g_print_sink) {
        (*g_print_sink)(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8() + '\n';
    fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    fflush(stdout);
}

bool write_file_atomic(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace corvane
