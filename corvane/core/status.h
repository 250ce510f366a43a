#pragma once
// The three status files through which the backup worker and the client
// initialisation tell the main window what is going on. Each holds one
// finished text, UTF-8, no line end, replaced whole on every write.

#include <QDateTime>
#include <QString>

namespace corvane {

// Replaces the file's content atomically, so a reader never sees half a text,
// without waiting for the disk. A write that fails leaves the old text, is
// logged when such failures begin for that file, and answers false.
bool save_generic(const QString &path, const QString &text);
// The whole content; a missing or unreadable file reads as empty text.
QString get_generic(const QString &path);

void save_last_backed_up(const QString &text);
QString get_last_backed_up();
void save_selected_files(const QString &text);
QString get_selected_files();
void save_current_status(const QString &text);
QString get_current_status();

// The texts the worker writes, in the current language. English keeps the
// forms it has always had ("1,234 files / 1.50 KB", "Processing notes.txt",
// "05:30 PM on Jan 21 2021"); the other languages use their plural forms and
// their own ways of writing numbers, dates and times.
QString selected_files_text(qint64 files, qint64 bytes);
// A size in pretty_bytes's units ("1.20 GB") with the language's decimal
// separator.
QString size_text(double bytes);
QString processing_text(const QString &file_name);
QString backed_up_time_text(const QDateTime &when);

} // namespace corvane
