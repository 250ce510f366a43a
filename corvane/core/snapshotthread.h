#pragma once
// Listing one snapshot's files and folders for the restore dialog's tree.
//
// The engine's listing is read while it arrives and turned into the file map
// on the way (ListingParser); the worker never holds the whole output. Maps
// of snapshots listed before in this run come from memory: snapshots never
// change. That memory is bounded: the cache keeps the most recently used maps
// while together they stay within FILE_MAP_CACHE_BYTES and
// FILE_MAP_CACHE_ENTRIES; a map larger than the whole budget is not kept.

#include "core/apirestic.h"
#include "core/filemap.h"

#include <QJsonObject>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

using SharedFileMap = std::shared_ptr<const FileMap>;

inline constexpr qint64 FILE_MAP_CACHE_BYTES = 256LL * 1024 * 1024;
inline constexpr int FILE_MAP_CACHE_ENTRIES = 8;

// Tests shrink the bounds; below 0 the documented ones come back.
void set_file_map_cache_limits(qint64 bytes, int entries);

// The map of a snapshot of a repository ("rest:..." or "s3:..." location and
// snapshot id), when this run listed it before; null otherwise.
SharedFileMap cached_file_map(const QString &repository, const QString &snapshot_id);
void cache_file_map(const QString &repository, const QString &snapshot_id, SharedFileMap map);
void clear_file_map_cache();
// Bytes of the maps kept now.
qint64 file_map_cache_bytes();

// The stop switch of a worker that runs one engine: stop() from any thread
// interrupts the engine attached now, or the one attached later.
class EngineStop
{
public:
    void stop();
    bool requested() const;
    // The engine the worker runs now (null once it has ended).
    void attach(apirestic::RunningProcess *process);

private:
    mutable QMutex m_mutex;
    apirestic::RunningProcess *m_process = nullptr;
    bool m_stop = false;
};

struct ListingResult
{
    std::optional<FileMap> map; // when the engine succeeded and every line was read
    int exit_code = -1;
    QString error; // why there is no map, for the log
    bool stopped = false;
    qint64 bytes = 0; // output read
    qint64 peak_bytes = 0; // the most the reading held: map, buffers, the piece in hand
};

// Reads a running listing engine to its end, building the map as the output
// arrives. A broken line ends the reading and stops the engine (nothing after
// it could make the listing usable); so does `stop_requested` answering true.
// `on_chunk` sees the size of every piece of output as it arrives.
ListingResult read_listing(apirestic::RunningProcess &process,
                           const std::function<bool()> &stop_requested = {},
                           const std::function<void(qsizetype)> &on_chunk = {});

class SnapshotThread : public QThread
{
    Q_OBJECT
public:
    SnapshotThread(const QString &username, const QString &password, const QString &snapshot_id,
                   const QString &computer_id, QObject *parent = nullptr);
    // Stops a listing still running and waits for the thread.
    ~SnapshotThread() override;

    QString username; // carried, not used
    QString password;
    QString snapshot_id;
    QString computer_id;

    // From any thread: the engine is interrupted, the worker ends without a
    // report and keeps nothing of the listing.
    void stop();
    // Whether the last run answered from memory.
    bool from_cache() const;

signals:
    void loaded(corvane::SharedFileMap map);
    void failed();

protected:
    void run() override;

private:
    EngineStop m_stop;
    std::atomic<bool> m_from_cache {false};
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::SharedFileMap)
