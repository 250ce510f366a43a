#include "core/outcomeview.h"

#include "core/status.h"
#include "core/translator.h"

namespace corvane {

namespace {

QString text(const char *english, const QMap<QString, QVariant> &values = {})
{
    return translate(QStringLiteral("MainWindow"), QString::fromUtf8(english), values);
}

// The worker's word for "nothing going on", in the language it was written in
// or in English.
bool is_idle(const QString &status)
{
    return status.isEmpty() || status == QLatin1String("Idle") || status == text("Idle");
}

} // namespace

QString failure_reason_words(PassReason reason)
{
    switch (reason) {
    case PassReason::ServiceUnreachable:
        return text("the service cannot be reached");
    case PassReason::ServiceError:
        return text("the service reported an error");
    case PassReason::StorageFull:
        return text("the storage is full");
    case PassReason::EngineError:
        return text("the backup engine reported an error");
    case PassReason::RepositoryLocked:
        return text("the repository is locked");
    default:
        return text("an unexpected error occurred");
    }
}

QString failure_text(PassReason reason)
{
    return text("Last backup failed: %{reason}",
                {{QStringLiteral("reason"), failure_reason_words(reason)}});
}

QString unread_items_text(qint64 count)
{
    return translate_count(QStringLiteral("MainWindow"),
                           QStringLiteral("Last backup left out %{count} items it could not read "
                                          "(see the backup log)"),
                           count);
}

QString shown_time(const QDateTime &when)
{
    // In the worker's own form of "You are backed up as of …", so the two rows
    // of the panel write a time alike in every language.
    return backed_up_time_text(when.toLocalTime());
}

QString not_backed_up_text(const QDateTime &since)
{
    return text("Not backed up since %{time}", {{QStringLiteral("time"), shown_time(since)}});
}

OutcomeView outcome_view(const OutcomeState &state, const QString &status_text,
                         const QString &last_backed_up_text, const QDateTime &now)
{
    OutcomeView view;
    view.status = status_text;
    view.last_backed_up = last_backed_up_text;
    if (state.failing() && is_idle(status_text))
        view.status = failure_text(state.failing_reason);
    else if (state.unread_items > 0 && is_idle(status_text))
        // The backup exists, so the check stays; but it is not the whole of
        // what was chosen.
        view.status = unread_items_text(state.unread_items);
    if (state.stale(now)) {
        view.note = not_backed_up_text(state.not_backed_up_since());
        view.last_backed_up = view.note;
    }
    view.warning = state.failing() || state.stale(now);
    return view;
}

NotificationText failing_notification(PassReason reason)
{
    return {text("Backups are failing: %{reason}",
                 {{QStringLiteral("reason"), failure_reason_words(reason)}}),
            text("Corvane will try again on its own.")};
}

NotificationText recovered_notification()
{
    return {text("Backups work again"), text("The last backup succeeded.")};
}

NotificationText not_backed_up_notification(const QDateTime &since)
{
    return {not_backed_up_text(since), text("Open the control panel to see why.")};
}

} // namespace corvane
