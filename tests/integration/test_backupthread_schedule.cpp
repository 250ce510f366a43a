// The backup worker's schedule on a moved elapsed clock, against the
// development service and the scripted engine: a suspend of hours, wall-clock
// changes, the wake heard from logind and the network's return heard from
// NetworkManager (both python3-dbusmock templates on a private system bus).

#include "core/backupthread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/schedule.h"
#include "core/systemevents.h"
#include "tests/support/clientfixture.h"
#include "tests/support/dbusmock.h"
#include "tests/support/shiftedelapsedclock.h"
#include "tests/support/temphome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInformation>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// The 64-bit type carries over to HOUR_MS and to the products built from both, so shifts of
// several hours are worked out in qint64.
constexpr qint64 MINUTE_MS = 60 * 1000;
constexpr qint64 HOUR_MS = 60 * MINUTE_MS;
// NetworkManager's global states.
const QString NM_DISCONNECTED = QStringLiteral("uint32 20");
// The value is text with its D-Bus type in front, because set_network() hands it on as an argument
// of a mock call.
const QString NM_CONNECTED_GLOBAL = QStringLiteral("uint32 70");

// The compact form keeps the whole object on one line. good_script() depends on that: an indented
// object would spill onto lines without the leading "out".
QString json_line(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Answers for the three engine commands backup, snapshots and cache. The summary takes the place
// of %1, so the backup section reports 3 files, 1536 bytes and snapshot abcdef.
QString good_script()
{
    const QString summary = json_line({{QStringLiteral("message_type"), QStringLiteral("summary")},
                                       {QStringLiteral("total_files_processed"), 3},
                                       {QStringLiteral("total_bytes_processed"), 1536},
                                       {QStringLiteral("snapshot_id"), QStringLiteral("abcdef")}});
    return QStringLiteral("on backup\nout %1\non snapshots\nout []\non cache\nout x 1 B\n")
        .arg(summary);
}

// Counts the runs whose first argument is "backup", so the snapshots and cache runs of the same
// pass do not add to it. The empty check comes first because first() must not be called on an
// empty list.
int backups(test::FakeEngine *engine)
{
    int n = 0;
    for (const auto &inv : engine->invocations())
        n += !inv.args.isEmpty() && inv.args.first() == QLatin1String("backup");
    return n;
}

QString log_text()
{
    return test::read_text(LOGS_PATH() + QStringLiteral("/general-") + today_iso()
                           + QStringLiteral(".txt"));
}

// A worker on the Automatic schedule with its signals counted; ended with the object.
struct ScheduledWorker
{
    // The spy is connected in the initializer list, before the body starts the thread, so even a
    // first pass that ends at once is counted.
    ScheduledWorker()
        : passes(&thread, &BackupThread::backup_complete)
    {
        thread.start();
    }
    // The thread is asked to end and waited for, up to 20 s, before the members are destroyed; the
    // spy and the thread object must outlive the run.
    ~ScheduledWorker()
    {
        thread.request_end();
        thread.wait(20000);
    }
    // Waits until `count` passes have ended (and the worker has gone back to
    // its wait, so that a moved clock reaches it there).
    bool passes_ended(int count, int timeout_ms = 20000)
    {
        // Counts run from the worker's start, so passes_ended(2) after passes_ended(1) waits for
        // one more pass. Each of the two waits has the full timeout, so a call can take up to
        // twice timeout_ms.
        return QTest::qWaitFor([&] { return passes.size() >= count; }, timeout_ms)
            && QTest::qWaitFor([&] { return waiting_count() >= count; }, timeout_ms);
    }
    // How many times the worker has scheduled its next pass: a clock moved
    // after that reaches its wait.
    static int waiting_count()
    {
        // Tied to the wording of the worker's log line: if that message changes, passes_ended()
        // times out.
        return log_text().count(QStringLiteral("Next backup pass due in"));
    }
    // Must stay declared before the spy, whose constructor takes its address; members are built in
    // this order and destroyed in reverse.
    BackupThread thread;
    QSignalSpy passes;
};

} // namespace

class TestBackupThreadSchedule : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void watch_hears_the_mocks();
    void suspend_runs_the_due_pass_after_the_wake_data();
    void suspend_runs_the_due_pass_after_the_wake();
    void wall_clock_moves_change_nothing_data();
    void wall_clock_moves_change_nothing();
    void unreachable_service_retried_when_the_network_returns_data();
    void unreachable_service_retried_when_the_network_returns();

private:
    // Returns false if the mock call gives an empty reply or if the expected state is not seen
    // within 10 s.
    bool set_network(const QString &state, NetworkState expected);
    bool start_client(ClientFixture &fx);

    // Declared first so that it is destroyed last, after whatever still uses the bus.
    test::PrivateBus m_system_bus;
    std::unique_ptr<test::DBusMock> m_logind;
    std::unique_ptr<test::DBusMock> m_network_manager;
    std::unique_ptr<SystemWatch> m_watch;
    std::unique_ptr<test::ShiftedElapsedClock> m_clock;
};

void TestBackupThreadSchedule::initTestCase()
{
    // Before anything in the process reaches for the system bus.
    QVERIFY2(m_system_bus.start_as_system_bus(), qPrintable(m_system_bus.error()));
    m_logind = std::make_unique<test::DBusMock>(
        test::DBusMock::Options {QStringLiteral("logind"), true, {}});
    QVERIFY2(m_logind->start(), qPrintable(m_logind->error()));
    m_network_manager = std::make_unique<test::DBusMock>(
        test::DBusMock::Options {QStringLiteral("networkmanager"), true, {}});
    QVERIFY2(m_network_manager->start(), qPrintable(m_network_manager->error()));
    // Created last, when both mocks are running on the private bus, so that it has them to connect
    // to.
    m_watch = std::make_unique<SystemWatch>();
}

void TestBackupThreadSchedule::cleanupTestCase()
{
    // Taken down in the reverse order of initTestCase(): the listener goes before the services it
    // listens to.
    m_watch.reset();
    m_network_manager.reset();
    m_logind.reset();
}

void TestBackupThreadSchedule::init()
{
    // A test that stopped at a failed check may have left the network disconnected, so each one
    // starts by putting it back.
    QVERIFY(set_network(NM_CONNECTED_GLOBAL, NetworkState::Online));
    m_clock = std::make_unique<test::ShiftedElapsedClock>();
}

void TestBackupThreadSchedule::cleanup()
{
    m_clock.reset();
    // Undoes the wall clock set by wall_clock_moves_change_nothing(). It is done here because a
    // failed check returns from the test at once, while cleanup() still runs.
    set_clock({});
}

bool TestBackupThreadSchedule::set_network(const QString &state, NetworkState expected)
{
    if (m_network_manager
            ->call(QStringLiteral("org.freedesktop.DBus.Mock.SetGlobalConnectionState"), {state})
            .isEmpty())
        return false;
    // The change reaches the process through the bus some time after the call returns, so the
    // state is polled.
    return QTest::qWaitFor([expected] { return system_event_counts().network == expected; }, 10000);
}

// Call this before making a ScheduledWorker: the worker starts in its constructor and should find
// the script and the Automatic schedule in place. On false, fx.error() is what the tests print.
bool TestBackupThreadSchedule::start_client(ClientFixture &fx)
{
    if (!fx.start_with_computer())
        return false;
    fx.engine()->set_script(good_script());
    config().transaction([](IniFile &c) {
        c.set_text(QStringLiteral("general"), QStringLiteral("backup_schedule"),
                   QStringLiteral("Automatic"));
        save_config();
    });
    return true;
}

void TestBackupThreadSchedule::watch_hears_the_mocks()
{
    QVERIFY(m_watch->has_network_information());
    QCOMPARE(QNetworkInformation::instance()->backendName(), QStringLiteral("networkmanager"));
    QVERIFY(m_watch->hears_sleep());
    // The counts run on through the whole process, so the checks compare with a value taken
    // beforehand, not with zero.
    const quint64 regained = system_event_counts().regained;
    QVERIFY(set_network(NM_DISCONNECTED, NetworkState::Offline));
    QVERIFY(set_network(NM_CONNECTED_GLOBAL, NetworkState::Online));
    QCOMPARE(system_event_counts().regained, regained + 1);
    const quint64 wakes = system_event_counts().wakes;
    // Going to sleep is no wake; coming back is.
    QVERIFY(m_logind->emit_signal(QStringLiteral("org.freedesktop.login1.Manager"),
                                  QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
                                  QStringLiteral("[<true>]")));
    QVERIFY(m_logind->emit_signal(QStringLiteral("org.freedesktop.login1.Manager"),
                                  QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
                                  QStringLiteral("[<false>]")));
    QTRY_COMPARE_WITH_TIMEOUT(system_event_counts().wakes, wakes + 1, 10000);
}

void TestBackupThreadSchedule::suspend_runs_the_due_pass_after_the_wake_data()
{
    QTest::addColumn<bool>("logind"); // the wake is announced by logind
    QTest::addColumn<int>("network_after_ms"); // -1: never back; 0: never lost
    QTest::newRow("logind's wake, the network there") << true << 0;
    QTest::newRow("logind's wake, the network back 20 s later") << true << 20000;
    QTest::newRow("logind's wake, no network within the minute") << true << -1;
    QTest::newRow("no wake signal: the clocks show the suspend") << false << 0;
}

// The first pass sets the rhythm, with the next one due an hour later. The clock then jumps five
// hours, and exactly one further pass must follow, held back while the network is away.
void TestBackupThreadSchedule::suspend_runs_the_due_pass_after_the_wake()
{
    QFETCH(bool, logind);
    QFETCH(int, network_after_ms);
    ClientFixture fx(true);
    QVERIFY2(start_client(fx), qPrintable(fx.error()));
    ScheduledWorker worker;
    QVERIFY(worker.passes_ended(1));

    // Asleep for five hours, four of them past the due time.
    if (network_after_ms != 0)
        QVERIFY(set_network(NM_DISCONNECTED, NetworkState::Offline));
    // In the rows that lose the network it is already offline here, so the wake finds it gone. The
    // two branches differ in how the wake becomes known, and the log line checked further down
    // tells which way it was noticed.
    if (logind) {
        m_clock->advance_quietly(5 * HOUR_MS);
        QVERIFY(m_logind->emit_signal(QStringLiteral("org.freedesktop.login1.Manager"),
                                      QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
                                      QStringLiteral("[<false>]")));
    } else {
        m_clock->advance(5 * HOUR_MS);
    }
    if (network_after_ms != 0) {
        // The pass waits for the network.
        QTest::qWait(1500);
        // The one backup is the pass from before the sleep.
        QCOMPARE(backups(fx.engine()), 1);
        if (network_after_ms > 0) {
            // Twenty seconds of waiting are not enough to give up on the network, so the count
            // stays at 1 until the network itself returns.
            m_clock->advance(network_after_ms);
            QTest::qWait(500);
            QCOMPARE(backups(fx.engine()), 1);
            QVERIFY(set_network(NM_CONNECTED_GLOBAL, NetworkState::Online));
        } else {
            // The real seconds the test takes count as well.
            m_clock->advance(NETWORK_WAIT_MS - 15000);
            QTest::qWait(500);
            QCOMPARE(backups(fx.engine()), 1);
            // Both moves together make up the full NETWORK_WAIT_MS, after which the pass runs
            // without the network. The 15 s kept back are far more than the 2 s of real waiting
            // above, so the check before this move cannot fall past the limit.
            m_clock->advance(15000);
        }
    }
    QVERIFY(worker.passes_ended(2));
    QCOMPARE(backups(fx.engine()), 2);
    if (logind)
        QVERIFY(log_text().contains(QStringLiteral("The computer woke from sleep.")));
    else
        QVERIFY(log_text().contains(QStringLiteral("The computer was asleep for")));
    if (network_after_ms < 0)
        QVERIFY(log_text().contains(QStringLiteral("The network was not reported reachable")));
    // The rhythm goes on from this pass: the next one an hour later (the
    // clock moved by the hour looks like a suspend, so the network is back).
    QVERIFY(set_network(NM_CONNECTED_GLOBAL, NetworkState::Online));
    // 59 minutes after the second pass nothing may run yet. The minute left over also absorbs the
    // real time the test takes.
    m_clock->advance(HOUR_MS - MINUTE_MS);
    QTest::qWait(500);
    QCOMPARE(backups(fx.engine()), 2);
    m_clock->advance(MINUTE_MS);
    QVERIFY(worker.passes_ended(3));
}

void TestBackupThreadSchedule::wall_clock_moves_change_nothing_data()
{
    QTest::addColumn<int>("shift_hours");
    QTest::newRow("set back 3 hours") << -3;
    QTest::newRow("set forward 9 hours") << 9;
}

// Moves only the wall clock, then checks that the next pass still comes after one hour of elapsed
// time: not at 59 minutes, but at 60.
void TestBackupThreadSchedule::wall_clock_moves_change_nothing()
{
    QFETCH(int, shift_hours);
    ClientFixture fx(true);
    QVERIFY2(start_client(fx), qPrintable(fx.error()));
    ScheduledWorker worker;
    QVERIFY(worker.passes_ended(1));
    const qint64 shift_ms = qint64(shift_hours) * HOUR_MS;
    // The shift is captured by value because the function stays installed after this test returns,
    // until cleanup() replaces it.
    set_clock([shift_ms] { return QDateTime::currentDateTime().addMSecs(shift_ms); });
    // Has the waiting worker look at its schedule under the new wall clock before the elapsed
    // clock moves.
    wake_schedule_waiters();
    // Nothing early...
    m_clock->advance(HOUR_MS - MINUTE_MS);
    QTest::qWait(1000);
    QCOMPARE(backups(fx.engine()), 1);
    // ...and nothing late.
    m_clock->advance(MINUTE_MS);
    QVERIFY(worker.passes_ended(2));
    QCOMPARE(backups(fx.engine()), 2);
    // The pass's time is the wall clock's, as the record and the outcome keep it.
    const OutcomeState state = pass_outcome_state();
    QCOMPARE(state.last->result, PassResult::Succeeded);
    // The elapsed clock's extra hour is not part of this time. A pass stamped from that clock
    // would be about 3600 s off, well outside the 120 s allowed.
    QVERIFY(qAbs(QDateTime::currentDateTime().addMSecs(shift_ms).secsTo(state.last->at)) < 120);
}

void TestBackupThreadSchedule::unreachable_service_retried_when_the_network_returns_data()
{
    QTest::addColumn<int>("back_after_minutes"); // the network's return; -1: never lost
    QTest::addColumn<int>("retry_after_minutes");
    QTest::newRow("back after 2 minutes: tried again at 5") << 2 << 5;
    QTest::newRow("back after 10 minutes: tried again at once") << 10 << 10;
    QTest::newRow("the network never left: tried again after the hour") << -1 << 60;
}

// The first pass fails because the service is down. The service is running again before the clock
// moves, so only the schedule decides when the second, successful pass comes.
void TestBackupThreadSchedule::unreachable_service_retried_when_the_network_returns()
{
    QFETCH(int, back_after_minutes);
    QFETCH(int, retry_after_minutes);
    ClientFixture fx(true);
    QVERIFY2(start_client(fx), qPrintable(fx.error()));
    // Both the service and, where the row asks for it, the network go down before the worker
    // exists, since its first pass begins right away.
    fx.service().stop();
    if (back_after_minutes >= 0)
        QVERIFY(set_network(NM_DISCONNECTED, NetworkState::Offline));
    ScheduledWorker worker;
    QVERIFY(worker.passes_ended(1));
    QCOMPARE(pass_outcome_state().failing_reason, PassReason::ServiceUnreachable);
    QVERIFY(fx.service().restart());

    int minute = 0;
    // Takes minutes since the failed pass and advances by the difference only. For the first row
    // the targets 2, 4 and 5 move the clock by 2, 2 and 1 minutes.
    const auto move_to = [&](int target) {
        m_clock->advance((target - minute) * MINUTE_MS);
        minute = target;
    };
    if (back_after_minutes >= 0) {
        move_to(back_after_minutes);
        QVERIFY(set_network(NM_CONNECTED_GLOBAL, NetworkState::Online));
    }
    // Skipped when the retry is due at the very minute the network returns, as in the row with 10
    // and 10; there the return alone must start the pass.
    if (retry_after_minutes > minute) {
        move_to(retry_after_minutes - 1);
        QTest::qWait(1000);
        // Passes are counted here instead of engine runs, so a retry that came too early and
        // failed again would show as well.
        QCOMPARE(worker.passes.size(), 1);
        move_to(retry_after_minutes);
    }
    QVERIFY(worker.passes_ended(2));
    // Two passes but one engine run: the failed pass never got as far as a backup.
    QCOMPARE(backups(fx.engine()), 1);
    const OutcomeState state = pass_outcome_state();
    QCOMPARE(state.last->result, PassResult::Succeeded);
    QVERIFY(!state.failing());
    // The log names the network's return for the retries at 5 and 10 minutes, and must not do so
    // for the ordinary pass after 60.
    QCOMPARE(log_text().contains(QStringLiteral("The network is back")), retry_after_minutes < 60);
}

// The guiless main runs the tests on a QCoreApplication, so no display is needed. The moc include
// below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestBackupThreadSchedule)
#include "test_backupthread_schedule.moc"
