/*
 * Turns a progress record, an outcome state or plain numbers into one line of translated text for
 * display. The functions keep no state: the record's phase picks the wording, and the smaller
 * formatters for percent, time and rate supply the pieces that progress_text() joins.
 * progress_summary() wraps that line, while tray_state_text() uses only the percentage. Texts pass
 * through translate() or translate_count() with named placeholders, and numbers are formatted for
 * the current language first, so a language change shows at the next call.
 */
#include "core/progressview.h"

#include "core/outcomeview.h"
#include "core/translator.h"

namespace corvane {

namespace {

QString text(const char *english, const QMap<QString, QVariant> &values = {})
{
    // The English text is the lookup key and may hold characters such as "…", so it is decoded as
    // UTF-8.
    return translate(QStringLiteral("MainWindow"), QString::fromUtf8(english), values);
}

// The separator between the parts of a progress line.
const QString DOT = QStringLiteral(" · ");

// The worker's word for "about to start", in the language it was written in or
// in English.
bool is_preparing(const QString &status)
{
    return status.isEmpty() || status == QLatin1String("Preparing for backup")
        || status == text("Preparing for backup");
}

} // namespace

QString percent_text(int percent)
{
    return text("%{percent}%", {{QStringLiteral("percent"), language_locale().toString(percent)}});
}

QString time_left_text(qint64 seconds)
{
    // Anything under 60 seconds ends here, so the rounding below yields at least 1 minute.
    if (seconds < 60)
        return text("less than a minute left");
    // Rounds to the nearest minute: 89 seconds give 119 / 60 = 1, and 90 seconds give 120 / 60 =
    // 2.
    const qint64 minutes = (seconds + 30) / 60;
    const QLocale locale = language_locale();
    // The test uses the rounded minutes, so "60 min" cannot appear: 3570 seconds round to 60 and
    // read "about 1 h 0 min left". Likewise 7500 seconds become 125 minutes, shown as 2 h 5 min.
    if (minutes < 60)
        return text("about %{minutes} min left",
                    {{QStringLiteral("minutes"), locale.toString(minutes)}});
    return text("about %{hours} h %{minutes} min left",
                {{QStringLiteral("hours"), locale.toString(minutes / 60)},
                 {QStringLiteral("minutes"), locale.toString(minutes % 60)}});
}

QString rate_text(double bytes_per_second)
{
    return text("%{size}/s", {{QStringLiteral("size"), size_text(bytes_per_second)}});
}

QString shown_selected_files(qint64 files, qint64 bytes)
{
    // The file count is passed as a number, not as text, because it also selects the plural form.
    return translate_count(QStringLiteral("MainWindow"), QStringLiteral("%{count} files / %{size}"),
                           files, {{QStringLiteral("size"), size_text(double(bytes))}});
}

QString progress_text(const BackupProgressRecord &record)
{
    switch (record.phase) {
    case BackupPhase::Reading: {
        // Without totals there is nothing to take a percentage of, so neither figures nor
        // estimates are shown.
        if (!record.totals_known)
            return text("Looking for files …");
        QStringList parts {
            percent_text(record.whole_percent()),
            text("%{done} of %{total}",
                 {{QStringLiteral("done"), size_text(double(record.bytes_done))},
                  {QStringLiteral("total"), size_text(double(record.total_bytes))}})};
        // Time and rate are optional, each on its own; a missing one drops out together with its
        // separator.
        if (record.seconds_left)
            parts << time_left_text(*record.seconds_left);
        if (record.bytes_per_second)
            parts << rate_text(*record.bytes_per_second);
        return parts.join(DOT);
    }
    case BackupPhase::Uploading:
        // The engine says nothing of what the service has received; it only
        // shows that it is still at work.
        return translate_count(QStringLiteral("MainWindow"),
                               QStringLiteral("All %{count} files read (%{size}), sending them"),
                               record.total_files,
                               {{QStringLiteral("size"), size_text(double(record.total_bytes))}});
    default:
        return QString();
    }
}

QString progress_status_text(const BackupProgressRecord &record, const QString &status_text)
{
    switch (record.phase) {
    case BackupPhase::Reading:
        // Only the "about to start" wording is replaced; any other status text is kept while the
        // engine reads.
        return is_preparing(status_text) ? text("Backing up …") : status_text;
    case BackupPhase::Uploading:
        return text("Uploading …");
    default:
        return status_text;
    }
}

QString stopped_text(const QDateTime &last_success)
{
    // An invalid time stands for "no backup has ever completed".
    if (!last_success.isValid())
        return text("Backup stopped — no backup has completed yet");
    return text("Backup stopped — the last complete backup is from %{time}",
                {{QStringLiteral("time"), shown_time(last_success)}});
}

QString progress_summary(const BackupProgressRecord &record)
{
    if (record.phase == BackupPhase::Uploading)
        return text("Uploading …");
    if (record.phase != BackupPhase::Reading)
        return QString();
    // Before the totals are known this line is "Looking for files …", and it is wrapped in the
    // same way.
    const QString line = progress_text(record);
    return text("Backing up: %{progress}", {{QStringLiteral("progress"), line}});
}

QString tray_state_text(const BackupProgressRecord &record, bool running,
                        const OutcomeState &outcomes, const QDateTime &now)
{
    // The order of the checks is the order of importance: a backup under way hides a stop, a stop
    // hides a failure, and a failure hides the time of the last success. With running set but no
    // totals in the record yet, the general "Backing up …" is the answer.
    if (running || record.active()) {
        if (record.phase == BackupPhase::Uploading)
            return text("Uploading …");
        if (record.reading() && record.totals_known)
            return text("Backing up: %{progress}",
                        {{QStringLiteral("progress"), percent_text(record.whole_percent())}});
        return text("Backing up …");
    }
    if (record.stopped)
        return text("Backup stopped");
    if (outcomes.failing())
        return failure_text(outcomes.failing_reason);
    if (!outcomes.last_success_at.isValid())
        return text("No backup yet");
    const QDateTime when = outcomes.last_success_at.toLocalTime();
    const QLocale locale = language_locale();
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    // Both times are converted to local time before their dates are compared, so the calendar day
    // decides and not the hours passed: a backup at 23:50 seen at 00:10 reads "yesterday 23:50".
    const QDate today = now.toLocalTime().date();
    QString shown;
    if (when.date() == today)
        shown = text("today %{time}", {{QStringLiteral("time"), time}});
    else if (when.date() == today.addDays(-1))
        shown = text("yesterday %{time}", {{QStringLiteral("time"), time}});
    else
        shown = local_date_time(when, false);
    return text("Last backup: %{time}", {{QStringLiteral("time"), shown}});
}

} // namespace corvane
