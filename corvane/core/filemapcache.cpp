/*
 * Holds file maps in one list, most recently used first, that a lookup walks comparing keys. A hit
 * moves to the front and trimming drops from the back, so the map unused longest goes first. One
 * mutex guards the list, its byte total and both limits. Maps are handed out as shared pointers,
 * so one dropped here lives on while a caller still holds it.
 */
#include "core/filemapcache.h"

#include <QMutex>
#include <QMutexLocker>

#include <list>

namespace corvane {

namespace {

struct CachedMap
{
    QString key;
    SharedFileMap map;
    qint64 bytes = 0;
};

QMutex g_cache_mutex;
std::list<CachedMap> g_cache; // most recently used first
qint64 g_cache_bytes = 0;
qint64 g_budget_bytes = FILE_MAP_CACHE_BYTES;
int g_budget_entries = FILE_MAP_CACHE_ENTRIES;

// The caller holds g_cache_mutex. With the default limit of 8 entries, storing a ninth drops the
// last one.
void trim_cache()
{
    while (!g_cache.empty()
           && (g_cache_bytes > g_budget_bytes || int(g_cache.size()) > g_budget_entries)) {
        g_cache_bytes -= g_cache.back().bytes;
        g_cache.pop_back();
    }
}

QString cache_key(const QString &repository, const QString &snapshot_id)
{
    // The separator keeps pairs apart: "a" with "bc" and "ab" with "c" would otherwise give one
    // key.
    return repository + QLatin1Char('\n') + snapshot_id;
}

} // namespace

SharedFileMap cached_file_map(const QString &repository, const QString &snapshot_id)
{
    const QString key = cache_key(repository, snapshot_id);
    QMutexLocker lock(&g_cache_mutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->key == key) {
            g_cache.splice(g_cache.begin(), g_cache, it);
            return g_cache.front().map;
        }
    }
    return nullptr;
}

void cache_file_map(const QString &repository, const QString &snapshot_id, SharedFileMap map)
{
    if (!map)
        return;
    const QString key = cache_key(repository, snapshot_id);
    const qint64 bytes = map->memory_bytes();
    QMutexLocker lock(&g_cache_mutex);
    // An older map under this key goes first, or its bytes would be counted twice.
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->key == key) {
            g_cache_bytes -= it->bytes;
            g_cache.erase(it);
            break;
        }
    }
    if (bytes > g_budget_bytes)
        return;
    g_cache.push_front({key, std::move(map), bytes});
    g_cache_bytes += bytes;
    trim_cache();
}

void set_file_map_cache_limits(qint64 bytes, int entries)
{
    QMutexLocker lock(&g_cache_mutex);
    g_budget_bytes = bytes < 0 ? FILE_MAP_CACHE_BYTES : bytes;
    g_budget_entries = entries < 0 ? FILE_MAP_CACHE_ENTRIES : entries;
    trim_cache();
}

void clear_file_map_cache()
{
    QMutexLocker lock(&g_cache_mutex);
    g_cache.clear();
    g_cache_bytes = 0;
}

qint64 file_map_cache_bytes()
{
    QMutexLocker lock(&g_cache_mutex);
    return g_cache_bytes;
}

} // namespace corvane
