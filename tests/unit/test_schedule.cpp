// The schedule's wait and the system events that end it, from several threads
// at once.

#include "core/schedule.h"
#include "core/systemevents.h"
#include "tests/support/temphome.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace corvane;

class TestSchedule : public QObject
{
    Q_OBJECT
private slots:
    void events_while_a_wait_looks_at_them();
};

void TestSchedule::events_while_a_wait_looks_at_them()
{
    // A wait reads the event counts under its own lock while the network and
    // wake reports come in on another thread and wake every waiter: neither
    // side may be left waiting for the other.
    test::TempHome home;
    ScheduleWait schedule;
    std::atomic<bool> stop = false;
    std::atomic<bool> done = false;
    std::atomic<int> waits = 0;
    // Threads caught waiting for each other can be neither joined nor left
    // behind: the watchdog ends the test with a failure instead.
    std::thread watchdog([&] {
        for (int i = 0; i < 240 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done) {
            std::fputs("FAIL!  : the wait and the event reports wait for each other\n", stderr);
            std::_Exit(1);
        }
    });
    std::thread waiter([&] {
        while (!stop) {
            schedule.pass_ended(0, true);
            schedule.wait();
            ++waits;
        }
    });
    std::thread reporter([&] {
        for (int i = 0; !stop; ++i) {
            report_network(i % 2 ? NetworkState::Online : NetworkState::Offline);
            wake_schedule_waiters();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    reporter.join();
    schedule.end();
    waiter.join();
    done = true;
    watchdog.join();
    QVERIFY(waits > 0);
}

QTEST_GUILESS_MAIN(TestSchedule)
#include "test_schedule.moc"
