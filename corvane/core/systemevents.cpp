#include "core/systemevents.h"

#include "core/elapsedclock.h"
#include "core/logger.h"
#include "core/systemevents_platform.h"

#include <QHash>
#include <QMutex>
#include <QNetworkInformation>

namespace corvane {

namespace {

// Two locks, never held together: a waiter reads the counts while it holds
// its own lock, and a wake takes the waiter's lock, so a wake under the
// counts' lock would deadlock with a waiter that looks at them.
struct Hub
{
    QMutex mutex; // the counts
    SystemEventCounts counts;
    // The waiters; held while they are woken, so that none goes away meanwhile.
    QMutex waiters_mutex;
    QHash<const void *, std::function<void()>> waiters;

    void wake_all()
    {
        QMutexLocker lock(&waiters_mutex);
        for (const auto &wake : std::as_const(waiters))
            wake();
    }
};

Q_GLOBAL_STATIC(Hub, g_hub)

NetworkState state_of(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
        return NetworkState::Online;
    case QNetworkInformation::Reachability::Unknown:
        return NetworkState::Unknown;
    default:
        // Disconnected, or only the local network or site: the service lies
        // beyond them.
        return NetworkState::Offline;
    }
}

} // namespace

void report_wake()
{
    const qint64 now = elapsed_ms();
    {
        QMutexLocker lock(&g_hub->mutex);
        ++g_hub->counts.wakes;
        g_hub->counts.last_wake_ms = now;
    }
    g_hub->wake_all();
}

void report_network(NetworkState state)
{
    {
        QMutexLocker lock(&g_hub->mutex);
        // Only a network seen lost counts as regained: learning at start that
        // it is there is no change a failed pass should answer.
        if (state == NetworkState::Online && g_hub->counts.network == NetworkState::Offline)
            ++g_hub->counts.regained;
        g_hub->counts.network = state;
    }
    g_hub->wake_all();
}

SystemEventCounts system_event_counts()
{
    QMutexLocker lock(&g_hub->mutex);
    return g_hub->counts;
}

void wake_schedule_waiters()
{
    g_hub->wake_all();
}

void add_schedule_waiter(const void *key, std::function<void()> wake)
{
    QMutexLocker lock(&g_hub->waiters_mutex);
    g_hub->waiters.insert(key, std::move(wake));
}

void remove_schedule_waiter(const void *key)
{
    QMutexLocker lock(&g_hub->waiters_mutex);
    g_hub->waiters.remove(key);
}

// ---- SystemWatch ------------------------------------------------------------

SystemWatch::SystemWatch(QObject *parent)
    : QObject(parent)
{
    m_network_information = QNetworkInformation::loadDefaultBackend()
        && QNetworkInformation::instance()
        && QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability);
    if (m_network_information) {
        QNetworkInformation *information = QNetworkInformation::instance();
        connect(information, &QNetworkInformation::reachabilityChanged, this,
                [](QNetworkInformation::Reachability reachability) {
                    report_network(state_of(reachability));
                });
        report_network(state_of(information->reachability()));
    } else {
        get_logger().info(QStringLiteral("No network information on this system; a backup "
                                         "after a wake waits a minute for the network."));
    }
    m_hears_sleep = detail::watch_sleep(this);
}

SystemWatch::~SystemWatch() = default;

void SystemWatch::on_prepare_for_sleep(bool sleeping)
{
    if (sleeping)
        return;
    get_logger().info(QStringLiteral("The computer woke from sleep."));
    report_wake();
}

} // namespace corvane
