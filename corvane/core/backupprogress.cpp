/*
 * Folds the engine's JSON status messages into a BackupProgressRecord, keeps that record as one
 * small JSON file, and works out a time left and a rate from successive samples. The worker passes
 * each message to apply_backup_message, feeds ProgressEstimator while the phase is Reading, copies
 * its results into the record and saves it. Reading goes the other way through
 * decode_backup_progress and ends in an idle record when anything is amiss. Encoder and decoder
 * share the PHASES names and the JSON keys, so both must change together. Only the estimator holds
 * state between calls; it is reset when a new pass starts.
 */
#include "core/backupprogress.h"

#include "core/apirestic_output.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

// The record is a few hundred bytes; anything larger is no record of ours.
constexpr qint64 READ_LIMIT = 4096;

struct PhaseName
{
    BackupPhase phase;
    const char *name;
};
// These names are the file format: a phase without a row here would be written with no "phase"
// member, and the decoder refuses such a record.
constexpr PhaseName PHASES[] = {
    {BackupPhase::Idle, "idle"},           {BackupPhase::Preparing, "preparing"},
    {BackupPhase::Reading, "backing_up"},  {BackupPhase::Uploading, "uploading"},
    {BackupPhase::Finishing, "finishing"},
};

// Nullopt covers a missing member as well as a wrong type, so callers choose between a default of
// 0 and leaving the field unset.
std::optional<qint64> count_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Up to 9.0e15, just under 2^53, a double holds whole numbers exactly, and the cast below
    // cannot overflow.
    if (!std::isfinite(number) || number < 0 || number > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

} // namespace

QString BACKUP_PROGRESS_PATH()
{
    return HOME_PATH() + QStringLiteral("/backupprogress.json");
}

int BackupProgressRecord::whole_percent() const
{
    const int percent = int(std::floor(std::clamp(percent_done, 0.0, 1.0) * 100.0));
    // Rounding down alone is not enough: a percent_done of 1.0 with 9 of 10 files done must give
    // 99, and so must one whose totals are not known.
    const bool all_read = totals_known && files_done >= total_files && bytes_done >= total_bytes;
    return all_read ? percent : std::min(percent, 99);
}

QByteArray encode_backup_progress(const BackupProgressRecord &record)
{
    QJsonObject object;
    for (const PhaseName &phase : PHASES)
        if (phase.phase == record.phase)
            object.insert(QStringLiteral("phase"), QLatin1String(phase.name));
    if (record.stopped)
        object.insert(QStringLiteral("stopped"), true);
    // The totals are left out when unknown, because a written 0 would be decoded as a known total.
    if (record.totals_known) {
        object.insert(QStringLiteral("total_files"), double(record.total_files));
        object.insert(QStringLiteral("total_bytes"), double(record.total_bytes));
    }
    // An idle record drops its running figures, so encoding and decoding one brings them back as
    // 0; totals and the selected figures survive.
    if (record.active()) {
        object.insert(QStringLiteral("files_done"), double(record.files_done));
        object.insert(QStringLiteral("bytes_done"), double(record.bytes_done));
        object.insert(QStringLiteral("percent_done"), record.percent_done);
        object.insert(QStringLiteral("seconds_elapsed"), double(record.seconds_elapsed));
        if (record.error_count)
            object.insert(QStringLiteral("error_count"), double(record.error_count));
    }
    if (record.seconds_left)
        object.insert(QStringLiteral("seconds_left"), double(*record.seconds_left));
    if (record.bytes_per_second)
        object.insert(QStringLiteral("bytes_per_second"), *record.bytes_per_second);
    // Text and both figures go in together or not at all, as the text is only of use with the
    // numbers it was made from.
    if (record.selected_files && record.selected_bytes) {
        object.insert(QStringLiteral("selected_files"), double(*record.selected_files));
        object.insert(QStringLiteral("selected_bytes"), double(*record.selected_bytes));
        object.insert(QStringLiteral("selected_text"), record.selected_text);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<BackupProgressRecord> decode_backup_progress(QByteArrayView line)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray().trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    BackupProgressRecord record;
    const QString phase = object.value(QStringLiteral("phase")).toString();
    bool known = false;
    for (const PhaseName &name : PHASES)
        if (phase == QLatin1String(name.name)) {
            record.phase = name.phase;
            known = true;
        }
    // An unknown phase refuses the whole record instead of passing for Idle.
    if (!known)
        return std::nullopt;
    record.stopped = object.value(QStringLiteral("stopped")).toBool();
    const auto total_files = count_of(object, "total_files");
    const auto total_bytes = count_of(object, "total_bytes");
    // Both totals are needed: with only one of them, its value is kept but totals_known stays
    // false.
    record.totals_known = total_files && total_bytes;
    record.total_files = total_files.value_or(0);
    record.total_bytes = total_bytes.value_or(0);
    record.files_done = count_of(object, "files_done").value_or(0);
    record.bytes_done = count_of(object, "bytes_done").value_or(0);
    record.seconds_elapsed = count_of(object, "seconds_elapsed").value_or(0);
    record.error_count = count_of(object, "error_count").value_or(0);
    const double percent = object.value(QStringLiteral("percent_done")).toDouble();
    record.percent_done = std::isfinite(percent) ? std::clamp(percent, 0.0, 1.0) : 0.0;
    record.seconds_left = count_of(object, "seconds_left");
    const QJsonValue rate = object.value(QStringLiteral("bytes_per_second"));
    if (rate.isDouble() && std::isfinite(rate.toDouble()) && rate.toDouble() > 0)
        record.bytes_per_second = rate.toDouble();
    record.selected_files = count_of(object, "selected_files");
    record.selected_bytes = count_of(object, "selected_bytes");
    // Half a pair is dropped, which keeps the rule that the two figures are present together.
    if (record.selected_files && record.selected_bytes)
        record.selected_text = object.value(QStringLiteral("selected_text")).toString();
    else
        record.selected_files = record.selected_bytes = std::nullopt;
    return record;
}

bool apply_backup_message(BackupProgressRecord &record, const QJsonObject &message)
{
    const QString type = message.value(QLatin1String("message_type")).toString();
    const auto count = [&message](const char *key) {
        return apirestic::engine_integer(message.value(QLatin1String(key)))
            .value_or(0);
    };
    // A summary changes the phase and ends the estimates; the counts stay as the last status line
    // left them.
    if (type == QLatin1String("summary")) {
        record.phase = BackupPhase::Finishing;
        record.seconds_left.reset();
        record.bytes_per_second.reset();
        return true;
    }
    if (type != QLatin1String("status"))
        return false;
    // A status line with neither total keeps the earlier ones; with just one, the other becomes 0.
    const bool totals = message.contains(QLatin1String("total_files"))
        || message.contains(QLatin1String("total_bytes"));
    if (totals) {
        record.totals_known = true;
        record.total_files = count("total_files");
        record.total_bytes = count("total_bytes");
    }
    record.files_done = count("files_done");
    record.bytes_done = count("bytes_done");
    record.seconds_elapsed = count("seconds_elapsed");
    record.error_count = count("error_count");
    const double percent = message.value(QLatin1String("percent_done")).toDouble();
    record.percent_done = std::isfinite(percent) ? std::clamp(percent, 0.0, 1.0) : 0.0;
    // Without the test for more than 0 files, totals of zero would count as all read. The phase
    // can return to Reading if a later line raises the totals.
    const bool all_read = record.totals_known && record.total_files > 0
        && record.files_done >= record.total_files && record.bytes_done >= record.total_bytes;
    record.phase = all_read ? BackupPhase::Uploading : BackupPhase::Reading;
    return true;
}

bool save_backup_progress(const BackupProgressRecord &record)
{
    QString reason;
    const bool written = write_file_atomic(BACKUP_PROGRESS_PATH(), encode_backup_progress(record),
                                           Durability::Cached, &reason);
    if (!written)
        get_logger().debug(QStringLiteral("Cannot write backupprogress.json: ") + reason);
    return written;
}

BackupProgressRecord read_backup_progress()
{
    QFile file(BACKUP_PROGRESS_PATH());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One byte over the limit tells a file of exactly 4096 bytes, which is accepted, from a longer
    // one, which is not.
    const QByteArray data = file.read(READ_LIMIT + 1);
    if (data.size() > READ_LIMIT)
        return {};
    return decode_backup_progress(data).value_or(BackupProgressRecord {});
}

void settle_backup_progress()
{
    BackupProgressRecord record = read_backup_progress();
    // An idle record, or the default one for a missing file, needs no write.
    if (!record.active())
        return;
    record.phase = BackupPhase::Idle;
    record.seconds_left.reset();
    record.bytes_per_second.reset();
    save_backup_progress(record);
}

// ---- ProgressEstimator ----------------------------------------------------------

void ProgressEstimator::reset()
{
    m_samples.clear();
    m_estimates.clear();
    m_seconds_left.reset();
    m_rate.reset();
}

void ProgressEstimator::add(double seconds, qint64 bytes_done, qint64 total_bytes)
{
    if (!m_samples.isEmpty()) {
        const Sample &last = m_samples.last();
        // Bytes that go back (totals counted anew) start the measurement over.
        if (bytes_done < last.bytes || seconds < last.seconds) {
            // This also leaves the reference to the last sample dangling, so it must not be used
            // afterwards; the new sample becomes the first.
            reset();
        } else if (seconds == last.seconds) {
            // Two samples at one time have no span between them; the current estimate stays as it
            // is.
            return;
        }
    }
    m_samples.append({seconds, bytes_done});
    // The oldest sample goes only if the next still covers the window. With samples at 0 and 5
    // seconds, the one at 0 stays at 64 (59 covered) and goes at 65.
    while (m_samples.size() > 2 && seconds - m_samples.at(1).seconds >= WINDOW_SECONDS)
        m_samples.removeFirst();
    // Cleared before the checks, so each early return below leaves no estimate on show.
    m_seconds_left.reset();
    m_rate.reset();
    const Sample &first = m_samples.first();
    const double span = seconds - first.seconds;
    const qint64 left = total_bytes - bytes_done;
    // Passing this test also means the rate is above zero, so the division by it holds.
    if (span < MIN_SPAN_SECONDS || bytes_done <= first.bytes || left <= 0) {
        // Nothing read over the window, or nothing left to read: no estimate
        // can be had, and the ones before no longer hold.
        m_estimates.clear();
        return;
    }
    // For example, 200 bytes over 20 seconds is a rate of 10; with 800 bytes left the estimate is
    // 80 seconds.
    const double rate = double(bytes_done - first.bytes) / span;
    m_estimates.append(double(left) / rate);
    if (m_estimates.size() > AGREEING_ESTIMATES)
        m_estimates.removeFirst();
    if (m_estimates.size() < AGREEING_ESTIMATES)
        return;
    const auto [low, high] = std::minmax_element(m_estimates.begin(), m_estimates.end());
    // With a lowest estimate of 80, a highest of 120 still agrees and 121 does not. The estimates
    // are kept, so a later sample can bring them back into agreement.
    if (*high > *low * AGREEMENT)
        return;
    // A time left that grows from one second to the next (reading held up)
    // is no estimate to show.
    if (m_estimates.last() > m_estimates.first() * RISE
        || m_estimates.last() > m_estimates.at(m_estimates.size() - 2) * STEP_RISE)
        return;
    // Estimates of 100, 101, 102, 103 and 104 pass: 104 is within 105 (first) and 105.06
    // (previous). Rounding up keeps the result at 1 or more while bytes are left.
    m_seconds_left = qint64(std::ceil(m_estimates.last()));
    m_rate = rate;
}

} // namespace corvane
