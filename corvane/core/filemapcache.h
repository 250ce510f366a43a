#pragma once
// The file maps of snapshots listed before in this run, kept in memory:
// snapshots never change, so a second look at one needs no engine. That memory
// is bounded: the cache keeps the most recently used maps while together they
// stay within FILE_MAP_CACHE_BYTES and FILE_MAP_CACHE_ENTRIES; a map larger
// than the whole budget is not kept.

#include "core/filemap.h"

#include <QMetaType>
#include <QString>

#include <memory>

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

} // namespace corvane

Q_DECLARE_METATYPE(corvane::SharedFileMap)
