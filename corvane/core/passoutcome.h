#pragma once
// The outcome of every backup pass, kept in a small state file of its own in
// the home folder, "passoutcome.json": one line of JSON, replaced whole on
// every change and read back when the program starts. The control panel, the
// tray and the desktop notifications tell from it whether backups work, since
// the status files only say what the worker is doing now.
//
// A failure spell begins with a failed pass and ends with a succeeded one;
// passes stopped by the user and skipped ones neither begin nor end it.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace corvane {

// After this long without a succeeded pass the panel and the tray say "Not
// backed up since …", whatever the reason (a manual schedule included), and a
// notification says so, at most once per this period while it lasts.
inline constexpr int NOT_BACKED_UP_DAYS = 3;

enum class PassResult { Succeeded, Failed, Stopped, Skipped };

enum class PassReason {
    None,
    // Failed:
    ServiceUnreachable, // no connection to the service (or its storage)
    ServiceError, // the service answered, but not with what the pass needs
    StorageFull, // the account's storage is used up
    EngineError, // the engine failed, could not start, or its output was unusable
    RepositoryLocked, // another engine holds the repository's lock
    Other, // anything else (a file of the home folder that cannot be written)
    // Skipped:
    ManualSchedule,
    UnderMaintenance,
};

struct PassOutcome
{
    PassResult result = PassResult::Succeeded;
    PassReason reason = PassReason::None;
    QDateTime at;
    // For a succeeded pass: the files and folders the engine could not read
    // (no permission, gone while it read, an I/O error). The snapshot was made
    // without them.
    qint64 unread_items = 0;
};

// A notification owed to the user, taken by the control panel.
enum class Notice { None, Failing, Recovered };

struct OutcomeState
{
    std::optional<PassOutcome> last;
    // When the last succeeded pass ended; invalid when none has.
    QDateTime last_success_at;
    // What that pass left out because the engine could not read it; 0 when
    // it read everything. Stopped and skipped passes leave it as it is.
    qint64 unread_items = 0;
    // The first failure of the spell under way; invalid when none is.
    QDateTime failing_since;
    PassReason failing_reason = PassReason::None;
    // The first pass ever recorded, "since" for a computer that never succeeded.
    QDateTime tracking_since;
    // When "Not backed up since" was last notified.
    QDateTime stale_notified_at;
    Notice pending_notice = Notice::None;

    bool failing() const { return failing_since.isValid(); }
    // Since when nothing has succeeded: the last success, or the first pass.
    QDateTime not_backed_up_since() const;
    // True once NOT_BACKED_UP_DAYS have passed since then.
    bool stale(const QDateTime &now) const;
};

QString PASS_OUTCOME_PATH();

// The file's line and back; nullopt for a line that is not such a state.
QByteArray encode_outcome_state(const OutcomeState &state);
std::optional<OutcomeState> decode_outcome_state(const QByteArray &line);
// The state after one more pass.
OutcomeState apply_outcome(OutcomeState state, const PassOutcome &outcome);

// The engine's failure in words the state file keeps: a lock, a lost
// connection, a full storage, or an error of its own.
PassReason engine_failure_reason(int exit_code, const QString &message);

// ---- The process-wide store ---------------------------------------------------
// Safe from any thread. The state is read from the home folder's file on first
// use (and again when the home folder changed, as in tests); a file that
// cannot be read counts as no state and is replaced at the next record.
OutcomeState pass_outcome_state();
// Applies the outcome and writes the file; false when it could not be written
// (logged; the state in memory goes on).
bool record_pass_outcome(const PassOutcome &outcome);
// The notification owed since the last call, cleared.
Notice take_pending_notice();
// True when "Not backed up since" is to be notified now: the state is stale
// and was not notified in the last NOT_BACKED_UP_DAYS. Marks it notified.
bool take_stale_notice(const QDateTime &now);
// Forgets the state held in memory; the next use reads the file again.
void forget_pass_outcome_state();

// The recorded names of results and reasons ("failed", "service_unreachable").
QString result_name(PassResult result);
QString reason_name(PassReason reason);

} // namespace corvane
