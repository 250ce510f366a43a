#include "core/snapshotthread.h"

#include "core/api.h"
#include "core/logger.h"

#include <QMutexLocker>

#include <list>

namespace corvane {

// ---- The cache of maps ------------------------------------------------------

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

// ---- Shared pieces of the workers -------------------------------------------

void EngineStop::stop()
{
    QMutexLocker lock(&m_mutex);
    m_stop = true;
    if (m_process)
        m_process->terminate();
}

bool EngineStop::requested() const
{
    QMutexLocker lock(&m_mutex);
    return m_stop;
}

void EngineStop::attach(apirestic::RunningProcess *process)
{
    QMutexLocker lock(&m_mutex);
    m_process = process;
    if (m_process && m_stop)
        m_process->terminate();
}

ListingResult read_listing(apirestic::RunningProcess &process,
                           const std::function<bool()> &stop_requested,
                           const std::function<void(qsizetype)> &on_chunk)
{
    ListingResult result;
    ListingParser parser;
    bool reading = true;
    qsizetype largest_chunk = 0;
    while (reading) {
        if (stop_requested && stop_requested()) {
            result.stopped = true;
            process.terminate();
            break;
        }
        std::optional<QByteArray> chunk = process.read_chunk();
        if (!chunk)
            break;
        if (on_chunk)
            on_chunk(chunk->size());
        result.bytes += chunk->size();
        reading = parser.feed(*chunk);
        largest_chunk = std::max(largest_chunk, chunk->size());
    }
    if (!reading)
        process.terminate();
    // What the engine still writes after a stop or a broken line is of no use.
    while (process.read_chunk()) { }
    result.exit_code = process.wait();
    if (result.stopped || (stop_requested && stop_requested())) {
        result.stopped = true;
        result.error = QStringLiteral("The listing was stopped");
        return result;
    }
    if (parser.failed()) {
        result.error = parser.error();
        return result;
    }
    if (result.exit_code != 0) {
        result.error = QStringLiteral("The engine ended with exit code %1").arg(result.exit_code);
        return result;
    }
    if (!parser.finish()) {
        result.error = parser.error();
        return result;
    }
    result.map = parser.take_map();
    result.peak_bytes = parser.peak_bytes() + largest_chunk;
    return result;
}

// ---- SnapshotThread ---------------------------------------------------------

SnapshotThread::SnapshotThread(const QString &username, const QString &password,
                               const QString &snapshot_id, const QString &computer_id,
                               QObject *parent)
    : QThread(parent)
    , username(username)
    , password(password)
    , snapshot_id(snapshot_id)
    , computer_id(computer_id)
{
}

SnapshotThread::~SnapshotThread()
{
    stop();
    wait();
}

void SnapshotThread::stop()
{
    requestInterruption();
    m_stop.stop();
}

bool SnapshotThread::from_cache() const
{
    return m_from_cache;
}

void SnapshotThread::run()
{
    Logger &log = get_logger();
    const std::optional<QJsonObject> computer = api::fetch_computer_or_log(
        computer_id,
        QStringLiteral("Snapshot thread failed. Could not get the computer: response code = "));
    if (m_stop.requested())
        return;
    if (!computer) {
        emit failed();
        return;
    }

    const QString repository = apirestic::_get_restic_env(*computer, password)
                                   .value(QStringLiteral("RESTIC_REPOSITORY"));
    if (SharedFileMap map = cached_file_map(repository, snapshot_id)) {
        m_from_cache = true;
        log.debug(QStringLiteral("Snapshot loaded."));
        emit loaded(map);
        return;
    }

    std::unique_ptr<apirestic::RunningProcess> process;
    try {
        process = apirestic::list_files_in_snapshot_piped(*computer, password, snapshot_id);
    } catch (const apirestic::EngineStartError &error) {
        log.error(QStringLiteral("Snapshot load failed."));
        log.error(QString::fromUtf8(error.what()));
        emit failed();
        return;
    }
    m_stop.attach(process.get());
    ListingResult result = read_listing(*process, [this] { return m_stop.requested(); });
    m_stop.attach(nullptr);
    process.reset();
    if (result.stopped)
        return;
    if (!result.map) {
        log.error(QStringLiteral("Snapshot load failed."));
        log.error(result.error);
        emit failed();
        return;
    }
    auto map = std::make_shared<const FileMap>(std::move(*result.map));
    cache_file_map(repository, snapshot_id, map);
    log.debug(QStringLiteral("Snapshot loaded."));
    emit loaded(map);
}

} // namespace corvane
