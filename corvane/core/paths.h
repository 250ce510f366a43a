#pragma once
// Where the program keeps its files (the home folder) and where it finds the
// assets it ships.

#include "core/util.h"

#include <QString>

namespace corvane {

struct HomeTightening;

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

// Creates the home folder and its subfolders, each 0700 (existing folders are
// fine), closes an existing home folder that other users could read
// (tighten_home, in core/files.h; what it did goes to `tightened`) and rewrites
// the version file; on macOS also ~/Library/LaunchAgents. Elsewhere an empty
// ~/Library/LaunchAgents left by earlier versions is removed, and ~/Library
// with it when nothing else is in it. Returns false when any of them could not
// be created or written.
bool prepare_home(HomeTightening *tightened = nullptr, Platform platform = current_platform());

// Whether the engine's cache folder holds anything yet.
bool restic_cache_ready();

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
// The warning images of a failed or overdue backup: the control panel's (for a
// light and a dark desktop) and the tray icon's variants of the two logos.
QString WARNING_PATH();
QString WARNING_DARK_PATH();
QString LOGO_PADDED_WHITE_WARNING();
QString LOGO_PADDED_BLACK_WARNING();

} // namespace corvane
