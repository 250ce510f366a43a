/*
 * Turns the result of each backup pass into a small persistent state and answers questions about
 * it: is a failure spell under way, how long has nothing succeeded, which notice is owed. The
 * rules sit in functions without I/O (apply_outcome, encode_outcome_state, decode_outcome_state),
 * and one process-wide Store adds the mutex, the copy in memory and the file. The calls that use
 * the store lock it first and then go through current(), which loads the file when its path is
 * new. Those that change the state write it back before unlocking, so the file follows the order
 * of the changes.
 */
#include "core/passoutcome.h"

#include "core/apirestic_output.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace corvane {

namespace {

// 3 days give 259200 seconds. The same span decides when the state is stale and how long a
// repeated stale notice is held back.
constexpr qint64 NOT_BACKED_UP_SECONDS = qint64(NOT_BACKED_UP_DAYS) * 24 * 3600;
// The file holds one short line; anything much longer is no state of ours.
constexpr qint64 STATE_READ_LIMIT = 64 * 1024;

// These texts are the file's vocabulary. Renaming one makes files already written with it
// undecodable, since an unknown result rejects the whole state.
const std::array<std::pair<PassResult, const char *>, 4> RESULT_NAMES {{
    {PassResult::Succeeded, "succeeded"},
    {PassResult::Failed, "failed"},
    {PassResult::Stopped, "stopped"},
    {PassResult::Skipped, "skipped"},
}};

// PassReason::None has no entry on purpose: the encoder leaves the pass's reason out for it, and
// the decoder turns a missing or unknown name back into None.
const std::array<std::pair<PassReason, const char *>, 8> REASON_NAMES {{
    {PassReason::ServiceUnreachable, "service_unreachable"},
    {PassReason::ServiceError, "service_error"},
    {PassReason::StorageFull, "storage_full"},
    {PassReason::EngineError, "engine_error"},
    {PassReason::RepositoryLocked, "repository_locked"},
    {PassReason::Other, "other"},
    {PassReason::ManualSchedule, "manual_schedule"},
    {PassReason::UnderMaintenance, "under_maintenance"},
}};

const std::array<std::pair<Notice, const char *>, 2> NOTICE_NAMES {{
    {Notice::Failing, "failing"},
    {Notice::Recovered, "recovered"},
}};

// Exact, case-sensitive match. A missing key or a value that is not a string arrives here as an
// empty name, matches nothing and gives nullopt, so the caller picks the fallback.
template<typename E, std::size_t N>
std::optional<E> from_name(const std::array<std::pair<E, const char *>, N> &names,
                           const QString &name)
{
    for (const auto &[value, text] : names)
        if (name == QLatin1String(text))
            return value;
    return std::nullopt;
}

// A value without an entry gives an empty string, as reason_name(PassReason::None) does.
template<typename E, std::size_t N>
QString to_name(const std::array<std::pair<E, const char *>, N> &names, E value)
{
    for (const auto &[v, text] : names)
        if (v == value)
            return QString::fromLatin1(text);
    return QString();
}

// Times are kept in UTC, so a change of time zone or summer time moves nothing.
QString time_text(const QDateTime &when)
{
    // This format has whole seconds, so a time read back has lost its milliseconds.
    return when.toUTC().toString(Qt::ISODate);
}

// An absent, non-string or unparsable time becomes an invalid QDateTime, which this state uses
// throughout for "has not happened".
QDateTime time_from(const QJsonObject &object, const char *key)
{
    const QString text = object.value(QLatin1String(key)).toString();
    if (text.isEmpty())
        return QDateTime();
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    return when.isValid() ? when.toLocalTime() : QDateTime();
}

// A count of the file: a whole number from 0 up; anything else (a text, a
// fraction, a negative or absurd number) counts as 0.
qint64 count_from(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    constexpr double LARGEST = 1e15;
    // The limit keeps the number where a double still holds whole numbers exactly and the cast to
    // qint64 cannot overflow. The negated form refuses NaN as well.
    if (!(number >= 0 && number <= LARGEST) || number != std::floor(number))
        return 0;
    return qint64(number);
}

// An invalid time is left out, and time_from() reads the missing key back as invalid, so the two
// mirror each other.
void put_time(QJsonObject &object, const char *key, const QDateTime &when)
{
    if (when.isValid())
        object.insert(QLatin1String(key), time_text(when));
}

struct Store
{
    QMutex mutex;
    QString loaded_path;
    OutcomeState state;

    // Called with the mutex held.
    OutcomeState &current()
    {
        // The path is compared on each use. An empty loaded_path means nothing is loaded yet; it
        // is set before the read, so a missing or unreadable file is tried once and not again at
        // each call.
        const QString path = PASS_OUTCOME_PATH();
        if (path != loaded_path) {
            loaded_path = path;
            state = read(path);
        }
        return state;
    }

    static OutcomeState read(const QString &path)
    {
        QFile file(path);
        // No file is the normal case before the first recorded pass, so it gives an empty state
        // without a warning.
        if (!file.exists())
            return {};
        if (!file.open(QIODevice::ReadOnly)) {
            get_logger().warning(QStringLiteral("The backup outcome file cannot be read: ")
                                 + file.errorString());
            return {};
        }
        const std::optional<OutcomeState> decoded
            = decode_outcome_state(file.read(STATE_READ_LIMIT).trimmed());
        if (!decoded) {
            get_logger().warning(
                QStringLiteral("The backup outcome file holds no outcome; starting afresh."));
            return {};
        }
        return *decoded;
    }

    // Needs the mutex held and an earlier current(), which sets loaded_path. On failure the state
    // in memory stays as changed.
    bool write()
    {
        QString error;
        if (write_file_atomic(loaded_path, encode_outcome_state(state) + '\n', Durability::Synced,
                              &error))
            return true;
        get_logger().error(QStringLiteral("Cannot write the backup outcome file: ") + error);
        return false;
    }
};

Q_GLOBAL_STATIC(Store, g_store)

} // namespace

QString result_name(PassResult result)
{
    return to_name(RESULT_NAMES, result);
}

QString reason_name(PassReason reason)
{
    return to_name(REASON_NAMES, reason);
}

QDateTime OutcomeState::not_backed_up_since() const
{
    // Invalid when no pass was ever recorded, so a new installation is not stale.
    return last_success_at.isValid() ? last_success_at : tracking_since;
}

bool OutcomeState::stale(const QDateTime &now) const
{
    // With a last success on 5 January at 04:25 UTC this turns true on 8 January at 04:25 UTC. A
    // `now` before `since` gives a negative span and so false.
    const QDateTime since = not_backed_up_since();
    return since.isValid() && since.secsTo(now) >= NOT_BACKED_UP_SECONDS;
}

QString PASS_OUTCOME_PATH()
{
    return HOME_PATH() + QStringLiteral("/passoutcome.json");
}

// Fields at their default are left out. A first pass that fails writes result, reason, at,
// failing_since, failing_reason, tracking_since and pending_notice, but no last_success_at or
// unread_items.
QByteArray encode_outcome_state(const OutcomeState &state)
{
    QJsonObject object;
    if (state.last) {
        object.insert(QStringLiteral("result"), result_name(state.last->result));
        if (state.last->reason != PassReason::None)
            object.insert(QStringLiteral("reason"), reason_name(state.last->reason));
        put_time(object, "at", state.last->at);
    }
    put_time(object, "last_success_at", state.last_success_at);
    if (state.unread_items > 0)
        object.insert(QStringLiteral("unread_items"), double(state.unread_items));
    put_time(object, "failing_since", state.failing_since);
    if (state.failing())
        object.insert(QStringLiteral("failing_reason"), reason_name(state.failing_reason));
    put_time(object, "tracking_since", state.tracking_since);
    put_time(object, "stale_notified_at", state.stale_notified_at);
    if (state.pending_notice != Notice::None)
        object.insert(QStringLiteral("pending_notice"),
                      to_name(NOTICE_NAMES, state.pending_notice));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<OutcomeState> decode_outcome_state(const QByteArray &line)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    OutcomeState state;
    // A state without a result is valid, so "{}" decodes to an empty state; a result that is
    // present but unknown rejects the line.
    if (object.contains(QStringLiteral("result"))) {
        const std::optional<PassResult> result
            = from_name(RESULT_NAMES, object.value(QStringLiteral("result")).toString());
        if (!result)
            return std::nullopt;
        PassOutcome last;
        last.result = *result;
        last.reason = from_name(REASON_NAMES, object.value(QStringLiteral("reason")).toString())
                          .value_or(PassReason::None);
        last.at = time_from(object, "at");
        state.last = last;
    }
    state.last_success_at = time_from(object, "last_success_at");
    state.unread_items = count_from(object, "unread_items");
    // The count is stored once, for the last succeeded pass. After a stopped or failed pass it
    // belongs to an earlier one, so it must not be copied into `last`.
    if (state.last && state.last->result == PassResult::Succeeded)
        state.last->unread_items = state.unread_items;
    state.failing_since = time_from(object, "failing_since");
    if (state.failing())
        state.failing_reason
            = from_name(REASON_NAMES, object.value(QStringLiteral("failing_reason")).toString())
                  .value_or(PassReason::Other);
    state.tracking_since = time_from(object, "tracking_since");
    state.stale_notified_at = time_from(object, "stale_notified_at");
    state.pending_notice
        = from_name(NOTICE_NAMES, object.value(QStringLiteral("pending_notice")).toString())
              .value_or(Notice::None);
    return state;
}

// Works on its own copy and does no I/O; the caller stores the result. `last` is replaced by any
// outcome, while the other fields depend on the result.
OutcomeState apply_outcome(OutcomeState state, const PassOutcome &outcome)
{
    state.last = outcome;
    if (!state.tracking_since.isValid())
        state.tracking_since = outcome.at;
    switch (outcome.result) {
    case PassResult::Succeeded:
        // Must run before failing_since is cleared below, because failing() reads that field. If
        // the Failing notice was already taken, success leaves Recovered pending; if it still
        // waits, both cancel out.
        if (state.failing()) {
            // A failure the user was never told of needs no word of recovery.
            state.pending_notice
                = state.pending_notice == Notice::Failing ? Notice::None : Notice::Recovered;
        }
        state.last_success_at = outcome.at;
        state.unread_items = std::max<qint64>(outcome.unread_items, 0);
        state.failing_since = QDateTime();
        state.failing_reason = PassReason::None;
        state.stale_notified_at = QDateTime();
        break;
    case PassResult::Failed:
        // Only the first failure of a spell sets the start and the notice. Failing at 10:00 as
        // unreachable and at 11:00 with full storage keeps 10:00 and one notice, but the reason
        // becomes StorageFull.
        if (!state.failing()) {
            state.failing_since = outcome.at;
            state.pending_notice = Notice::Failing;
        }
        state.failing_reason = outcome.reason;
        break;
    // Neither result touches last_success_at, so the time without a backup keeps counting through
    // stopped and skipped passes.
    case PassResult::Stopped:
    case PassResult::Skipped:
        break;
    }
    return state;
}

PassReason engine_failure_reason(int exit_code, const QString &message)
{
    // The order decides when several causes fit: a lock wins over a lost connection, and that over
    // full storage. A message with both "connection reset" and "insufficient storage" gives
    // ServiceUnreachable.
    if (apirestic::is_lock_failure(exit_code, message))
        return PassReason::RepositoryLocked;
    // The message is lowered once, so the phrases compared with it must be in lower case to match.
    const QString text = message.toLower();
    static const char *const unreachable[] = {
        "connection refused", "no such host",     "network is unreachable", "i/o timeout",
        "connection reset",   "no route to host", "tls handshake timeout",
    };
    for (const char *words : unreachable)
        if (text.contains(QLatin1String(words)))
            return PassReason::ServiceUnreachable;
    if (text.contains(QLatin1String("insufficient storage"))
        || text.contains(QLatin1String("no space left on device")))
        return PassReason::StorageFull;
    return PassReason::EngineError;
}

OutcomeState pass_outcome_state()
{
    // The caller gets a copy made under the lock; later passes do not show in it.
    QMutexLocker lock(&g_store->mutex);
    return g_store->current();
}

bool record_pass_outcome(const PassOutcome &outcome)
{
    QMutexLocker lock(&g_store->mutex);
    OutcomeState &state = g_store->current();
    state = apply_outcome(state, outcome);
    return g_store->write();
}

Notice take_pending_notice()
{
    QMutexLocker lock(&g_store->mutex);
    OutcomeState &state = g_store->current();
    const Notice notice = state.pending_notice;
    // Polling with nothing owed writes no file. The notice is handed out even when the write
    // fails, and the file then still holds it for the next start.
    if (notice != Notice::None) {
        state.pending_notice = Notice::None;
        g_store->write();
    }
    return notice;
}

bool take_stale_notice(const QDateTime &now)
{
    QMutexLocker lock(&g_store->mutex);
    OutcomeState &state = g_store->current();
    if (!state.stale(now))
        return false;
    // A notice dated later than now (a clock set back) counts as recent.
    if (state.stale_notified_at.isValid()
        && state.stale_notified_at.secsTo(now) < NOT_BACKED_UP_SECONDS)
        return false;
    // Marking happens under the same lock as the check, so two callers cannot both get true for
    // one period. Notified on 8 January, a state still stale is due again on 11 January at the
    // same time.
    state.stale_notified_at = now;
    g_store->write();
    return true;
}

void forget_pass_outcome_state()
{
    QMutexLocker lock(&g_store->mutex);
    // Clearing the path is what makes current() read again; the file itself is left alone.
    g_store->loaded_path.clear();
    g_store->state = OutcomeState();
}

} // namespace corvane
