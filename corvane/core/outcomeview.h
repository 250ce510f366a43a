#pragma once
// What the control panel, the tray and the desktop notifications say about the
// recorded pass outcomes (core/passoutcome.h), in words of the translation
// domain MainWindow. A failure is never shown as success: after a failed pass
// the status row says why, and after NOT_BACKED_UP_DAYS without a succeeded
// pass the last-backed-up row says since when.

#include "core/passoutcome.h"

#include <QDateTime>
#include <QString>

namespace corvane {

// "the service cannot be reached", for a reason of a failed pass.
QString failure_reason_words(PassReason reason);
// "Last backup failed: the service cannot be reached".
QString failure_text(PassReason reason);
// "Last backup left out 2 items it could not read (see the backup log)".
QString unread_items_text(qint64 count);
// "Not backed up since 04:25 AM on Jan 05 2025" ("Nicht gesichert seit
// 05.01.2025 04:25").
QString not_backed_up_text(const QDateTime &since);
// A pass's time as the worker's last-backed-up text gives it, in the current
// language (core/status.h: backed_up_time_text), in local time.
QString shown_time(const QDateTime &when);

struct OutcomeView
{
    // The status row: the status file's text, or, while the worker is idle,
    // the failure after a failed pass, or what the last succeeded pass could
    // not read.
    QString status;
    // The last-backed-up row: the status file's text ("You are backed up as of
    // …", which names the last succeeded pass only), or "Not backed up since …".
    QString last_backed_up;
    // "Not backed up since …" when that is the case, for the tray's tooltip.
    QString note;
    // The warning image in the panel and the tray.
    bool warning = false;
};

OutcomeView outcome_view(const OutcomeState &state, const QString &status_text,
                         const QString &last_backed_up_text, const QDateTime &now);

struct NotificationText
{
    QString summary;
    QString body;
};

NotificationText failing_notification(PassReason reason);
NotificationText recovered_notification();
NotificationText not_backed_up_notification(const QDateTime &since);

} // namespace corvane
