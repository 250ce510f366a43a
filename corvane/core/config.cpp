#include "core/config.h"

#include "core/clock.h"
#include "core/config_platform.h"
#include "core/console.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <atomic>
#include <optional>
#include <utility>

namespace corvane {

namespace {

bool is_usable_username(const QString &username)
{
    // The user name names a file in the home folder; it must stay one plain name,
    // and not the name of config.ini itself (on case-insensitive file systems in
    // any case), which the copy would replace and the logout then delete.
    return !username.isEmpty() && username != QLatin1String(".") && username != QLatin1String("..")
        && !username.contains(QLatin1Char('/')) && !username.contains(QLatin1Char('\\'))
        && !username.contains(QChar(0))
        && username.compare(QLatin1String("config"), Qt::CaseInsensitive) != 0;
}

} // namespace

// ---- The program's configuration -------------------------------------------

IniFile &config()
{
    static IniFile instance;
    return instance;
}

IniFile fresh_config()
{
    IniFile c;
    const QList<QPair<QString, QList<QPair<QString, QString>>>> layout = {
        {QStringLiteral("meta"),
         {{QStringLiteral("initialized"), QStringLiteral("no")},
          {QStringLiteral("username"), QString()},
          {QStringLiteral("computer_id"), QString()},
          {QStringLiteral("auth_token"), QString()}}},
        {QStringLiteral("general"),
         {{QStringLiteral("computer_name"), QString()},
          {QStringLiteral("backup_schedule"), QString()},
          {QStringLiteral("max_upload_kibs"), QStringLiteral("0")},
          {QStringLiteral("backup_connected_file_systems"), QStringLiteral("No")},
          {QStringLiteral("num_backup_threads"), QStringLiteral("3")},
          {QStringLiteral("use_cache"), QStringLiteral("True")},
          {QStringLiteral("cache_ttl_in_days"), QStringLiteral("30")},
          {QStringLiteral("cache_size_percent"), QStringLiteral("15")},
          {QStringLiteral("language"), QStringLiteral("en")}}},
        {QStringLiteral("inclusions"), {{QStringLiteral("paths"), QString()}}},
        {QStringLiteral("exclusions"), {{QStringLiteral("paths"), QString()}}},
        {QStringLiteral("maintenance"),
         {{QStringLiteral("interval_days"), QStringLiteral("7")},
          {QStringLiteral("date"), today_iso()}}},
    };
    for (const auto &section : layout) {
        c.add_section(section.first);
        for (const auto &item : section.second)
            c.set(section.first, item.first, item.second);
    }
    return c;
}

namespace {

const QStringList MAC_FOLDERS = {
    QStringLiteral("/Applications"), QStringLiteral("/Library"), QStringLiteral("/Private"),
    QStringLiteral("/System"),       QStringLiteral("/bin"),     QStringLiteral("/dev"),
    QStringLiteral("/etc"),          QStringLiteral("/net"),     QStringLiteral("/sbin"),
    QStringLiteral("/usr"),          QStringLiteral("/home"),
};

const QStringList WIN_FOLDERS = {
    QStringLiteral("C:/Windows"),
    QStringLiteral("C:/I386"),
    QStringLiteral("C:/RECYCLER"),
    QStringLiteral("C:/MSOCache"),
    QStringLiteral("C:/Program Files"),
    QStringLiteral("C:/Program Files (x86)"),
    QStringLiteral("C:/Users/All Users/Microsoft"),
    QStringLiteral("C:/Users/All Users/Microsoft Help"),
};

const QStringList SHARED_PATTERNS = {
    QStringLiteral("*.wab~"),        QStringLiteral("*.vmc"),      QStringLiteral("*.vhd"),
    QStringLiteral("*.vo1"),         QStringLiteral("*.vo2"),      QStringLiteral("*.vsv"),
    QStringLiteral("*.vud"),         QStringLiteral("*.iso"),      QStringLiteral("*.dmg"),
    QStringLiteral("*.sparseimage"), QStringLiteral("*.sys"),      QStringLiteral("*.cab"),
    QStringLiteral("*.exe"),         QStringLiteral("*.msi"),      QStringLiteral("*.dll"),
    QStringLiteral("*.dl_"),         QStringLiteral("*.wim"),      QStringLiteral("*.ost"),
    QStringLiteral("*.o"),           QStringLiteral("*.qtch"),     QStringLiteral("*.log"),
    QStringLiteral("*.ithmb"),       QStringLiteral("*.vmdk"),     QStringLiteral("*.vmem"),
    QStringLiteral("*.vmsd"),        QStringLiteral("*.vmsn"),     QStringLiteral("*.vmx"),
    QStringLiteral("*.vmxf"),        QStringLiteral("*.menudata"), QStringLiteral("*.appicon"),
    QStringLiteral("*.appinfo"),     QStringLiteral("*.pva"),      QStringLiteral("*.pvs"),
    QStringLiteral("*.pvi"),         QStringLiteral("*.pvm"),      QStringLiteral("*.fdd"),
    QStringLiteral("*.hds"),         QStringLiteral("*.drk"),      QStringLiteral("*.mem"),
    QStringLiteral("*.nvram"),       QStringLiteral("*.hdd"),
};

// Inside the user's home folder: caches, the trash, container storage, snap
// packages' data, Flatpak apps' caches.
const QStringList LINUX_HOME_FOLDERS = {
    QStringLiteral(".cache"),
    QStringLiteral(".local/share/Trash"),
    QStringLiteral(".local/share/containers"),
    QStringLiteral("snap"),
    QStringLiteral(".var/app/*/cache"),
};

// At any depth (the engine matches a pattern without a leading slash against
// every run of path components): what a build or an installer makes again, the
// Steam client's caches wherever its folder lies, temporary files.
const QStringList LINUX_PATTERNS = {
    QStringLiteral("node_modules"),
    QStringLiteral("__pycache__"),
    QStringLiteral(".venv"),
    QStringLiteral("*.tmp"),
    QStringLiteral("Steam/appcache"),
    QStringLiteral("Steam/depotcache"),
    QStringLiteral("steamapps/shadercache"),
    QStringLiteral("steamapps/downloading"),
    QStringLiteral("steamapps/temp"),
};

} // namespace

QString DEFAULT_MAC_INCLUSIONS()
{
    return QStringLiteral("/");
}
QString DEFAULT_WIN_INCLUSIONS()
{
    return QStringLiteral("C:/");
}

QString DEFAULT_MAC_EXCLUSIONS(Platform platform)
{
    return (MAC_FOLDERS + SHARED_PATTERNS + QStringList {posix_path(HOME_PATH(), platform)})
        .join(QLatin1Char(','));
}

QString DEFAULT_WIN_EXCLUSIONS(Platform platform)
{
    return (WIN_FOLDERS + SHARED_PATTERNS + QStringList {posix_path(HOME_PATH(), platform)})
        .join(QLatin1Char(','));
}

QString DEFAULT_LINUX_INCLUSIONS()
{
    return QDir::homePath();
}

QString DEFAULT_LINUX_EXCLUSIONS()
{
    QStringList entries;
    for (const QString &folder : LINUX_HOME_FOLDERS)
        entries << QDir::homePath() + QLatin1Char('/') + folder;
    return (entries + LINUX_PATTERNS + SHARED_PATTERNS + QStringList {HOME_PATH()})
        .join(QLatin1Char(','));
}

QString default_inclusions(Platform platform, const QStringList &windows_drives)
{
    switch (platform) {
    case Platform::Windows:
        return windows_drives.isEmpty() ? DEFAULT_WIN_INCLUSIONS()
                                        : windows_drives.join(QLatin1Char(','));
    case Platform::Mac:
        return DEFAULT_MAC_INCLUSIONS();
    case Platform::Linux:
        return DEFAULT_LINUX_INCLUSIONS();
    case Platform::Other:
        break;
    }
    return QString();
}

QString default_exclusions(Platform platform)
{
    switch (platform) {
    case Platform::Windows:
        return DEFAULT_WIN_EXCLUSIONS(platform);
    case Platform::Mac:
        return DEFAULT_MAC_EXCLUSIONS(platform);
    case Platform::Linux:
        return DEFAULT_LINUX_EXCLUSIONS();
    case Platform::Other:
        break;
    }
    return QString();
}

// ---- config.ini on disk -----------------------------------------------------
//
// A save takes the configuration's text while it is locked and writes the file
// after unlocking it, so no reader of the configuration (the window's reload
// every second among them) waits for the disk. Saves are numbered when their
// text is taken; the file always ends with the newest text, and a save whose
// text was overtaken before it got to the disk is served by the newer write. A
// reload merges the file only when no save was taken since the file was last
// written and none is taken while it reads: otherwise the file is older than
// memory, and merging it would undo changes.

namespace {

struct ConfigFile
{
    // Guards the newest text and the numbering of saves.
    QMutex text_mutex;
    // The newest state of config.ini: its text, or nothing for a deleted file.
    std::optional<QByteArray> newest;
    std::atomic<quint64> taken {0};
    // One write at a time; guards the outcomes below.
    QMutex write_mutex;
    // The newest state a write (or deletion) was tried for, and the newest one
    // that reached the file.
    std::atomic<quint64> written {0};
    quint64 succeeded = 0;
    QString last_error;

    // What the last reload merged: config.ini's path and stamp (taken before it
    // was read) and the configuration's revision right after the merge. While
    // all three are the same, reading the file again would change nothing.
    // Guarded by the configuration's lock.
    struct Merged
    {
        QString path;
        detail::FileStamp stamp;
        quint64 revision = 0;
    };
    std::optional<Merged> merged;
    std::atomic<quint64> reads {0};
};

// A stamp this close to the time it was taken (or later) may not tell the next
// change: a write within the file system's time granularity (a few ms on
// Linux, some 16 ms on NTFS, 2 s on FAT) of the same size, in place or on a
// system without inodes, keeps it. Such a file is read on every reload until
// it is older.
constexpr qint64 RECENT_CHANGE_NS = 2000000000;

ConfigFile &config_file()
{
    static ConfigFile file;
    return file;
}

// Makes `state` the newest state of config.ini; answers its number.
quint64 take_config_state(std::optional<QByteArray> state)
{
    ConfigFile &file = config_file();
    QMutexLocker lock(&file.text_mutex);
    file.newest = std::move(state);
    return ++file.taken;
}

// Brings config.ini up to at least state `number`; throws ConfigError when the
// write (or deletion) that should have done so failed.
void write_config_up_to(quint64 number)
{
    ConfigFile &file = config_file();
    QMutexLocker write_lock(&file.write_mutex);
    if (file.written < number) {
        std::optional<QByteArray> state;
        quint64 newest = 0;
        {
            QMutexLocker lock(&file.text_mutex);
            state = file.newest;
            newest = file.taken;
        }
        QString error;
        bool ok = true;
        if (state) {
            ok = write_file_atomic(CONFIG_PATH(), *state, Durability::Synced, &error);
            if (!ok)
                error = QStringLiteral("Cannot write %1: %2").arg(CONFIG_PATH(), error);
        } else {
            QFile current(CONFIG_PATH());
            ok = !current.exists() || current.remove();
            if (!ok)
                error = QStringLiteral("Cannot delete %1: %2")
                            .arg(CONFIG_PATH(), current.errorString());
        }
        if (ok)
            file.succeeded = newest;
        else
            file.last_error = error;
        file.written = newest;
    }
    // Served by a newer write that failed: this state did not reach the file either.
    if (file.succeeded < number)
        throw ConfigError(file.last_error);
}

// Writes (or with nothing, deletes) config.ini now, as the newest state.
void put_config_file(std::optional<QByteArray> state)
{
    write_config_up_to(take_config_state(std::move(state)));
}

} // namespace

void load_config()
{
    ConfigFile &file = config_file();
    const quint64 written = file.written;
    if (file.taken != written)
        return; // a save is on its way: the file is older than memory
    const QString path = CONFIG_PATH();
    // The clock before the stamp: a file older than this reading is older than
    // the stamp too.
    const qint64 now_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    const std::optional<detail::FileStamp> stamp = detail::file_stamp(path);
    bool unchanged = false;
    config().transaction([&](IniFile &c) {
        unchanged = stamp && file.merged && file.merged->path == path
            && file.merged->stamp == *stamp && file.merged->revision == c.revision();
        // Forgotten until a read merges again: a file that fails to parse must
        // not leave an older one's stamp behind for a later file to match.
        if (!unchanged)
            file.merged.reset();
    });
    if (unchanged)
        return;
    ++file.reads;
    IniFile from_file;
    if (!from_file.read_file(path))
        return;
    config().transaction([&](IniFile &c) {
        if (file.taken != written || file.written != written)
            return;
        c.merge(from_file);
        if (stamp && stamp->modified_ns <= now_ns - RECENT_CHANGE_NS)
            file.merged = ConfigFile::Merged {path, *stamp, c.revision()};
    });
}

quint64 config_file_reads()
{
    return config_file().reads;
}

void save_config()
{
    config().transaction([](IniFile &c) {
        const quint64 number = take_config_state(c.to_string().toUtf8());
        c.after_transaction([number] { write_config_up_to(number); });
    });
}

void copy_config_with_username()
{
    IniFile &c = config();
    c.transaction([](IniFile &c) {
        const QString meta = QStringLiteral("meta");
        const QString username = c.get(meta, QStringLiteral("username"), QString()).trimmed();
        c.add_section(meta);
        c.set(meta, QStringLiteral("auth_token"), QString());
        if (username.isEmpty())
            throw ConfigError(QStringLiteral("Username is not set in config."));
        if (!is_usable_username(username))
            throw ConfigError(QStringLiteral("Username cannot name a file: ") + username);
        const QString path = user_config_path(username);
        c.write_file(path);
        print_line(QStringLiteral("Config file saved as ") + path);
        if (QFileInfo::exists(CONFIG_PATH()) || QFileInfo(CONFIG_PATH()).isSymLink()) {
            // As the newest state: a save taken before must not bring the file back.
            put_config_file(std::nullopt);
            print_line(QStringLiteral("Deleted old config file: ") + CONFIG_PATH());
        }
    });
}

bool is_user_config_path_exists(const QString &username)
{
    const bool exists = is_usable_username(username) && QFile::exists(user_config_path(username));
    if (!exists)
        print_line(QStringLiteral("Config file for user '") + username
                   + QStringLiteral("' not found."));
    return exists;
}

bool restore_config_from_username(const QString &username)
{
    if (!is_usable_username(username))
        return false;
    const QString copy_path = user_config_path(username);
    if (!QFile::exists(copy_path))
        return false;
    bool restored = false;
    config().transaction([&](IniFile &c) {
        const QString meta = QStringLiteral("meta");
        const QString token = c.get(meta, QStringLiteral("auth_token"), QString());
        IniFile copy;
        copy.read_file(copy_path);
        copy.add_section(meta);
        copy.set_text(meta, QStringLiteral("auth_token"), token);
        // Written before the copy goes: a failure here leaves the copy in place.
        put_config_file(copy.to_string().toUtf8());
        QFile::remove(copy_path);
        print_line(QStringLiteral("Config restored from ") + copy_path + QStringLiteral(" to ")
                   + CONFIG_PATH() + QStringLiteral(", keeping auth_token intact."));
        // What load_config would merge from the file just written.
        c.merge(copy);
        restored = true;
    });
    return restored;
}

} // namespace corvane
