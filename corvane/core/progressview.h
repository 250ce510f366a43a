#pragma once
// What the control panel and the tray say about a running backup, a stopped
// one and the counts, from the worker's progress record (core/backupprogress.h),
// in words of the translation domain MainWindow and the current language's
// number format. The status files keep their own texts; these stand beside them.

#include "core/backupprogress.h"
#include "core/passoutcome.h"
#include "core/status.h"

#include <QDateTime>
#include <QString>

namespace corvane {

// "23%" ("23 %" in German): a whole percent in the language's own way.
QString percent_text(int percent);
// "about 14 min left", "about 2 h 5 min left", "less than a minute left".
QString time_left_text(qint64 seconds);
// "2.00 MB/s".
QString rate_text(double bytes_per_second);
// "1 file / 1.50 KB", "2 files / 3.00 KB": the selected-files text with the
// language's plural forms (English included).
QString shown_selected_files(qint64 files, qint64 bytes);

// The line under the bar: "23% · 1.20 GB of 5.30 GB · about 14 min left ·
// 2.00 MB/s" while the engine reads, what was read while it only sends, and
// nothing when no backup runs.
QString progress_text(const BackupProgressRecord &record);
// The status row while a backup runs: "Backing up …" in place of "Preparing
// for backup" once the engine reports, and "Uploading …" once every file is
// read; otherwise the status file's text as it stands.
QString progress_status_text(const BackupProgressRecord &record, const QString &status_text);
// "Backup stopped — the last complete backup is from …" (or that none has
// completed yet).
QString stopped_text(const QDateTime &last_success);
// The tray's one line for a running backup: "Backing up: 23% · 1.20 GB of
// 5.30 GB · about 14 min left", "Uploading …".
QString progress_summary(const BackupProgressRecord &record);
// The tray menu's state entry: "Backing up: 23%", "Uploading …", "Backup
// stopped", "Last backup failed: …", "Last backup: today 14:05", "No backup
// yet".
QString tray_state_text(const BackupProgressRecord &record, bool running,
                        const OutcomeState &outcomes, const QDateTime &now);

} // namespace corvane
