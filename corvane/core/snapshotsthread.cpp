/*
 * Loads one computer's snapshot records on a worker thread, checks and sorts them, and turns their
 * recorded times into labels. run() fetches the computer record, collects the engine's whole
 * output, parses it as a JSON array and passes the records with a text id through sort_snapshots
 * before it emits loaded. Ordering and labelling both build on date_and_time: snapshot_instant
 * adds the fraction and the zone offset to get a comparable instant, while snapshot_label leaves
 * both out. A stop request seen at one of run()'s checks ends it without a signal; a failure emits
 * loaded with nothing.
 */
#include "core/snapshotsthread.h"

#include "core/api.h"
#include "core/apirestic.h"
#include "core/logger.h"
#include "core/translator.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QTime>

#include <algorithm>
#include <vector>

namespace corvane {

namespace {

// Digits at `at`, exactly `count` of them.
std::optional<int> digits(const QString &text, qsizetype at, int count)
{
    // Tested before any character is read, so callers may pass a position past the end: the
    // seconds at 17 need 19 characters, and a text of 18 gives nothing.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text.at(at + i);
        // Compared with ASCII bounds because QChar::isDigit() also accepts digits of other
        // scripts, whose code minus '0' is not their value.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

bool char_at(const QString &text, qsizetype at, char c)
{
    return at < text.size() && text.at(at) == QLatin1Char(c);
}

// Date and time of day of the first 19 characters ("2024-03-14T09:26:53").
std::optional<std::pair<QDate, QTime>> date_and_time(const QString &text)
{
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2),
               second = digits(text, 17, 2);
    // Every field and separator must be in place; what follows the 19th character is not looked at
    // here and is left to the caller.
    if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, '-')
        || !char_at(text, 7, '-') || !char_at(text, 10, 'T') || !char_at(text, 13, ':')
        || !char_at(text, 16, ':'))
        return std::nullopt;
    const QDate date(*year, *month, *day);
    const QTime time(*hour, *minute, *second);
    // Digits alone do not make a date: 2024-02-30, hour 24 and second 60 all end here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return std::make_pair(date, time);
}

} // namespace

std::optional<std::pair<qint64, int>> snapshot_instant(const QString &time)
{
    const auto when = date_and_time(time);
    if (!when)
        return std::nullopt;
    qsizetype at = 19;
    int nanoseconds = 0;
    if (char_at(time, at, '.')) {
        ++at;
        int count = 0;
        while (at < time.size() && time.at(at).isDigit() && time.at(at).unicode() < 128) {
            // Digits after the ninth are consumed but dropped, so the value stays at or below
            // 999999999 and fits an int.
            if (count < 9)
                nanoseconds = nanoseconds * 10 + (time.at(at).unicode() - '0');
            ++count;
            ++at;
        }
        if (count == 0)
            return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" is read as 5 with count 1, and eight more
        // tens make it 500000000.
        for (; count < 9; ++count)
            nanoseconds *= 10;
    }
    int offset_seconds = 0;
    if (char_at(time, at, 'Z')) {
        ++at;
    } else if (char_at(time, at, '+') || char_at(time, at, '-')) {
        const int sign = time.at(at) == QLatin1Char('+') ? 1 : -1;
        const auto hours = digits(time, at + 1, 2), minutes = digits(time, at + 4, 2);
        if (!hours || !minutes || !char_at(time, at + 3, ':') || *hours > 23 || *minutes > 59)
            return std::nullopt;
        offset_seconds = sign * (*hours * 3600 + *minutes * 60);
        // Steps over the sign, two digits, the colon and two digits, so that the end test below
        // sees the whole offset consumed.
        at += 6;
    } else {
        return std::nullopt;
    }
    // Trailing text makes the whole time unreadable instead of being ignored.
    if (at != time.size())
        return std::nullopt;
    // A positive offset is ahead of UTC and is therefore subtracted: 2024-03-14T09:26:53+01:00 is
    // day 19796, so 19796 * 86400 + 34013 - 3600 = 1710404813.
    const qint64 days = when->first.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    const qint64 seconds
        = days * 86400 + when->second.msecsSinceStartOfDay() / 1000 - offset_seconds;
    return std::make_pair(seconds, nanoseconds);
}

QJsonArray sort_snapshots(const QJsonArray &snapshots)
{
    struct Keyed
    {
        std::optional<std::pair<qint64, int>> instant;
        QString time;
        QJsonValue record;
    };
    // Each time is parsed once here, not again at every comparison of the sort.
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(snapshots.size()));
    for (const QJsonValue &record : snapshots) {
        const QString time = record.toObject().value(QLatin1String("time")).toString();
        keyed.push_back({snapshot_instant(time), time, record});
    }
    // Readable times go before unreadable ones, then seconds decide and nanoseconds break the tie.
    // Records that compare equal keep their incoming order because the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.instant.has_value() != b.instant.has_value())
            return a.instant.has_value();
        if (a.instant)
            return *a.instant > *b.instant;
        return a.time > b.time;
    });
    QJsonArray sorted;
    for (const Keyed &k : keyed)
        sorted.append(k.record);
    return sorted;
}

QString snapshot_label(const QJsonObject &snapshot)
{
    const QString time = snapshot.value(QLatin1String("time")).toString();
    const auto when = date_and_time(time);
    if (!when)
        return time.left(19);
    // UTC only so that no local daylight-saving rule moves the recorded time.
    const QDateTime recorded(when->first, when->second, Qt::UTC);
    if (current_language() != QLatin1String("en"))
        return local_date_time(recorded, true);
    return QLocale::c().toString(recorded, QStringLiteral("MMM dd yyyy hh:mm:ss AP"));
}

SnapshotsThread::SnapshotsThread(const QString &username, const QString &password,
                                 const QString &computer_id, QObject *parent)
    : EngineWorker(parent)
    , username(username)
    , password(password)
    , computer_id(computer_id)
{
}

void SnapshotsThread::run()
{
    Logger &log = get_logger();
    const std::optional<QJsonObject> computer = api::fetch_computer_or_log(
        computer_id,
        QStringLiteral("Snapshots thread failed. Could not get the computer: response code = "));
    // Tested before the missing record, so a stopped run stays silent even when the fetch failed
    // too.
    if (stop_requested())
        return;
    if (!computer) {
        emit loaded(std::nullopt);
        return;
    }
    QByteArray output;
    // Stays empty when the engine gave no exit code, which is how the code after the lock tells a
    // failed start from a finished run.
    std::optional<int> ran;
    with_repository(
        RepositoryUse::Shared,
        [&] {
            ran = run_engine(
                [&] { return apirestic::list_snapshots_piped(*computer, password); },
                [&](apirestic::RunningProcess &process) {
                    // The loop ends on a missing chunk, not on an empty one.
                    while (const std::optional<QByteArray> chunk = process.read_chunk())
                        output += *chunk;
                },
                QStringLiteral("Snapshots thread failed. The engine could not start:"));
        },
        QStringLiteral("The snapshot list waits for the repository maintenance to end."));
    if (stop_requested())
        return;
    if (!ran) {
        emit loaded(std::nullopt);
        return;
    }
    const int exit_code = *ran;
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &parse_error);
    // False both for text that does not parse and for valid JSON of another kind, such as an
    // object; the parse error tells the two apart in the message.
    if (!document.isArray()) {
        log.error(
            QStringLiteral("Snapshots thread failed. The engine's snapshot list (exit code %1) "
                           "is not a JSON array: %2")
                .arg(exit_code)
                .arg(parse_error.error == QJsonParseError::NoError ? QStringLiteral("not an array")
                                                                   : parse_error.errorString()));
        emit loaded(std::nullopt);
        return;
    }
    // A record without a text id cannot be listed or restored.
    QJsonArray snapshots;
    for (const QJsonValue &record : document.array()) {
        if (record.toObject().value(QLatin1String("id")).isString())
            snapshots.append(record);
        else
            log.warning(
                QStringLiteral("Snapshots thread: a snapshot record without an id was left out"));
    }
    const QJsonArray sorted = sort_snapshots(snapshots);
    log.debug(QStringLiteral("Snapshots loaded."));
    // An empty array is still a list: it means no snapshots, whereas nothing means failure.
    emit loaded(sorted);
}

} // namespace corvane
