#pragma once
// Listing the snapshots of one computer, newest first, for the restore dialog.

#include "core/engineworker.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <optional>
#include <utility>

namespace corvane {

using SnapshotList = std::optional<QJsonArray>;

// The instant an engine time text denotes ("2024-03-14T09:26:53.589793238+01:00",
// nanoseconds and the zone offset of the machine that took the snapshot): UTC
// seconds since 1970 and nanoseconds; nothing for a text of another form.
std::optional<std::pair<qint64, int>> snapshot_instant(const QString &time);

// Newest first by the instant each record's `time` denotes, so that records
// written under different offsets compare correctly. Records whose time cannot
// be read come last, in descending order of their text.
QJsonArray sort_snapshots(const QJsonArray &snapshots);

// The snapshot's label: its time as recorded (zone offset dropped, no
// conversion) in the form "Jan 21 2021 05:30:00 PM", English month names and
// AM/PM whatever the language. A time that cannot be read is shown as its
// first 19 characters.
QString snapshot_label(const QJsonObject &snapshot);

// stop() (EngineWorker) ends it without a report: an engine that cannot reach
// its storage retries for minutes.
class SnapshotsThread : public EngineWorker
{
    Q_OBJECT
public:
    SnapshotsThread(const QString &username, const QString &password, const QString &computer_id,
                    QObject *parent = nullptr);

    QString username; // carried, not used
    QString password;
    QString computer_id;

signals:
    // The records, newest first; nothing when the computer record is missing
    // or the engine's answer is not a list of snapshots.
    void loaded(const corvane::SnapshotList &snapshots);

protected:
    void run() override;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::SnapshotList)
