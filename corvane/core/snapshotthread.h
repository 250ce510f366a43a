#pragma once
// Listing one snapshot's files and folders for the restore dialog's tree.
//
// The engine's listing is read while it arrives and turned into the file map
// on the way (read_listing); the worker never holds the whole output. Maps of
// snapshots listed before in this run come from memory (core/filemapcache.h):
// snapshots never change.

#include "core/engineworker.h"
#include "core/filemapcache.h"

#include <QString>
#include <QThread>

#include <atomic>

namespace corvane {

// stop() (EngineWorker) ends it without a report, keeping nothing of the listing.
class SnapshotThread : public EngineWorker
{
    Q_OBJECT
public:
    SnapshotThread(const QString &username, const QString &password, const QString &snapshot_id,
                   const QString &computer_id, QObject *parent = nullptr);

    QString username; // carried, not used
    QString password;
    QString snapshot_id;
    QString computer_id;

    // Whether the last run answered from memory.
    bool from_cache() const;

signals:
    void loaded(corvane::SharedFileMap map);
    void failed();

protected:
    void run() override;

private:
    std::atomic<bool> m_from_cache {false};
};

} // namespace corvane
