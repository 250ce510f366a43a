#pragma once
// What the backup schedule hears from the system while it waits: the computer
// woke from a suspend, the network became reachable or was lost. Reports come
// from the system watch below (on the GUI thread) or from a test; every
// waiting worker wakes at once to look.

#include <QObject>
#include <QtGlobal>

#include <functional>

namespace corvane {

enum class NetworkState { Unknown, Offline, Online };

struct SystemEventCounts
{
    // Wakes reported so far, and the elapsed-clock time of the last one.
    quint64 wakes = 0;
    qint64 last_wake_ms = 0;
    // How often the network became reachable after it had been reported lost.
    quint64 regained = 0;
    NetworkState network = NetworkState::Unknown;
};

void report_wake();
void report_network(NetworkState state);
SystemEventCounts system_event_counts();
// Makes every waiter look again at once (a test that moved the elapsed clock).
void wake_schedule_waiters();

// A waiter's wake-up. It runs under the registry's lock, on the reporting
// thread, and must do nothing but wake its waiter.
void add_schedule_waiter(const void *key, std::function<void()> wake);
void remove_schedule_waiter(const void *key);

// Watches the system for the schedule: reachability from QNetworkInformation
// (its default backend: NetworkManager on Linux, the system's own elsewhere)
// and, on Linux, logind's PrepareForSleep signal on the system bus when there
// is one. Lives on a thread with an event loop; reports through the functions
// above.
class SystemWatch : public QObject
{
    Q_OBJECT
public:
    explicit SystemWatch(QObject *parent = nullptr);
    ~SystemWatch() override;

    bool has_network_information() const { return m_network_information; }
    bool hears_sleep() const { return m_hears_sleep; }

private Q_SLOTS:
    // logind's signal: true before a suspend, false after the wake.
    void on_prepare_for_sleep(bool sleeping);

private:
    bool m_network_information = false;
    bool m_hears_sleep = false;
};

} // namespace corvane
