#pragma once
// Where the program keeps its files, the assets it ships, the web addresses it
// opens, its constants and the small platform helpers many modules share.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <typeinfo>


namespace corvane {

// Other stands for any system that is none of the three: nothing is backed up
// by default there, no agent registered and nothing relaunched.
enum class Platform { Windows, Mac, Linux, Other };

// The platform this binary runs on.
Platform current_platform();
bool is_windows();
bool is_mac();
// "Windows", "Darwin", "Linux", or the kernel's name for another system, as debug
// lines name the platform.
QString platform_name(Platform platform = current_platform());

// ---- Constants -------------------------------------------------------------
inline constexpr int HEARTBEAT_SECONDS = 1;
inline constexpr int BACKUP_STUCK_HOURS = 8;
inline constexpr int APPLICATION_RESTART_CODE = 12341234;
inline constexpr int SLEEP_SECONDS = 3600;
inline constexpr unsigned long CREATE_NO_WINDOW = 134217728; // 0x8000000
inline constexpr const char *VERSION = "1.5.4";

// ---- Home folder ------------------------------------------------------------
// Derived from QDir::homePath() on every call, so tests may point HOME elsewhere.
QString HOME_PATH();
QString LOGS_PATH();
QString CACHE_PATH();
QString TMP_PATH();
QString CONFIG_PATH();
QString HEARTBEAT_PATH();
QString LAST_BACKED_UP_PATH();
QString SELECTED_FILES_PATH();
QString CURRENT_STATUS_PATH();
QString INCLUSIONS_FILE_PATH();
QString EXCLUSIONS_FILE_PATH();
QString VERSION_FILE_PATH();
QString MAC_UPDATER_DEST_PATH();
QString WIN_UPDATER_DEST_PATH();
// The per-user copy of the configuration: "<username>.ini" in the home folder.
QString user_config_path(const QString &username);
// "~/Library/LaunchAgents" and the two agent definitions installed there.
QString LAUNCH_AGENTS_PATH();
QString KEEP_ALIVE_PLIST_DEST_PATH();
QString UPDATER_PLIST_DEST_PATH();

// Creates the home folder, its subfolders and ~/Library/LaunchAgents (existing
// folders are fine) and rewrites the version file. Returns false when any of
// them could not be created or written.
bool prepare_home();

// ---- Assets -----------------------------------------------------------------
// The asset root: the program's own folder in a development run, the bundle's
// resources folder in a packaged macOS build. Tests may set it explicitly; an
// empty text goes back to the default.
QString asset_root();
void set_asset_root(const QString &root);
// The asset root joined with a relative path ("img/logo.png").
QString get_asset(const QString &relative);

QString LOGO_PATH();
QString LOGO_PADDED_WHITE();
QString LOGO_PADDED_BLACK();
QString CHECK_PATH();
QString COMPUTER_PATH();
QString ARROW_PATH();
QString CLOUD_PATH();
QString FOLDER_PATH();
QString FULL_DISK_SCREENSHOT_PATH();
QString TRANSLATIONS_PATH();
QString KEEP_ALIVE_PLIST_PATH();
QString UPDATER_PLIST_PATH();
QString MAC_UPDATER_PATH();
QString WIN_UPDATER_PATH();

// ---- Deployment settings and web pages --------------------------------------
// Fixed at build time; a development build lets CORVANE_BASE_URL,
// CORVANE_BASE_AUTH_URL and CORVANE_BASE_AUTH_TOKEN override them.
bool IS_DEV();
QString BASE_URL();
QString BASE_AUTH_URL();
QString BASE_AUTH_TOKEN();
QString BASE_API_URL(); // BASE_AUTH_URL + "/api/v1"
QString CRASH_DSN();
QString PRIVACY_URL();
QString SUPPORT_URL();
QString TERMS_URL();
QString GUIDE_URL();
QString LOGIN_URL();
QString STORAGE_LOGIN_URL();

// ---- Clock ------------------------------------------------------------------
// The local wall clock. Tests replace it to move across midnight or days; an
// empty function restores the real clock.
QDateTime now_local();
void set_clock(std::function<QDateTime()> clock);
// Today's local date in ISO form (YYYY-MM-DD).
QString today_iso();

// ---- Helpers ----------------------------------------------------------------
void make_executable(const QString &path);
QString pretty_bytes(double bytes);
// Forward slashes as separators (backslashes become slashes on Windows).
QString posix_path(const QString &path, Platform platform = current_platform());
QString format_selected_files(qint64 files, qint64 bytes);
bool restic_cache_ready();

struct Partition
{
    QString device;
    QString fs_type;
    QString options;
};
// The drive filter: drops optical drives and partitions without a file system.
QStringList filter_windows_drives(const QList<Partition> &partitions);
// The mounted physical partitions as QStorageInfo reports them.
QList<Partition> list_partitions();
QStringList get_windows_drives();

bool full_disk_access();
// The same probe on another file, so tests can exercise every outcome.
bool full_disk_access_probe(const QString &path);

// The readable name of a type ("corvane::BackupError"), whatever the compiler.
QString type_name(const std::type_info &type);

// Prints one line to standard output (UTF-8) and flushes it.
void print_line(const QString &line);
// Sends print_line's lines elsewhere (tests capture them); an empty function
// goes back to standard output.
void set_print_sink(std::function<void(const QString &)> sink);

// How a written file must survive a power cut.
enum class Durability {
    // On the disk before it takes the old file's place: the configuration, agent files.
    Synced,
    // Left to the system's cache: files rewritten every second (status texts, the
    // heartbeat), whose loss in a power cut is harmless and which must not wait
    // for a busy disk.
    Cached,
};

// Replaces a whole file: the data goes into a temporary file beside it ("<name>"
// followed by TEMPORARY_FILE_MARK and six letters or digits), every byte checked,
// which is then renamed over the old file. When any byte cannot be written (a
// full disk) or the rename fails, the old file is left as it was, the temporary
// file removed, and `error` (when given) says why. A replacement refused for a
// moment (a reader on Windows holding the old file) is tried again for about
// half a second. The existing file's permissions are kept, and a symbolic link
// stays a link: the file it points to is replaced.
bool write_file_atomic(const QString &path, const QByteArray &data,
                       Durability durability = Durability::Synced, QString *error = nullptr);
inline constexpr const char *TEMPORARY_FILE_MARK = ".corvane-tmp-";
// Removes the temporary files of write_file_atomic that a killed process left in
// the home folder (only those names, only there). Answers how many went.
int remove_leftover_temporary_files();

enum class ReplaceResult {
    Done,
    // Refused for the moment: worth another try shortly.
    Busy,
    Failed,
};
// One attempt at moving `from` over `to`, replacing it, as the system does it.
ReplaceResult replace_file(const QString &from, const QString &to, QString *error = nullptr);
// For tests: every replacement goes through `replacer` (an empty function goes
// back to replace_file), so a test can make the first attempts fail.
using FileReplacer
    = std::function<ReplaceResult(const QString &from, const QString &to, QString *error)>;
void set_file_replacer(FileReplacer replacer);

} // namespace corvane
