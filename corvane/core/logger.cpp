/*
 * Writes level-filtered lines to a daily log file, deletes dated logs past their age, and masks
 * secrets in text. get_logger() takes the level from the configuration on first use and points the
 * one shared Logger at today's file on each call, so the file changes with the date and needs no
 * timer. On the masking side, describe_body() handles a whole body and redact_secrets() handles
 * text with JSON inside it. Both go through masked_json(), which checks size and depth before the
 * recursive mask_secrets() runs.
 */
#include "core/logger.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/files.h"
#include "core/paths.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <climits>
#include <optional>

namespace corvane {

LogLevel log_level_from_name(const QString &name)
{
    const QString n = name.trimmed().toUpper();
    if (n == QLatin1String("DEBUG"))
        return LogLevel::Debug;
    if (n == QLatin1String("INFO"))
        return LogLevel::Info;
    if (n == QLatin1String("WARNING") || n == QLatin1String("WARN"))
        return LogLevel::Warning;
    if (n == QLatin1String("CRITICAL") || n == QLatin1String("FATAL"))
        return LogLevel::Critical;
    if (n == QLatin1String("NOTSET"))
        return LogLevel::NotSet;
    // "ERROR" has no test of its own: it ends here together with empty and unknown names.
    return LogLevel::Error;
}

QString log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::NotSet:
        return QStringLiteral("NOTSET");
    case LogLevel::Debug:
        return QStringLiteral("DEBUG");
    case LogLevel::Info:
        return QStringLiteral("INFO");
    case LogLevel::Warning:
        return QStringLiteral("WARNING");
    case LogLevel::Error:
        return QStringLiteral("ERROR");
    case LogLevel::Critical:
        return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("ERROR");
}

void Logger::log(LogLevel level, const QString &message)
{
    QMutexLocker lock(&m_mutex);
    // The file is closed when attach() could not open it; the line is then dropped without a word.
    if (int(level) < int(m_level) || !m_file.isOpen())
        return;
    const QString line = now_local().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"))
        + QLatin1Char(' ') + log_level_name(level) + QLatin1Char(' ') + message + QLatin1Char('\n');
    // A line that cannot be written is dropped: logging must never stop the program.
    m_file.write(line.toUtf8());
    // Flushed line by line, so what was logged just before a crash has already left the program's
    // buffer.
    m_file.flush();
}

bool Logger::is_enabled_for(LogLevel level) const
{
    QMutexLocker lock(&m_mutex);
    return int(level) >= int(m_level);
}

LogLevel Logger::level() const
{
    QMutexLocker lock(&m_mutex);
    return m_level;
}

void Logger::set_level(LogLevel level)
{
    QMutexLocker lock(&m_mutex);
    m_level = level;
}

QString Logger::file_path() const
{
    QMutexLocker lock(&m_mutex);
    return m_file.fileName();
}

void Logger::attach(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // The usual way out, as get_logger() comes here on each call. exists() is part of the test so
    // that a log deleted while open is made anew, not written to a file that no longer has a name.
    if (m_file.isOpen() && m_file.fileName() == path && m_file.exists())
        return;
    // QFile must not be given another name while it is open, so closing comes first.
    m_file.close();
    m_file.setFileName(path);
    make_private_folder(LOGS_PATH());
    open_private_file(m_file, QIODevice::WriteOnly | QIODevice::Append);
}

namespace {
Logger &shared_logger()
{
    // Made on first use; the language lets only one thread construct it.
    static Logger logger;
    return logger;
}
// Read and written only under g_level_mutex.
bool g_level_initialised = false;
QMutex g_level_mutex;
} // namespace

void init_log_level()
{
    // The configuration is read before taking the level lock, so a thread that
    // holds the configuration's lock and logs cannot deadlock with this one.
    const QString name
        = config().get_or(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    QMutexLocker lock(&g_level_mutex);
    shared_logger().set_level(name.isEmpty() ? LogLevel::Error : log_level_from_name(name));
    g_level_initialised = true;
}

Logger &get_logger()
{
    {
        QMutexLocker lock(&g_level_mutex);
        if (!g_level_initialised) {
            // init_log_level() takes this same mutex, which is not recursive, so it must be free
            // by then. Two threads that arrive first together may both run it; the later one just
            // sets the level once more.
            lock.unlock();
            init_log_level();
        }
    }
    Logger &logger = shared_logger();
    logger.attach(LOGS_PATH() + QStringLiteral("/general-") + today_iso() + QStringLiteral(".txt"));
    return logger;
}

void delete_old_logs()
{
    // The comparison below is strict: on the 20th the cutoff is the 10th, so the log of the 10th
    // stays and that of the 9th goes.
    const QDate cutoff = now_local().date().addDays(-10);
    const QDir dir(LOGS_PATH());
    const QStringList names = dir.entryList({QStringLiteral("*-*.txt")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // "general-Y-M-D.txt" loses its four-character ending, splits into four pieces and drops
        // the first, which leaves Y, M and D. A prefix with a hyphen of its own leaves four
        // pieces, and the file is skipped.
        const QStringList pieces = name.chopped(4).split(QLatin1Char('-')).mid(1);
        QString reason;
        QDate date;
        if (pieces.size() != 3) {
            reason = QStringLiteral("expected a date of three parts, found %1").arg(pieces.size());
        } else {
            bool ok_y = false, ok_m = false, ok_d = false;
            const int y = pieces[0].toInt(&ok_y), m = pieces[1].toInt(&ok_m),
                      d = pieces[2].toInt(&ok_d);
            if (!ok_y || !ok_m || !ok_d)
                reason = QStringLiteral("invalid literal for int(): %1")
                             .arg(pieces.join(QLatin1Char('-')));
            else if (!QDate::isValid(y, m, d))
                reason = QStringLiteral("day is out of range for month");
            else
                date = QDate(y, m, d);
        }
        if (!reason.isEmpty()) {
            print_line(QStringLiteral("⚠️ Log skipped: ") + name + QStringLiteral(": ")
                       + reason);
            continue;
        }
        if (date < cutoff) {
            QFile file(dir.filePath(name));
            if (file.remove())
                print_line(QStringLiteral("Log deleted: ") + name);
            else
                print_line(QStringLiteral("⚠️ Log skipped: ") + name + QStringLiteral(": ")
                           + file.errorString());
        }
    }
}

namespace {

// The key's words in lower case: split at anything that is not a letter or a
// digit, and where a lower-case letter or digit meets an upper-case one.
QStringList key_words(const QString &key)
{
    QStringList words;
    QString word;
    QChar previous;
    for (const QChar c : key) {
        if (!c.isLetterOrNumber()) {
            if (!word.isEmpty())
                words.append(word);
            word.clear();
        } else {
            // A run of capitals stays together: "accessToken" gives "access" and "token", but
            // "APIKey" gives the single word "apikey".
            if (c.isUpper() && (previous.isLower() || previous.isDigit()) && !word.isEmpty()) {
                words.append(word);
                word.clear();
            }
            word += c.toLower();
        }
        previous = c;
    }
    if (!word.isEmpty())
        words.append(word);
    return words;
}

QString length_only(qsizetype size, const char *why)
{
    return QStringLiteral("(%1 bytes, %2)").arg(size).arg(QLatin1String(why));
}

// A walk over the JSON object or array that opens at `start`, strings
// skipped: how deeply it nests (counted until it passes `limit`) and where it
// closes (-1 when it never does).
struct Brackets
{
    int deepest = 0;
    qsizetype end = -1;
};

// Works on UTF-8 bytes as well as on UTF-16 text, because quotes, backslashes and brackets are
// single units in both. For {"a":[1]} it finds a depth of 2 and the end at index 8. The kinds of
// bracket are not compared: "[1}" counts as closed, and the JSON parser is left to refuse it.
template<typename Text> Brackets scan_brackets(const Text &text, qsizetype start, int limit)
{
    Brackets found;
    int depth = 0;
    bool in_string = false;
    for (qsizetype i = start; i < text.size(); ++i) {
        const auto c = text[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == u'\\')
                ++i;
            else if (c == u'"')
                in_string = false;
        } else if (c == u'"') {
            in_string = true;
        } else if (c == u'{' || c == u'[') {
            found.deepest = qMax(found.deepest, ++depth);
            // Leaves `end` at -1, so a caller that needs the closing place must pass a limit that
            // is not reached.
            if (found.deepest > limit)
                return found;
        } else if ((c == u'}' || c == u']') && --depth == 0) {
            found.end = i;
            return found;
        }
    }
    return found;
}

// The masked JSON text of a body, or why there is none.
std::optional<QString> masked_json(const QByteArray &body, QString *why)
{
    if (body.size() > MAX_MASKED_BODY_BYTES) {
        *why = length_only(body.size(), "too large to show");
        return std::nullopt;
    }
    // mask_secrets() makes one nested call per level, so the depth is checked before anything is
    // parsed or masked. The size check above bounds this scan in turn.
    if (scan_brackets(QByteArrayView(body), 0, MAX_MASKED_DEPTH).deepest > MAX_MASKED_DEPTH) {
        *why = length_only(body.size(), "nested too deeply to show");
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        *why = length_only(body.size(), "not JSON");
        return std::nullopt;
    }
    const QJsonValue masked = mask_secrets(document.isObject() ? QJsonValue(document.object())
                                                               : QJsonValue(document.array()));
    const QJsonDocument out
        = masked.isObject() ? QJsonDocument(masked.toObject()) : QJsonDocument(masked.toArray());
    return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
}

QString shortened(const QString &text, qsizetype body_bytes)
{
    if (text.size() <= LOGGED_BODY_CHARS)
        return text;
    qsizetype cut = LOGGED_BODY_CHARS;
    // A cut between the two halves of a surrogate pair would leave a broken character at the end,
    // so it moves back by one unit.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("... (%1 bytes in all)").arg(body_bytes);
}

QString withheld(qsizetype size)
{
    return QStringLiteral("(%1 characters withheld)").arg(size);
}

// Plain text: the value of key=value and key: value forms whose key names a
// secret, and a bearer token, become "***". Every key is looked at, also one
// that stands in the value of another.
QString mask_assignments(const QString &text)
{
    static const QRegularExpression key(QStringLiteral(R"re(([\p{L}\p{N}_.\-]+)"?\s*[:=]\s*)re"));
    // A quoted value may lack its closing quote, and the last form may match nothing at all. The
    // anchored match below therefore always succeeds, and its capturedEnd() is a valid position.
    static const QRegularExpression value(QStringLiteral(R"re("[^"]*"?|'[^']*'?|[^\s,;&'"]*)re"));
    static const QRegularExpression bearer(QStringLiteral(R"((?i)(\bbearer\s+)[^\s,;"']+)"));
    // The token first: "Authorization: Bearer x" would otherwise lose only "Bearer".
    QString unmasked = text;
    unmasked.replace(bearer, QStringLiteral("\\1***"));
    QString out;
    qsizetype pos = 0;
    for (auto it = key.globalMatch(unmasked); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // A key that starts before `pos` lies in a value already masked, as "token" does in
        // password="token=x"; copying from it would go backwards. A key that names no secret does
        // not use up its value, so in note=token=abc the token is still found.
        if (match.capturedStart() < pos || !is_secret_key(match.captured(1)))
            continue;
        const QRegularExpressionMatch masked
            = value.match(unmasked, match.capturedEnd(), QRegularExpression::NormalMatch,
                          QRegularExpression::AnchorAtOffsetMatchOption);
        // The key and its separator are kept. "Authorization: Bearer abc" is "Authorization:
        // Bearer ***" by now and ends as "Authorization: *** ***".
        out += unmasked.mid(pos, match.capturedEnd() - pos) + QStringLiteral("***");
        pos = masked.capturedEnd();
    }
    out += unmasked.mid(pos);
    return out;
}

} // namespace

// Entries of the first list count inside a longer word and across word breaks, since they are
// sought in the words joined together. Those of the second must be a whole word, so "monkey" is
// not taken for a key; the "auth" prefix also catches "authorization".
bool is_secret_key(const QString &key)
{
    static const QStringList contained = {
        QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("passphrase"),
        QStringLiteral("secret"),   QStringLiteral("token"),  QStringLiteral("credential"),
        QStringLiteral("apikey"),
    };
    static const QStringList whole = {
        QStringLiteral("auth"), QStringLiteral("key"),       QStringLiteral("keys"),
        QStringLiteral("pass"), QStringLiteral("pwd"),       QStringLiteral("cookie"),
        QStringLiteral("dsn"),  QStringLiteral("signature"),
    };
    const QStringList words = key_words(key);
    for (const QString &word : words) {
        if (whole.contains(word) || word.startsWith(QLatin1String("auth")))
            return true;
    }
    const QString joined = words.join(QString());
    for (const QString &part : contained) {
        if (joined.contains(part))
            return true;
    }
    return false;
}

QJsonValue mask_secrets(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // The whole value goes, whatever its type: {"user":"a","auth":{"id":7}} becomes
            // {"auth":"***","user":"a"}, with the keys sorted as QJsonObject keeps them.
            if (is_secret_key(it.key()))
                it.value() = QStringLiteral("***");
            else if (it.value().isObject() || it.value().isArray())
                it.value() = mask_secrets(it.value());
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it) {
            if ((*it).isObject() || (*it).isArray())
                *it = mask_secrets(*it);
        }
        return array;
    }
    return value;
}

QString describe_body(const QByteArray &body)
{
    if (body.isEmpty())
        return QString();
    QString why;
    // Masking comes before shortening, because a body cut short would no longer parse as JSON.
    const std::optional<QString> masked = masked_json(body, &why);
    return masked ? shortened(*masked, body.size()) : why;
}

// Takes the text in turns: a plain stretch up to the next opening bracket, then the bracketed
// piece. In "a [3/4] b" the stretch is "a ", the piece runs from index 2 to 6, and the next turn
// starts at 7. A piece that is valid JSON comes out in compact form.
QString redact_secrets(const QString &text)
{
    QString out;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype start = pos;
        while (start < text.size() && text.at(start) != u'{' && text.at(start) != u'[')
            ++start;
        out += mask_assignments(text.mid(pos, start - pos));
        if (start == text.size())
            break;
        // No depth limit here, since stopping early would report no end and take the rest of the
        // text as one piece; masked_json() checks the depth itself.
        const qsizetype end = scan_brackets(text, start, INT_MAX).end;
        // Brackets that never close make the piece run to the end of the text.
        const QString piece = text.mid(start, end < 0 ? -1 : end + 1 - start);
        QString why;
        const std::optional<QString> masked = masked_json(piece.toUtf8(), &why);
        if (masked)
            out += shortened(*masked, piece.toUtf8().size());
        // Brackets around plain words ("[3/4]") stay text; anything with a
        // quote may be JSON that hides a key.
        else if (piece.contains(u'"'))
            out += withheld(piece.size());
        else
            out += mask_assignments(piece);
        // The piece holds at least its opening bracket, so each turn moves forward and the loop
        // ends.
        pos = start + piece.size();
    }
    return out;
}

} // namespace corvane
