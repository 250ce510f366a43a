#pragma once
// The configuration store: "config.ini" in the home folder, one process-wide
// object shared by every thread, its saves, the set-up's default lists and the
// per-user copies kept at logout.

#include "core/config_start.h"
#include "core/config_upgrade.h"
#include "core/inifile.h"
#include "core/util.h"

#include <QString>
#include <QStringList>

namespace corvane {

// The process-wide configuration.
IniFile &config();

// Builds the fresh configuration (today's date for the maintenance date).
IniFile fresh_config();

// The path lists a set-up writes, comma-joined as config.ini keeps them; the
// upgrade gives them back to a file that has lost them. The exclusions end with
// the program's own home folder (forward slashes). On Windows the inclusions
// are the given drives, "C:/" when there are none; on Linux the user's home
// folder, without its caches, trash and other rebuildable or volatile folders
// (the README lists them); on any other system both are empty.
QString DEFAULT_MAC_INCLUSIONS();
QString DEFAULT_WIN_INCLUSIONS();
QString DEFAULT_MAC_EXCLUSIONS(Platform platform = Platform::Mac);
QString DEFAULT_WIN_EXCLUSIONS(Platform platform = Platform::Windows);
QString DEFAULT_LINUX_INCLUSIONS();
QString DEFAULT_LINUX_EXCLUSIONS();
QString default_inclusions(Platform platform, const QStringList &windows_drives);
QString default_exclusions(Platform platform);

// Merges the file into the in-memory configuration; a missing file changes
// nothing. A file that cannot be parsed throws ConfigParseError and leaves the
// in-memory configuration as it was. While a save of this process is on its
// way to the file, the file is older than memory and nothing is merged.
//
// The control panel calls it every second, so an unchanged file costs one
// stat(): it is read only when its inode, size or modification time (with
// nanoseconds) differ from those of the file last merged, when the
// configuration changed since that merge, or when that file had changed
// within two seconds of being looked at (a second change so soon may keep
// all three).
void load_config();
// How many times load_config has read config.ini (or found it missing) rather
// than found it unchanged; for tests.
quint64 config_file_reads();
// Writes the whole in-memory configuration to "config.ini", atomically and
// flushed to the disk. The text is taken at once; the file is written once the
// configuration is unlocked (inside a transaction: when it ends), so reloads
// and readers never wait for the disk. Throws ConfigError when the file could
// not be written (then the old file stays).
void save_config();
// Logout: saves the per-user copy (without token) and deletes "config.ini".
// Throws ConfigError("Username is not set in config.") when no user name is set.
void copy_config_with_username();
bool is_user_config_path_exists(const QString &username);
bool restore_config_from_username(const QString &username);

} // namespace corvane
