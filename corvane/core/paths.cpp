/*
 * Builds the paths the program works with from two separate roots. Files it writes sit under the
 * home folder: each such function goes through HOME_PATH(), which asks Qt again on every call, so
 * nothing is remembered between calls. Shipped files go through get_asset() to asset_root(), which
 * prefers a root stored by set_asset_root() and otherwise works one out from the executable's
 * folder. That stored root is the only state here, and a mutex guards it. The path functions only
 * put text together; prepare_home() is what creates the folders, so it has to run before anything
 * is written into them.
 */
#include "core/paths.h"

#include "core/files.h"
#include "core/paths_platform.h"
#include "core/util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace corvane {

// ---- Home folder ------------------------------------------------------------

static QString in_home(const char *name)
{
    // The name is read as Latin-1, so a name passed here has to stay within that character set.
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
// The two updater destinations keep the file names of the shipped copies under misc, which
// MAC_UPDATER_PATH() and WIN_UPDATER_PATH() return.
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
    // The name goes in unchanged: "anna" gives ~/.corvane/anna.ini.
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

// Goes on after a failure, so one folder that cannot be made does not keep the others, the
// tightening or the version file from being tried; the result is true only if every counted step
// worked. The result of removing old agent folders is not counted, since finding none to remove is
// normal.
bool prepare_home(HomeTightening *tightened, Platform platform)
{
    bool ok = true;
    // The home folder comes first because the other three lie inside it. The call stands to the
    // left of "&& ok": the other way round, the first failure would skip the remaining folders.
    for (const QString &dir : {HOME_PATH(), LOGS_PATH(), CACHE_PATH(), TMP_PATH()})
        ok = make_private_folder(dir) && ok;
    if (platform == Platform::Mac) {
        // The macOS agents' folder is the system's, outside the home folder.
        ok = QDir().mkpath(LAUNCH_AGENTS_PATH()) && ok;
    } else {
        // Earlier versions made the launch agents' folder on every system;
        // rmdir leaves a folder that holds anything. ~/Library goes too when
        // that folder was all it held.
        if (QDir().rmdir(LAUNCH_AGENTS_PATH()))
            QDir().rmdir(QFileInfo(LAUNCH_AGENTS_PATH()).path());
    }
    // A home folder made by an older version, or by hand, followed the umask.
    const HomeTightening found = tighten_home();
    // The tightening has already been done at this point; a null pointer only means that the
    // caller does not want the report.
    if (tightened)
        *tightened = found;
    // Nothing reads the version file back; it needs no flush to the disk.
    return write_file_atomic(VERSION_FILE_PATH(), QByteArray(VERSION), Durability::Cached) && ok;
}

bool restic_cache_ready()
{
    const QDir cache(CACHE_PATH());
    // A missing folder counts as not ready, the same as an empty one.
    if (!cache.exists())
        return false;
    // Hidden and system entries count as content too. Without NoDotAndDotDot the entries "." and
    // ".." would make an empty folder look filled.
    return !cache.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty();
}

// ---- Assets -----------------------------------------------------------------

Q_GLOBAL_STATIC(QMutex, g_asset_mutex)
Q_GLOBAL_STATIC(QString, g_asset_root)

// The running program's folder, also before the application object exists
// (start-up reads its translations first).
static QString executable_directory()
{
    // applicationDirPath() needs the application object, so the platform's own lookup steps in
    // while there is none.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(detail::native_executable_path()).path();
}

QString asset_root()
{
    {
        // The lock covers just the read and the copy of the stored root; it is released before the
        // file system is looked at below.
        QMutexLocker lock(g_asset_mutex());
        // Empty means that no root was set, so the default is worked out anew on each call.
        if (!g_asset_root->isEmpty())
            return *g_asset_root;
    }
    const QString app_dir = executable_directory();
    if (current_platform() == Platform::Mac) {
        // Inside a bundle the program lies in Contents/MacOS, its resources beside it.
        const QString resources = QDir(app_dir).absoluteFilePath(QStringLiteral("../Resources"));
        // The translations folder is the sign of a packaged build. With the program in
        // X.app/Contents/MacOS, the path X.app/Contents/MacOS/../Resources is cleaned to
        // X.app/Contents/Resources; without that folder the program's own folder is used.
        if (QFileInfo(resources + QStringLiteral("/translations")).isDir())
            return QDir::cleanPath(resources);
    }
    return app_dir;
}

void set_asset_root(const QString &root)
{
    // Takes effect from the next asset_root() call; paths handed out earlier keep the old root.
    QMutexLocker lock(g_asset_mutex());
    *g_asset_root = root;
}

QString get_asset(const QString &relative)
{
    // Callers write "/" on every system; on Windows "img/logo.png" comes out with backslashes.
    // Whether the file exists is not checked.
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

QString WARNING_PATH()
{
    return get_asset(QStringLiteral("img/warning.png"));
}
QString WARNING_DARK_PATH()
{
    return get_asset(QStringLiteral("img/warning_dark.png"));
}
QString LOGO_PADDED_WHITE_WARNING()
{
    return get_asset(QStringLiteral("img/logo_padded_warning.png"));
}
QString LOGO_PADDED_BLACK_WARNING()
{
    return get_asset(QStringLiteral("img/logo_padded_black_warning.png"));
}

} // namespace corvane
