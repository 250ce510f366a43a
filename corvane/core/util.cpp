#include "core/util.h"

#include "core/deployment.h"
#include "core/util_platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QSysInfo>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <iterator>

namespace corvane {

bool is_windows()
{
    return current_platform() == Platform::Windows;
}
bool is_mac()
{
    return current_platform() == Platform::Mac;
}

QString platform_name(Platform platform)
{
    switch (platform) {
    case Platform::Windows:
        return QStringLiteral("Windows");
    case Platform::Mac:
        return QStringLiteral("Darwin");
    case Platform::Linux:
        return QStringLiteral("Linux");
    case Platform::Other:
        break;
    }
    return QSysInfo::kernelType().isEmpty()
        ? QStringLiteral("Other")
        : QSysInfo::kernelType().left(1).toUpper() + QSysInfo::kernelType().mid(1);
}

// ---- Home folder ------------------------------------------------------------

static QString in_home(const char *name)
{
    return HOME_PATH() + QLatin1Char('/') + QLatin1String(name);
}

QString HOME_PATH()
{
    return QDir::homePath() + QStringLiteral("/.corvane");
}
QString LOGS_PATH()
{
    return in_home("logs");
}
QString CACHE_PATH()
{
    return in_home("cache");
}
QString TMP_PATH()
{
    return in_home("tmp");
}
QString CONFIG_PATH()
{
    return in_home("config.ini");
}
QString HEARTBEAT_PATH()
{
    return in_home("heartbeat.txt");
}
QString LAST_BACKED_UP_PATH()
{
    return in_home("lastbackedup.txt");
}
QString SELECTED_FILES_PATH()
{
    return in_home("selectedfiles.txt");
}
QString CURRENT_STATUS_PATH()
{
    return in_home("currentstatus.txt");
}
QString INCLUSIONS_FILE_PATH()
{
    return in_home("inclusions.txt");
}
QString EXCLUSIONS_FILE_PATH()
{
    return in_home("exclusions.txt");
}
QString VERSION_FILE_PATH()
{
    return in_home("version.txt");
}
QString MAC_UPDATER_DEST_PATH()
{
    return in_home("corvane-updater.sh");
}
QString WIN_UPDATER_DEST_PATH()
{
    return in_home("corvane-updater.exe");
}

QString user_config_path(const QString &username)
{
    return HOME_PATH() + QLatin1Char('/') + username + QStringLiteral(".ini");
}

QString LAUNCH_AGENTS_PATH()
{
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents");
}
QString KEEP_ALIVE_PLIST_DEST_PATH()
{
    return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.corvane.plist");
}
QString UPDATER_PLIST_DEST_PATH()
{
    return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.corvane.updater.plist");
}

bool prepare_home()
{
    bool ok = true;
    for (const QString &dir :
         {HOME_PATH(), LOGS_PATH(), CACHE_PATH(), TMP_PATH(), LAUNCH_AGENTS_PATH()})
        ok = QDir().mkpath(dir) && ok;
    // Nothing reads the version file back; it needs no flush to the disk.
    return write_file_atomic(VERSION_FILE_PATH(), QByteArray(VERSION), Durability::Cached) && ok;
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
    return QFileInfo(detail::native_executable_path()).path();
}

QString asset_root()
{
    {
        QMutexLocker lock(g_asset_mutex());
        if (!g_asset_root->isEmpty())
            return *g_asset_root;
    }
    const QString app_dir = executable_directory();
    if (current_platform() == Platform::Mac) {
        // Inside a bundle the program lies in Contents/MacOS, its resources beside it.
        const QString resources = QDir(app_dir).absoluteFilePath(QStringLiteral("../Resources"));
        if (QFileInfo(resources + QStringLiteral("/translations")).isDir())
            return QDir::cleanPath(resources);
    }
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

QString LOGO_PATH()
{
    return get_asset(QStringLiteral("img/logo.png"));
}
QString LOGO_PADDED_WHITE()
{
    return get_asset(QStringLiteral("img/logo_padded.png"));
}
QString LOGO_PADDED_BLACK()
{
    return get_asset(QStringLiteral("img/logo_padded_black.png"));
}
QString CHECK_PATH()
{
    return get_asset(QStringLiteral("img/check.png"));
}
QString COMPUTER_PATH()
{
    return get_asset(QStringLiteral("img/computer.png"));
}
QString ARROW_PATH()
{
    return get_asset(QStringLiteral("img/arrow.png"));
}
QString CLOUD_PATH()
{
    return get_asset(QStringLiteral("img/cloud.png"));
}
QString FOLDER_PATH()
{
    return get_asset(QStringLiteral("img/folder.png"));
}
QString FULL_DISK_SCREENSHOT_PATH()
{
    return get_asset(QStringLiteral("img/full_disk_screenshot.png"));
}
QString TRANSLATIONS_PATH()
{
    return get_asset(QStringLiteral("translations"));
}
QString KEEP_ALIVE_PLIST_PATH()
{
    return get_asset(QStringLiteral("misc/com.corvane.plist"));
}
QString UPDATER_PLIST_PATH()
{
    return get_asset(QStringLiteral("misc/com.corvane.updater.plist"));
}
QString MAC_UPDATER_PATH()
{
    return get_asset(QStringLiteral("misc/corvane-updater.sh"));
}
QString WIN_UPDATER_PATH()
{
    return get_asset(QStringLiteral("misc/corvane-updater.exe"));
}

// ---- Deployment settings ----------------------------------------------------

bool IS_DEV()
{
    return CORVANE_IS_DEV != 0;
}

static QString deployment_value(const char *env_name, const char *built_in)
{
    if (IS_DEV() && qEnvironmentVariableIsSet(env_name))
        return qEnvironmentVariable(env_name);
    return QString::fromUtf8(built_in);
}

QString BASE_URL()
{
    return deployment_value("CORVANE_BASE_URL", CORVANE_DEPLOY_BASE_URL);
}
QString BASE_AUTH_URL()
{
    return deployment_value("CORVANE_BASE_AUTH_URL", CORVANE_DEPLOY_BASE_AUTH_URL);
}
QString BASE_AUTH_TOKEN()
{
    return deployment_value("CORVANE_BASE_AUTH_TOKEN", CORVANE_DEPLOY_BASE_AUTH_TOKEN);
}
QString BASE_API_URL()
{
    return BASE_AUTH_URL() + QStringLiteral("/api/v1");
}
QString CRASH_DSN()
{
    return QString::fromUtf8(CORVANE_DEPLOY_CRASH_DSN);
}
QString PRIVACY_URL()
{
    return BASE_URL() + QStringLiteral("/security-reliable-protection.php");
}
QString SUPPORT_URL()
{
    return BASE_URL() + QStringLiteral("/support");
}
QString TERMS_URL()
{
    return BASE_URL() + QStringLiteral("/legal/index_qz.html#terms");
}
QString GUIDE_URL()
{
    return BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac");
}
QString LOGIN_URL()
{
    return BASE_URL() + QStringLiteral("/login.php");
}
QString STORAGE_LOGIN_URL()
{
    return BASE_AUTH_URL() + QStringLiteral("/login");
}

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

QString today_iso()
{
    return now_local().date().toString(Qt::ISODate);
}

// ---- Helpers ----------------------------------------------------------------

void make_executable(const QString &path)
{
    QFile file(path);
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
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
        Partition p;
        p.device = is_windows() ? QDir::toNativeSeparators(volume.rootPath())
                                : QString::fromUtf8(volume.device());
        p.fs_type = QString::fromUtf8(volume.fileSystemType());
        p.options = volume.isReadOnly() ? QStringLiteral("ro") : QStringLiteral("rw");
        if (!detail::keep_partition(p))
            continue;
        partitions << p;
    }
    return partitions;
}

QStringList get_windows_drives()
{
    return filter_windows_drives(list_partitions());
}

bool full_disk_access()
{
    return full_disk_access_probe(
        QStringLiteral("/Library/Preferences/com.apple.TimeMachine.plist"));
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
    if (const QString demangled = detail::demangled_name(type.name()); !demangled.isEmpty())
        return demangled;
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

// ---- Whole-file writes ----------------------------------------------------------

namespace {

// Pauses between attempts at a replacement that a reader holds up, about half a
// second in all: the program's own readers let go of a file within milliseconds.
constexpr unsigned long REPLACE_WAITS_MS[] = {20, 40, 80, 160, 200};
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

Q_GLOBAL_STATIC(QMutex, g_replacer_mutex)
Q_GLOBAL_STATIC(FileReplacer, g_replacer)

QString random_letters(int count)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (int i = 0; i < count; ++i)
        text += QLatin1Char(
            ALPHABET[QRandomGenerator::global()->bounded(int(sizeof(ALPHABET) - 1))]);
    return text;
}

ReplaceResult replace_once(const QString &from, const QString &to, QString *error)
{
    FileReplacer replacer;
    {
        QMutexLocker lock(g_replacer_mutex());
        replacer = *g_replacer;
    }
    return replacer ? replacer(from, to, error) : replace_file(from, to, error);
}

// Fills the temporary file; answers the reason when anything went wrong.
QString write_temporary(QFile &file, const QByteArray &data, Durability durability,
                        const QString &target)
{
    // Unbuffered: a full disk shows at the write that meets it, not at a flush
    // the caller never sees.
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            return QStringLiteral("%1 of %2 bytes written: %3")
                .arg(written)
                .arg(data.size())
                .arg(file.errorString());
        written += n;
    }
    if (!file.flush())
        return file.errorString();
    if (durability == Durability::Synced && !detail::sync_to_disk(file))
        return QStringLiteral("the data could not be flushed to the disk");
    if (QFileInfo(target).isFile())
        file.setPermissions(QFile::permissions(target));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return QString();
}

// The file a write replaces: as QSaveFile did, a symbolic link stays a link
// and the file it points to gets the new content.
QString write_target(const QString &path)
{
    QString target = path;
    for (int depth = 0; depth < 16; ++depth) {
        const QFileInfo info(target);
        if (!info.isSymbolicLink())
            break;
        target = info.symLinkTarget();
    }
    return target;
}

} // namespace

ReplaceResult replace_file(const QString &from, const QString &to, QString *error)
{
    return detail::replace_file_once(from, to, error);
}

void set_file_replacer(FileReplacer replacer)
{
    QMutexLocker lock(g_replacer_mutex());
    *g_replacer = std::move(replacer);
}

bool write_file_atomic(const QString &path, const QByteArray &data, Durability durability,
                       QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString target = write_target(path);
    QFile file;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        file.setFileName(target + QLatin1String(TEMPORARY_FILE_MARK) + random_letters(6));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            break;
        // Only a name already taken is worth another name.
        if (!QFileInfo::exists(file.fileName()))
            return fail(file.errorString());
    }
    if (!file.isOpen())
        return fail(QStringLiteral("no free temporary name"));
    const QString temporary = file.fileName();
    if (const QString reason = write_temporary(file, data, durability, target); !reason.isEmpty()) {
        file.close();
        QFile::remove(temporary);
        return fail(reason);
    }
    QString reason;
    for (std::size_t attempt = 0;; ++attempt) {
        const ReplaceResult result = replace_once(temporary, target, &reason);
        if (result == ReplaceResult::Done)
            return true;
        if (result == ReplaceResult::Failed || attempt == std::size(REPLACE_WAITS_MS))
            break;
        QThread::msleep(REPLACE_WAITS_MS[attempt]);
    }
    QFile::remove(temporary);
    return fail(reason);
}

int remove_leftover_temporary_files()
{
    static const QRegularExpression name(
        QStringLiteral("^.+") + QRegularExpression::escape(QLatin1String(TEMPORARY_FILE_MARK))
        + QStringLiteral("[A-Za-z0-9]{6}$"));
    const QDir home(HOME_PATH());
    int removed = 0;
    for (const QString &entry : home.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.match(entry).hasMatch() && QFile::remove(home.filePath(entry)))
            ++removed;
    }
    return removed;
}

} // namespace corvane
