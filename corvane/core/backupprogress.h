#pragma once
// How far the running backup is, for the control panel and the tray: the
// worker keeps the engine's figures in a small file of its own beside the
// status files, "backupprogress.json", one line of JSON replaced whole (as
// often as the status files are written: at most about once a second, and at
// once when the pass changes phase). The tick reads it once a second; the
// engine itself is never asked.
//
// The engine's figures count what it has READ and cut into pieces, not what
// the service has received: with a slow link everything is read early and
// the rest of the run only sends. So the share shown is of the bytes read,
// and once every file is read the phase is "uploading", for which the engine
// gives no figure at all.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace corvane {

QString BACKUP_PROGRESS_PATH();

enum class BackupPhase {
    Idle, // no pass under way
    Preparing, // a pass has begun; the engine has written nothing yet
    Reading, // the engine reads and sends files (from its first status line on)
    Uploading, // every file is read; the engine is still sending
    Finishing, // the engine's summary came; snapshots are cleaned
};

struct BackupProgressRecord
{
    BackupPhase phase = BackupPhase::Idle;
    // The last pass was stopped by the user; cleared when the next one begins.
    bool stopped = false;
    // The engine's figures (a member it left out counts as 0).
    bool totals_known = false;
    qint64 files_done = 0;
    qint64 total_files = 0;
    qint64 bytes_done = 0;
    qint64 total_bytes = 0;
    double percent_done = 0;
    qint64 seconds_elapsed = 0;
    qint64 error_count = 0;
    // This program's own estimates, present only while they are steady.
    std::optional<qint64> seconds_left;
    std::optional<double> bytes_per_second;
    // The figures of the selected-files text and that text itself, so that
    // the panel can say them in the current language (with plural forms)
    // while the file keeps the form it has always had.
    std::optional<qint64> selected_files;
    std::optional<qint64> selected_bytes;
    QString selected_text;

    bool active() const { return phase != BackupPhase::Idle; }
    bool reading() const { return phase == BackupPhase::Reading; }
    // The whole percent of the bytes read, never 100 before every file is read.
    int whole_percent() const;

    bool operator==(const BackupProgressRecord &other) const = default;
};

QByteArray encode_backup_progress(const BackupProgressRecord &record);
// Nullopt for a line that is no such record.
std::optional<BackupProgressRecord> decode_backup_progress(QByteArrayView line);

// One message of the engine's backup output taken into the record: a status
// line's figures (members left out count as 0) and the phase they mean, or the
// summary's final counts. Answers whether the message was one of these.
bool apply_backup_message(BackupProgressRecord &record, const QJsonObject &message);

// Writes the record (replacing the file whole, without waiting for the disk:
// a lost write is made good a second later); false when it could not be written.
bool save_backup_progress(const BackupProgressRecord &record);
// The record as the file holds it; an idle record when there is no file or it
// cannot be read. Reads at most a few kilobytes.
BackupProgressRecord read_backup_progress();
// At the start of the program: a record left active by a program that was
// killed in a pass is made idle (only one instance runs).
void settle_backup_progress();

// The engine's status lines turned into a time left and a rate of its own:
// the bytes read over the last minute, shown only once they cover enough time
// and the estimates they give agree with each other. The engine's own
// "seconds_remaining" is not used: it is an estimate from the bytes read too,
// and while reading stands (held back by the upload) it counts UP.
class ProgressEstimator
{
public:
    // The window the rate is measured over, the least of it that counts, how
    // many estimates in a row must agree and how far (the largest over the
    // smallest), and that they do not grow.
    static constexpr double WINDOW_SECONDS = 60;
    static constexpr double MIN_SPAN_SECONDS = 10;
    static constexpr int AGREEING_ESTIMATES = 5;
    static constexpr double AGREEMENT = 1.5;
    // How much the latest of them may exceed the first, and the one a second
    // before it (a long estimate wavers by more than the second that passed).
    static constexpr double RISE = 1.05;
    static constexpr double STEP_RISE = 1.02;

    // One sample: the engine's elapsed seconds and its bytes read of the
    // total. A sample at a time already seen replaces nothing.
    void add(double seconds, qint64 bytes_done, qint64 total_bytes);
    void reset();
    std::optional<qint64> seconds_left() const { return m_seconds_left; }
    std::optional<double> bytes_per_second() const { return m_rate; }

private:
    struct Sample
    {
        double seconds;
        qint64 bytes;
    };
    QList<Sample> m_samples;
    QList<double> m_estimates;
    std::optional<qint64> m_seconds_left;
    std::optional<double> m_rate;
};

} // namespace corvane
