#pragma once
// Restoring chosen paths of a snapshot into a folder, reporting the engine's
// progress.

#include "core/apirestic.h"
#include "core/apirestic_output.h"
#include "core/engineworker.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <optional>

namespace corvane {

// The engine's include pattern that matches exactly `path` of a listing. The
// engine reads its includes as glob patterns, so "*", "?", "[" and "\" stand
// in one-character classes ("[*]"), which match them literally on every
// system. A U+FFFD is how the engine's listing shows each byte of a name that
// is not UTF-8; it becomes "?", which matches that byte.
QString restore_include_pattern(const QString &path);

// stop() (EngineWorker) interrupts the engine, so it leaves no lock behind; the
// worker then logs the restore as stopped and reports nothing.
class RestoreThread : public EngineWorker
{
    Q_OBJECT
public:
    RestoreThread(const QString &username, const QString &password, const QString &computer_id,
                  const QString &snapshot_id, const QString &target, const QStringList &paths,
                  QObject *parent = nullptr);

    QString username;
    QString password;
    QString computer_id;
    QString snapshot_id;
    QString target;
    QStringList paths;

signals:
    void restored(const QString &target);
    void failed();
    void restore_progress_update(const QString &progress);
    // The same report with the files and bytes restored of the totals.
    void restore_status(const corvane::apirestic::RestoreStatus &status);

protected:
    void run() override;

private:
    // One line of the engine's output; answers the progress text it carries.
    static std::optional<QString> progress_of(const QByteArray &line);
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::apirestic::RestoreStatus)
