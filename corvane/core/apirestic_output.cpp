/*
 * Turns what the engine writes into lines, progress figures, counts and one-line error texts,
 * working on bytes alone. A caller feeds pieces to the splitter, takes lines until it gets
 * nothing, and at the end of the stream calls finish() until that gives nothing too. The splitter
 * keeps one buffer with two offsets that move forward together, so handing on a line moves no
 * bytes. Backup lines, restore lines and unread-item errors all pass through parse_backup_line(),
 * which lets only JSON objects reach the code that reads their members.
 */
#include "core/apirestic_output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace corvane::apirestic {

// ---- LineSplitter -------------------------------------------------------------

LineSplitter::LineSplitter(qsizetype max_line_bytes)
    : m_max(std::max<qsizetype>(1, max_line_bytes))
{
}

void LineSplitter::compact()
{
    // Handed-on bytes are dropped once they are at least half of the buffer,
    // so every byte is moved a bounded number of times.
    if (m_start == 0)
        return;
    if (m_start >= m_buffer.size()) {
        m_buffer.clear();
        m_start = m_scanned = 0;
    } else if (m_start >= m_buffer.size() / 2) {
        // The offsets shift by the same amount, so the searched part of the pending line stays
        // known. With 100 bytes buffered, m_start 40 moves nothing, while m_start 50 brings the
        // last 50 bytes to the front.
        m_buffer.remove(0, m_start);
        m_scanned -= m_start;
        m_start = 0;
    }
}

bool LineSplitter::end_skip_in_buffer()
{
    const qsizetype end = m_buffer.indexOf('\n', m_start);
    if (end < 0) {
        // No line end means that everything buffered belongs to the cut line. The skip stays on,
        // and feed() relies on the buffer being empty in this case.
        m_buffer.clear();
        m_start = m_scanned = 0;
        return false;
    }
    m_skipping = false;
    m_start = m_scanned = end + 1;
    return true;
}

void LineSplitter::feed(QByteArrayView data)
{
    // The old buffer must be checked first, since the cut line may already end there. With a limit
    // of 4, "abcdefg" is handed on as "abcd"; a following piece "hi\njk" then leaves only "jk" in
    // the buffer.
    if (m_skipping && !end_skip_in_buffer()) {
        // Nothing of the cut line is kept while its end has not come.
        const qsizetype end = data.indexOf('\n');
        if (end < 0)
            return;
        m_skipping = false;
        data = data.sliced(end + 1);
    }
    if (data.isEmpty())
        return;
    compact();
    m_buffer.append(data);
}

std::optional<LineSplitter::Line> LineSplitter::next_line()
{
    if (m_skipping && !end_skip_in_buffer())
        return std::nullopt;
    // Only bytes not searched before are searched now, and never more than
    // the longest line allows.
    const qsizetype limit_end = std::min(m_buffer.size(), m_start + m_max + 1);
    // limit_end reaches one byte past the limit so that a line of exactly m_max bytes is found
    // together with its line end. With a limit of 4, "abcd\n" comes out whole and "abcde" is cut.
    // A "\r" counts towards the limit, as it is removed only after the search.
    qsizetype end = -1;
    if (m_scanned < limit_end) {
        end = QByteArrayView(m_buffer).first(limit_end).indexOf('\n', m_scanned);
        m_scanned = end < 0 ? limit_end : end;
    }
    if (end >= 0) {
        Line line;
        line.text = m_buffer.mid(m_start, end - m_start);
        if (line.text.endsWith('\r'))
            line.text.chop(1);
        m_start = m_scanned = end + 1;
        return line;
    }
    // Exactly m_max bytes without a line end are not cut yet: the next byte may be that line end.
    if (m_buffer.size() - m_start > m_max) {
        Line line;
        line.text = m_buffer.mid(m_start, m_max);
        line.cut = true;
        m_start = m_scanned = m_start + m_max;
        m_skipping = true;
        return line;
    }
    return std::nullopt;
}

std::optional<LineSplitter::Line> LineSplitter::finish()
{
    if (std::optional<Line> line = next_line())
        return line;
    // The rest of a cut line is dropped even when its line end never comes, so it can't appear as
    // a line of its own. The reset also leaves the splitter ready for a new stream.
    if (m_skipping || m_start >= m_buffer.size()) {
        m_buffer.clear();
        m_start = m_scanned = 0;
        m_skipping = false;
        return std::nullopt;
    }
    Line line;
    line.text = m_buffer.mid(m_start, m_max);
    line.cut = m_buffer.size() - m_start > m_max;
    m_buffer.clear();
    m_start = m_scanned = 0;
    return line;
}

// ---- Backup lines -----------------------------------------------------------------

std::optional<qint64> engine_integer(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = std::trunc(value.toDouble());
        // 2^63 is the first double outside the range; converting it, or NaN,
        // would be undefined.
        constexpr double LIMIT = 9223372036854775808.0;
        if (!std::isfinite(number) || number >= LIMIT || number < -LIMIT)
            return std::nullopt;
        return qint64(number);
    }
    // Surrounding blanks are accepted, so " 42 " gives 42, while "4.2" or a number too large for
    // 64 bits fails the conversion and gives none.
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        if (ok)
            return number;
    }
    if (value.isBool())
        return qint64(value.toBool());
    return std::nullopt;
}

BackupMessage backup_message(const QJsonObject &message)
{
    BackupMessage out;
    // Writes both counts or neither, so a missing or unreadable value leaves an earlier pair as it
    // was.
    auto take_counts = [&](const QString &files_key, const QString &bytes_key) {
        if (!message.contains(files_key) || !message.contains(bytes_key))
            return;
        const auto files = engine_integer(message.value(files_key));
        const auto bytes = engine_integer(message.value(bytes_key));
        if (files && bytes) {
            out.files = files;
            out.bytes = bytes;
        }
    };
    take_counts(QStringLiteral("files_done"), QStringLiteral("bytes_done"));
    const QJsonArray current = message.value(QLatin1String("current_files")).toArray();
    if (!current.isEmpty())
        out.current_file = current.first().toString();
    // Read after the running counts, so the totals of a summary replace them when a message
    // carries both.
    if (message.value(QLatin1String("message_type")).toString() == QLatin1String("summary")) {
        take_counts(QStringLiteral("total_files_processed"),
                    QStringLiteral("total_bytes_processed"));
        out.summary = true;
    }
    return out;
}

BackupLine parse_backup_line(QByteArrayView line)
{
    BackupLine out;
    const QByteArrayView text = line.trimmed();
    if (text.isEmpty())
        return out;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toByteArray(), &error);
    // Valid JSON that is not an object, such as an array, is marked NotJson as well, so a Message
    // has an object to read.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        out.kind = BackupLine::NotJson;
        return out;
    }
    out.kind = BackupLine::Message;
    out.object = document.object();
    return out;
}

void UnreadItemCounter::feed(QByteArrayView data)
{
    m_lines.feed(data);
    // Drained after each piece, so that between calls the splitter holds no more than an
    // unfinished line.
    while (const std::optional<LineSplitter::Line> line = m_lines.next_line())
        take(line->text);
}

qint64 UnreadItemCounter::finish()
{
    while (const std::optional<LineSplitter::Line> line = m_lines.finish())
        take(line->text);
    return m_items.size() + m_unnamed;
}

void UnreadItemCounter::take(QByteArrayView line)
{
    // Most of what the engine writes there is no such error; it is not parsed.
    if (!line.contains(QByteArrayView("\"during\"")))
        return;
    const BackupLine parsed = parse_backup_line(line);
    if (parsed.kind != BackupLine::Message
        || parsed.object.value(QLatin1String("message_type")).toString() != QLatin1String("error"))
        return;
    const QString during = parsed.object.value(QLatin1String("during")).toString();
    const bool reading = during == QLatin1String("archival");
    if (!reading && during != QLatin1String("scan"))
        return;
    const QString item = parsed.object.value(QLatin1String("item")).toString();
    if (item.isEmpty() || m_items.contains(item))
        return;
    // Once the set is full, an unknown item counts only by its reading error. A new path that
    // fails both scan and reading then adds 1, not 2, because the scan error alone adds nothing.
    if (m_items.size() < MAX_NAMED_ITEMS)
        m_items.insert(item);
    else if (reading)
        // A scan error is as a rule followed by the item's reading error.
        ++m_unnamed;
}

QString path_base_name(const QString &path, bool backslash_separates)
{
    // Without a separator this is -1, so mid(0) below returns the whole text. A path that ends in
    // a separator gives an empty name.
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (backslash_separates)
        cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

QString shorten_for_display(const QString &text, qsizetype max_chars)
{
    if (text.size() <= max_chars)
        return text;
    if (max_chars < 3)
        return QString(QChar(0x2026));
    // One character is set aside for the ellipsis. For a limit of 160 the room is 159: 80
    // characters from the start and 79 from the end.
    const qsizetype room = max_chars - 1;
    qsizetype head = room - room / 2;
    qsizetype tail_start = text.size() - room / 2;
    // Both corrections drop the half pair instead of adding its other half, so the result can only
    // get shorter than the limit.
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail_start < text.size() && text.at(tail_start).isLowSurrogate())
        ++tail_start;
    return text.first(head) + QChar(0x2026) + text.sliced(tail_start);
}

// ---- Restore lines ------------------------------------------------------------

std::optional<QString> restore_progress_from_line(QByteArrayView line)
{
    const BackupLine parsed = parse_backup_line(line);
    if (parsed.kind != BackupLine::Message)
        return std::nullopt;
    const QString type = parsed.object.value(QLatin1String("message_type")).toString();
    if (type == QLatin1String("summary"))
        return QStringLiteral("100.00");
    if (type != QLatin1String("status"))
        return std::nullopt;
    const QJsonValue fraction = parsed.object.value(QLatin1String("percent_done"));
    if (!fraction.isDouble())
        return std::nullopt;
    // The engine's fraction runs from 0 to 1; anything else is shown at the nearer end.
    const double percent = std::clamp(fraction.toDouble(), 0.0, 1.0) * 100.0;
    return QString::number(percent, 'f', 2);
}

std::optional<RestoreStatus> restore_status_from_line(QByteArrayView line)
{
    const BackupLine parsed = parse_backup_line(line);
    if (parsed.kind != BackupLine::Message)
        return std::nullopt;
    const QJsonObject &message = parsed.object;
    const QString type = message.value(QLatin1String("message_type")).toString();
    RestoreStatus status;
    if (type == QLatin1String("summary")) {
        status.summary = true;
        status.fraction = 1;
    } else if (type == QLatin1String("status")) {
        const QJsonValue fraction = message.value(QLatin1String("percent_done"));
        if (!fraction.isDouble())
            return std::nullopt;
        status.fraction = std::clamp(fraction.toDouble(), 0.0, 1.0);
    } else {
        return std::nullopt;
    }
    const auto count = [&message](const char *key) {
        return engine_integer(message.value(QLatin1String(key)));
    };
    const std::optional<qint64> total_files = count("total_files");
    const std::optional<qint64> total_bytes = count("total_bytes");
    // One total is enough to set has_totals; the other then stays 0, which also holds its restored
    // count at 0.
    if (total_files || total_bytes) {
        status.has_totals = true;
        // The totals are raised to at least 0 before they serve as upper bounds, because
        // std::clamp needs a lower bound no greater than the upper one. With 10 total files, a
        // reported 12 restored becomes 10.
        status.total_files = std::max<qint64>(total_files.value_or(0), 0);
        status.total_bytes = std::max<qint64>(total_bytes.value_or(0), 0);
        status.files_restored
            = std::clamp<qint64>(count("files_restored").value_or(0), 0, status.total_files);
        status.bytes_restored
            = std::clamp<qint64>(count("bytes_restored").value_or(0), 0, status.total_bytes);
    }
    return status;
}

// ---- Error output ---------------------------------------------------------------

bool is_lock_failure(int exit_code, const QString &message)
{
    return exit_code == ENGINE_LOCK_FAILED_EXIT_CODE
        || message.contains(QLatin1String("repository is already locked"));
}

namespace {

// Terminal control sequences ("\x1b[2K" and the like) and control characters
// other than line ends are no part of a message.
QString without_controls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0x1b) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('[')) {
                // Skips the escape and the bracket, then runs to the final byte, which the outer
                // loop steps over. In "\x1b[2K" that is the "K". A sequence that never ends takes
                // the rest of the text with it.
                i += 2;
                while (i < text.size()
                       && !(text.at(i).unicode() >= 0x40 && text.at(i).unicode() <= 0x7e))
                    ++i;
            }
            continue;
        }
        // A lone "\r" becomes a line end, so text that a terminal would overwrite in place is
        // split into separate lines.
        if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0)))
            out += text.at(i);
        else if (c == '\r')
            out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

QString engine_error_message(QByteArrayView error_output, qsizetype max_chars)
{
    // The message closes the output; a long output is read from its end only.
    constexpr qsizetype TAIL_BYTES = 64 * 1024;
    if (error_output.size() > TAIL_BYTES)
        error_output = error_output.last(TAIL_BYTES);
    const QStringList lines
        = without_controls(QString::fromUtf8(error_output)).split(QLatin1Char('\n'));
    QString message;
    QString last_text;
    // A later exit_error replaces an earlier one. Text that fails to parse gives an empty object
    // and so changes only last_text.
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        last_text = line;
        if (!line.startsWith(QLatin1Char('{')))
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value(QLatin1String("message_type")).toString() == QLatin1String("exit_error"))
            message = object.value(QLatin1String("message")).toString();
    }
    if (message.isEmpty())
        message = last_text;

    QStringList parts;
    // Controls are removed a second time because JSON can carry them as escapes, which become real
    // characters only when parsed. Empty parts are dropped, so "a\n\n b" becomes "a; b".
    for (const QString &part : without_controls(message).split(QLatin1Char('\n'))) {
        const QString kept = part.simplified();
        if (!kept.isEmpty())
            parts << kept;
    }
    QString out = parts.join(QStringLiteral("; "));
    if (out.size() > std::max<qsizetype>(1, max_chars)) {
        // Leaves room for the ellipsis: a limit of 1000 keeps 999 characters, or 998 if the cut
        // would split a pair.
        qsizetype keep = std::max<qsizetype>(1, max_chars) - 1;
        if (keep > 0 && out.at(keep - 1).isHighSurrogate())
            --keep;
        out = out.first(keep) + QChar(0x2026);
    }
    return out;
}

} // namespace corvane::apirestic
