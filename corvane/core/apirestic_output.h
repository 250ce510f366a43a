#pragma once
// What the engine writes, read without a process or a thread: its standard
// output cut into lines, a backup line turned into progress values, a restore
// line into a percentage text, and the error message of a failed run. Only Qt
// Core is needed, so the fuzzers can take these apart on their own.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

namespace corvane::apirestic {

// The longest engine output line handed on whole. The engine's lines are a few
// hundred bytes; one longer than this is a runaway (or a hostile file name) and
// would otherwise be held in memory however long it grows.
constexpr qsizetype MAX_ENGINE_LINE_BYTES = 1024 * 1024;
// The longest status text written for display; a longer one keeps its start
// and its end around an ellipsis.
constexpr qsizetype MAX_STATUS_CHARS = 160;

// Cuts a byte stream into lines. Each byte is searched for a line end once,
// whatever the size of the pieces it arrives in, and a line longer than the
// limit is handed on cut to the limit as soon as that much of it is there; the
// rest of it, up to its line end, is dropped as it arrives.
class LineSplitter
{
public:
    struct Line
    {
        QByteArray text; // without "\n" (and without a "\r" before it)
        bool cut = false; // the line was longer than the limit
    };

    explicit LineSplitter(qsizetype max_line_bytes = MAX_ENGINE_LINE_BYTES);

    void feed(QByteArrayView data);
    // The next line, or nothing until more data is fed.
    std::optional<Line> next_line();
    // At the end of the stream: the lines still held, then the last one if it
    // had no line end, then nothing.
    std::optional<Line> finish();
    // Bytes held back for an unfinished line.
    qsizetype pending() const { return m_buffer.size() - m_start; }

private:
    void compact();
    // Drops the rest of a cut line from the buffer; false while its end has not come.
    bool end_skip_in_buffer();

    qsizetype m_max;
    QByteArray m_buffer;
    qsizetype m_start = 0; // first byte not yet handed on
    qsizetype m_scanned = 0; // bytes before this hold no line end
    bool m_skipping = false; // dropping the rest of a cut line
};

// A count as the engine writes it: a whole number (a fraction is cut off), a
// text of digits or a boolean. Anything else, and a number out of range, is none.
std::optional<qint64> engine_integer(const QJsonValue &value);

// The members of one backup message that the worker uses.
struct BackupMessage
{
    // Both present or both absent: a message that has only one changes nothing.
    std::optional<qint64> files;
    std::optional<qint64> bytes;
    // The first entry of current_files, as written.
    std::optional<QString> current_file;
    bool summary = false;
};
BackupMessage backup_message(const QJsonObject &message);

// One line of the backup's output. Blank lines are nothing; a line that is not
// a JSON object is marked so (the worker logs it).
struct BackupLine
{
    enum Kind { Blank, NotJson, Message };
    Kind kind = Blank;
    QJsonObject object;
};
BackupLine parse_backup_line(QByteArrayView line);

// The last component of a path; on Windows "\" separates as well.
QString path_base_name(const QString &path, bool backslash_separates);
// `text` unchanged when short enough, else its start, "…" and its end, in at
// most `max_chars` characters; a character pair is never split.
QString shorten_for_display(const QString &text, qsizetype max_chars = MAX_STATUS_CHARS);

// One line of the restore's output: the progress text ("42.10") of a status
// message, "100.00" for the summary, nothing for anything else (blank lines,
// lines that are not JSON, other messages, a status without a number).
std::optional<QString> restore_progress_from_line(QByteArrayView line);

// The figures of one restore status line or of the summary: the fraction done
// (1 for the summary) and, when the engine counts them (it leaves out a count
// that is 0), files and bytes restored of the totals.
struct RestoreStatus
{
    double fraction = 0;
    bool has_totals = false;
    qint64 files_restored = 0;
    qint64 total_files = 0;
    qint64 bytes_restored = 0;
    qint64 total_bytes = 0;
    bool summary = false;
};
std::optional<RestoreStatus> restore_status_from_line(QByteArrayView line);

// The engine's exit code when it made the snapshot but could not read some of
// the files and folders it was given ("at least one source file could not be
// read").
constexpr int ENGINE_SOURCE_UNREAD_EXIT_CODE = 3;

// Counts the files and folders a backup could not read from the JSON error
// lines the engine writes to its error output ("during" "scan" or "archival",
// the path in "item"): each item once, whether its scan, its reading or both
// failed. Other lines, JSON or not, count nothing.
class UnreadItemCounter
{
public:
    // Items remembered by name. Past this many, an item is no longer told
    // apart from the ones before it: each further reading error counts one.
    static constexpr qsizetype MAX_NAMED_ITEMS = 100000;

    // The error output, in pieces of any size.
    void feed(QByteArrayView data);
    // At the end of the output: the count, the last line included.
    qint64 finish();

private:
    void take(QByteArrayView line);

    LineSplitter m_lines;
    QSet<QString> m_items;
    qint64 m_unnamed = 0;
};

// The engine's exit code when it could not lock the repository.
constexpr int ENGINE_LOCK_FAILED_EXIT_CODE = 11;
// Whether a failed run failed on a repository lock: by its exit code, or by
// the engine's message for an engine that does not give that code.
bool is_lock_failure(int exit_code, const QString &message);

// The engine's own words for a failed run, from what it wrote to its error
// output: the message of its closing JSON error, else its last line of text.
// One line (its line breaks become "; "), terminal escapes and control
// characters removed, at most `max_chars` characters.
QString engine_error_message(QByteArrayView error_output, qsizetype max_chars = 1000);

} // namespace corvane::apirestic
