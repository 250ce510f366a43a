// The backup worker against the development service and the scripted engine.

#include "core/apirestic.h"
#include "core/apirestic_output.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/logger.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/util.h"
#include "tests/support/clientfixture.h"
#include "tests/support/crashreports.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// Collects the worker's signals on the test thread, in the order they arrive.
class SignalLog : public QObject
{
public:
    // The log belongs to the thread that creates it, so signals the worker emits from its own
    // thread are queued and reach these lambdas when the test thread runs its event loop, as the
    // QTRY macros and qWaitFor do. When a test calls a worker method directly, the connection is
    // direct and names is filled before the call returns.
    explicit SignalLog(BackupThread *worker)
    {
        connect(worker, &BackupThread::api_error, this,
                [this] { names << QStringLiteral("api_error"); });
        connect(worker, &BackupThread::space_limit, this,
                [this] { names << QStringLiteral("space_limit"); });
        connect(worker, &BackupThread::backup_complete, this,
                [this] { names << QStringLiteral("backup_complete"); });
    }
    // Both kinds of delivery append on the test thread, so the list needs no lock even though the
    // worker emits from another one.
    QStringList names;
};

// A forced worker that sleeps an hour after its pass, with its signals logged.
struct ForcedWorker
{
    // Both members are built before this body runs, so the signals are connected by the time the
    // thread starts and an early signal cannot be missed.
    ForcedWorker()
    {
        thread.set_sleep_seconds(3600);
        thread.start();
    }
    // Ends it cooperatively; false when it did not end.
    bool end()
    {
        // wait() blocks without running the event loop, so signals emitted during the wait are
        // still queued when this returns. A test that wants to see them has to process events
        // afterwards.
        thread.request_end();
        return thread.wait(20000);
    }
    // Must stay declared before log: members are built in this order and log takes the thread's
    // address. They are destroyed in reverse, so the log goes before the object it listens to.
    BackupThread thread {true};
    SignalLog log {&thread};
};

// The compact form matters because the engine scripts hold one command per line. An indented
// document would spread over several lines and break the "out" command it is pasted into.
QString json_line(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString status_line(qint64 files, qint64 bytes, const QString &current)
{
    QJsonObject o {{QStringLiteral("message_type"), QStringLiteral("status")},
                   {QStringLiteral("percent_done"), 0.5},
                   {QStringLiteral("files_done"), double(files)},
                   {QStringLiteral("bytes_done"), double(bytes)}};
    // An empty name leaves the key out altogether instead of sending a list with an empty entry,
    // so the throttle tests exercise the counts without a file name.
    if (!current.isEmpty())
        o.insert(QStringLiteral("current_files"), QJsonArray {current});
    return json_line(o);
}

// Builds the message that marks a run as finished in handle_backup_output. With (3, 1536) the
// figures read "3 files / 1.50 KB", since 1536 / 1024 = 1.5.
QString summary_line(qint64 files, qint64 bytes)
{
    return json_line({{QStringLiteral("message_type"), QStringLiteral("summary")},
                      {QStringLiteral("total_files_processed"), double(files)},
                      {QStringLiteral("total_bytes_processed"), double(bytes)},
                      {QStringLiteral("snapshot_id"), QStringLiteral("abcdef")}});
}

// A backup that reports progress and a summary, and quiet housekeeping.
QString good_script(qint64 files = 3, qint64 bytes = 1536)
{
    // Each "on" line opens the section for one engine subcommand and the lines below it are what
    // that command does. Both messages go in through one arg() call, which fills the markers in a
    // single pass, so a percent sign in the first message could not be taken for a marker of the
    // second.
    return QStringLiteral("on backup\nout %1\nout %2\n"
                          "on snapshots\nout []\n"
                          "on cache\nout /cache/abc 1.5 KiB\n")
        .arg(status_line(1, 100, QStringLiteral("/home/a/report.txt")), summary_line(files, bytes));
}

// Compares the first argument alone, so further arguments do not matter: a plain unlock and an
// unlock with options both count as "unlock". An invocation without arguments is passed over
// before first() is reached, and a match adds 1 because the bool converts to an int.
int count_invocations(test::FakeEngine *engine, const QString &subcommand)
{
    int n = 0;
    for (const auto &inv : engine->invocations())
        n += !inv.args.isEmpty() && inv.args.first() == subcommand;
    return n;
}

// Reads the file afresh on each call, which is what lets the QTRY macros poll it while the worker
// is writing. The text covers the day so far, so a count over it includes earlier passes of the
// same test.
QString log_text()
{
    return test::read_text(LOGS_PATH() + QStringLiteral("/general-") + today_iso()
                           + QStringLiteral(".txt"));
}

// Saves inside the same transaction as the change, so memory and config.ini are meant to agree
// afterwards. write_raw_value depends on this: it edits an existing line of the file and adds
// none, so a key has to be saved here or by the fixture before it can be broken there.
void set_value(const char *section, const char *key, const QString &value)
{
    config().transaction([&](IniFile &c) {
        c.set_text(QLatin1String(section), QLatin1String(key), value);
        save_config();
    });
}

// The last recorded pass outcome: "failed service_unreachable", "succeeded".
QString recorded()
{
    // Takes the state once and works on that copy, so the result and the reason come from the same
    // pass even if the worker records another one in between.
    const OutcomeState state = pass_outcome_state();
    if (!state.last)
        return QStringLiteral("nothing");
    const QString text
        = result_name(state.last->result) + QLatin1Char(' ') + reason_name(state.last->reason);
    // Where the reason has an empty name, the join leaves a trailing blank. Trimming turns
    // "succeeded " into "succeeded", so the expected texts need no special case.
    return text.trimmed();
}

// Runs one pass of a worker that follows the schedule and waits for its end.
bool one_scheduled_pass()
{
    // The worker is built without the forced flag, so the schedule in the configuration decides.
    // Callers must set it to Automatic first, or the pass is skipped and the wait below runs into
    // its timeout.
    BackupThread worker;
    worker.set_sleep_seconds(3600);
    SignalLog log(&worker);
    worker.start();
    // Any logged signal counts as the end of the pass, api_error and space_limit included. Callers
    // check separately that a backup was really made.
    const bool completed = QTest::qWaitFor([&log] { return !log.names.isEmpty(); }, 20000);
    worker.request_end();
    // The order of the operands matters. wait() comes first so that the thread is joined even when
    // no signal came; with completed in front, a false value would skip the wait and the worker
    // would be destroyed while still running, which QThread does not allow.
    return worker.wait(20000) && completed;
}

// Writes a raw value into config.ini, past the store's checks, as a hand edit would.
void write_raw_value(const char *section, const char *key, const QString &raw)
{
    // Splitting and joining on the same character keeps blank lines and the final line end, so the
    // one changed value is the sole difference in the file.
    QStringList lines = test::read_text(CONFIG_PATH()).split(QLatin1Char('\n'));
    // Lines above the first section header cannot match, because the flag turns true only at the
    // header of the wanted section and is recomputed at the next header. The same key name in two
    // sections, such as "paths" in inclusions and exclusions, is therefore told apart. The " =" in
    // the match keeps a longer key with the same beginning from being hit.
    bool in_section = false;
    for (QString &line : lines) {
        if (line.startsWith(QLatin1Char('[')))
            in_section = line == QStringLiteral("[%1]").arg(QLatin1String(section));
        else if (in_section && line.startsWith(QLatin1String(key) + QStringLiteral(" =")))
            line = QLatin1String(key) + QStringLiteral(" = ") + raw;
    }
    test::write_text(CONFIG_PATH(), lines.join(QLatin1Char('\n')));
}

// The engine commands of the recorded invocations among `subcommands`, in
// order, each with its arguments.
QStringList commands(test::FakeEngine *engine, const QStringList &subcommands)
{
    // Joins the arguments with blanks, so a test can look at the end of a command, as with
    // "--limit-upload 250". An argument that itself holds a blank cannot be told from two
    // arguments in the result.
    QStringList out;
    for (const auto &inv : engine->invocations())
        if (!inv.args.isEmpty() && subcommands.contains(inv.args.first()))
            out << inv.args.join(QLatin1Char(' '));
    return out;
}

// A worker that stops inside its first progress write until released, to show
// what the GUI thread's calls wait for meanwhile.
class HeldStatusWorker : public BackupThread
{
public:
    using BackupThread::BackupThread;
    // Holds the first call that carries figures; calls with an empty selected_files pass straight
    // through. The hold comes before the base method, so at that moment the new figures are not
    // yet written, while the worker thread is already committed to writing them.
    void update_status(const QString &selected_files, const QString &current_status,
                       const QString &last_backed_up) override
    {
        // The exchange tests and sets in one step, so a single call is held even if two threads
        // arrive together. A later call, from whichever thread, finds the flag set and cannot get
        // stuck here.
        if (!selected_files.isEmpty() && !m_held.exchange(true)) {
            // Announces the hold before blocking. In the other order the test would wait for a
            // permit that could come only after the test itself had released the worker.
            entered.release();
            release.acquire();
        }
        // Passes on the values that were handed in before the hold. After a stop these are
        // outdated figures, and the test shows that they do not replace the restored ones.
        BackupThread::update_status(selected_files, current_status, last_backed_up);
    }
    // Gets one permit when the worker reaches the hold. Once the test has acquired it, the worker
    // is known to be inside update_status.
    QSemaphore entered;
    // The test gives the permit that lets the worker go on, and its cleanup gives one more. The
    // surplus does no harm because the hold acquires just once.
    QSemaphore release;

private:
    std::atomic<bool> m_held {false};
};

// The lines of a recorded engine run (tests/data/engine), empty lines left out.
QStringList recorded_lines(const char *name)
{
    // Dropping the empty parts also drops the piece after the final line end, so size() is the
    // number of real lines and list positions match the numbering that replay_script uses.
    QStringList lines
        = test::read_text(QStringLiteral(CORVANE_TEST_DATA_DIR "/engine/") + QLatin1String(name))
              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

// A backup replaying a recorded run: its standard output, its error lines
// after the standard-output lines the recording put them after (line number
// -> error lines), its exit code; quiet housekeeping.
QString replay_script(const QStringList &out, const QMap<int, QStringList> &errors, int exit_code)
{
    // Recorded lines are appended as plain text and not through arg(), so percent signs in them
    // stay as they are.
    QString script = QStringLiteral("on backup\n");
    for (int i = 0; i < out.size(); ++i) {
        script += QStringLiteral("out ") + out[i] + QLatin1Char('\n');
        // The map counts lines from 1 while i counts from 0. An entry under key 1 is therefore
        // written right after out[0], and a line without an entry gets an empty list. Keys below 1
        // or above out.size() are not written at all.
        for (const QString &error : errors.value(i + 1))
            script += QStringLiteral("err ") + error + QLatin1Char('\n');
    }
    // The exit line has to come before "on snapshots": it still belongs to the backup section
    // there, so it sets the exit code of the backup and not that of the housekeeping.
    script += QStringLiteral("exit %1\non snapshots\nout []\non cache\nout /cache/abc 1.5 KiB\n")
                  .arg(exit_code);
    return script;
}

// Used both in the scripted engine's error and in the expected log line, so the two cannot drift
// apart when the wording changes.
const QString LOCK_MESSAGE = QStringLiteral(
    "unable to create lock in backend: repository is already locked exclusively by PID 9 on desk");

} // namespace

// Qt Test runs the private slots, and a slot whose name ends in _data supplies the rows for its
// namesake. Some tests start the worker thread against the scripted engine and poll for the
// result. Others call one worker method directly on the test thread, which makes its effects
// visible as soon as the call returns and needs no waiting.
class TestBackupThread : public QObject
{
    Q_OBJECT
private slots:
    void schedule_data();
    void schedule();
    void pass_outcome_data();
    void pass_outcome();
    void stop_during_engine_run();
    void progress_after_stop_keeps_restored_figures();
    void zero_files_leave_record_alone();
    void end_of_pass_time_texts_data();
    void end_of_pass_time_texts();
    void unreadable_configuration_keeps_the_worker_going();
    void run_without_summary_is_not_finished();
    void items_the_engine_could_not_read_data();
    void items_the_engine_could_not_read();
    void list_files_data();
    void list_files();
    void throttle_writes_once_a_second();
    void throttle_survives_a_clock_set_back();
    void progress_message_rules_data();
    void progress_message_rules();
    void tagging_data();
    void tagging();
    void maintenance_due_data();
    void maintenance_due();
    void unreadable_snapshot_list_ends_pass();
    void missing_engine_ends_pass();
    void sleeping_worker_ends_at_once();
    void worker_ended_while_preparing_starts_no_engine();
    void successor_waits_for_predecessor_engine_commands();
    void predecessor_never_started_is_not_waited_for();
    void worker_ended_during_repository_retries_ends_soon();
    void bad_configuration_value_keeps_the_backups_going_data();
    void bad_configuration_value_keeps_the_backups_going();
    void repository_lock_data();
    void repository_lock();
    void over_long_engine_line_data();
    void over_long_engine_line();
    void gui_calls_never_wait_on_status_writes_data();
    void gui_calls_never_wait_on_status_writes();
};

void TestBackupThread::schedule_data()
{
    // The passes column is the number of backup commands the engine should see in total, counted
    // once the worker has ended.
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<bool>("forced");
    QTest::addColumn<int>("passes");
    QTest::newRow("Manual skips") << "Manual" << false << 0;
    // The comparison with the schedule is case-sensitive. Any value that is not matched is treated
    // like Manual, down to the log text, which says 'Manual' for this row as well.
    QTest::newRow("lower-case automatic is not automatic") << "automatic" << false << 0;
    // The forced flag covers the first pass alone. The later ones follow the schedule again and
    // are skipped, which is why the test waits for several skip lines in this row too.
    QTest::newRow("forced Manual makes one pass") << "Manual" << true << 1;
}

void TestBackupThread::schedule()
{
    QFETCH(QString, schedule);
    QFETCH(bool, forced);
    QFETCH(int, passes);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    fx.engine()->set_script(good_script());
    set_value("general", "backup_schedule", schedule);

    BackupThread worker(forced);
    // Shortens the wait between passes from an hour to 50 ms, so several scheduled passes fit into
    // the test's timeout.
    worker.set_sleep_seconds(0.05);
    worker.start();
    // Every skipped hour leaves one info line; wait for a few of them.
    QTRY_VERIFY_WITH_TIMEOUT(log_text().count(QStringLiteral("Skipped backup (on 'Manual').")) >= 3,
                             10000);
    worker.request_end();
    QVERIFY(worker.wait(10000));
    // Checked after the thread has been joined, so no further backup can start between the count
    // and the end of the test.
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), passes);
    // Every skipped hour is an outcome of its own.
    QCOMPARE(recorded(), QStringLiteral("skipped manual_schedule"));
}

void TestBackupThread::pass_outcome_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    // The list is compared in order as well as in content. An empty list means that the pass ends
    // without a signal, which also changes what the test can wait for.
    QTest::addColumn<QStringList>("signals_expected");
    QTest::addColumn<bool>("engine_runs");
    QTest::addColumn<QString>("error_line");
    QTest::addColumn<QString>("crash_report"); // the reported exception's type; empty: none
    QTest::addColumn<QString>("outcome"); // as the outcome file records it
    QTest::newRow("normal pass") << ""
                                 << "Idle" << QStringList {"backup_complete"} << true << ""
                                 << ""
                                 << "succeeded";
    QTest::newRow("record gone: re-created")
        << "delete"
        << "Idle" << QStringList {"backup_complete"} << true << ""
        << ""
        << "succeeded";
    // The service did answer here, so the row expects an api_error after backup_complete and no
    // crash report. A service that cannot be reached, in the last row, gives a report but no
    // api_error.
    QTest::newRow("record fetch 500") << "500"
                                      << "Idle" << QStringList {"backup_complete", "api_error"}
                                      << false << "ERROR Backup api error."
                                      << ""
                                      << "failed service_error";
    // A quota of 0 leaves no room for any backup. This pass ends with space_limit in place of
    // backup_complete, not in addition to it.
    QTest::newRow("storage full") << "quota"
                                  << "Idle" << QStringList {"space_limit"} << false
                                  << "ERROR Not enough of space left (quota)."
                                  << ""
                                  << "failed storage_full";
    // Once "Preparing for backup" stayed up for the hour after such a pass.
    QTest::newRow("space-usage request fails")
        << "usage 500"
        << "Idle" << QStringList {"backup_complete"} << false
        << "ERROR corvane::BackupError No answer to the space-usage request"
        << "corvane::BackupError"
        << "failed service_error";
    QTest::newRow("space-usage answer is no JSON")
        << "usage garbage"
        << "Idle" << QStringList {"backup_complete"} << false
        << "ERROR corvane::BackupError No answer to the space-usage request"
        << "corvane::BackupError"
        << "failed service_error";
    QTest::newRow("under maintenance")
        << "maintenance"
        << "Your backup is under maintenance - try again later" << QStringList() << false << ""
        << ""
        << "skipped under_maintenance";
    // The flag arrives as the number 1 where the row above has a boolean. Both must count as set,
    // or a backup would run into a repository that is being worked on.
    QTest::newRow("under maintenance, flag sent as a number")
        << "maintenance 1"
        << "Your backup is under maintenance - try again later" << QStringList() << false << ""
        << ""
        << "skipped under_maintenance";
    QTest::newRow("service unreachable")
        << "down"
        << "Idle" << QStringList {"backup_complete"} << false << "ERROR Backup connection error."
        << "corvane::api::ConnectionError"
        << "failed service_unreachable";
}

void TestBackupThread::pass_outcome()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    QFETCH(QStringList, signals_expected);
    QFETCH(bool, engine_runs);
    QFETCH(QString, error_line);
    QFETCH(QString, crash_report);
    QFETCH(QString, outcome);
    // Declared before the fixture so that it is destroyed after it.
    test::CrashReports reports;
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    fx.engine()->set_script(good_script());
    // Taken before the fault is set up, because the "delete" row has to compare it with the id of
    // the record that replaces this one.
    const qint64 old_id = fx.computer_id();
    const QString id_path = QStringLiteral("/api/v1/backups/%1").arg(old_id);
    // Faults are set once the fixture is up and before the worker starts, so they hit the pass and
    // not the set-up. Those aimed at the record are limited to GET, the request that fetches it.
    if (fault == QLatin1String("delete"))
        QVERIFY(fx.service().delete_computer(old_id));
    else if (fault == QLatin1String("500"))
        QVERIFY(fx.service().fail_next(id_path, 500, 1, "oops", true, QStringLiteral("GET")));
    else if (fault == QLatin1String("quota"))
        QVERIFY(fx.service().set_quota(ClientFixture::USER, 0));
    else if (fault == QLatin1String("maintenance"))
        QVERIFY(fx.service().set_maintenance(old_id, true));
    else if (fault == QLatin1String("maintenance 1")) {
        // Starts from the real record and changes one member, so the answer differs from a normal
        // one in the type of the flag alone. The record is wrapped under "backup" because it
        // replaces the whole body of the service's answer.
        QJsonObject record = fx.computer();
        record.insert(QStringLiteral("maintenance"), 1);
        const QByteArray body
            = QJsonDocument(QJsonObject {{QStringLiteral("backup"), record}}).toJson();
        QVERIFY(fx.service().fail_next(id_path, 200, 1, body, true, QStringLiteral("GET")));
    } else if (fault == QLatin1String("down"))
        QVERIFY(fx.service().down_for(30));
    else if (fault == QLatin1String("usage 500"))
        QVERIFY(fx.service().fail_next(QStringLiteral("/api/v1/user/space-usage"), 500));
    else if (fault == QLatin1String("usage garbage"))
        QVERIFY(
            fx.service().fail_next(QStringLiteral("/api/v1/user/space-usage"), 200, 1, "not json"));

    ForcedWorker w;
    // With no signal to wait for, the status text is the sign that the pass got to its end. In the
    // other rows the number of signals is awaited and their order is compared later, when nothing
    // more can arrive.
    if (signals_expected.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(get_current_status(), status, 15000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(w.log.names.size(), signals_expected.size(), 15000);
    }
    // Recorded as the pass ends, before its wait.
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), outcome, 15000);
    QVERIFY(w.end());
    // Delivers what was still queued when the thread was joined. Without this step, one signal too
    // many at the very end of the pass would go unnoticed by the next comparison.
    QCoreApplication::processEvents();
    QCOMPARE(w.log.names, signals_expected);
    QCOMPARE(get_current_status(), status);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), engine_runs ? 1 : 0);
    QVERIFY(!w.thread.backup_running());
    if (!error_line.isEmpty())
        QVERIFY2(log_text().contains(error_line), qPrintable(error_line));
    const QByteArrayList sent = reports.received();
    // The number is checked exactly, so the rows that expect a report also fail when the same
    // error is reported twice.
    if (crash_report.isEmpty()) {
        QCOMPARE(sent.size(), 0);
    } else {
        QCOMPARE(sent.size(), 1);
        QVERIFY2(sent.first().contains(crash_report.toUtf8()), sent.first().constData());
    }

    if (fault == QLatin1String("delete")) {
        // A new record and its repository, and the configuration names it.
        const qint64 new_id
            = config().get(QStringLiteral("meta"), QStringLiteral("computer_id")).toLongLong();
        QVERIFY(new_id != old_id);
        // One init for the new record shows that the repository was created at the first attempt
        // and not set up again later in the pass.
        QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), 1);
        // A second reader over the file shows that the new id is on disk. The check on config()
        // above sees the values in memory and would pass without a save.
        IniFile saved;
        saved.read_file(CONFIG_PATH());
        QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("computer_id")),
                 QString::number(new_id));
    }
    if (fault == QLatin1String("500"))
        QVERIFY(log_text().contains(QStringLiteral("Api error init, computer_response_code: 500")));
    if (fault == QLatin1String("down"))
        QVERIFY(log_text().contains(QStringLiteral("Backup connection error.")));
    if (fault.isEmpty()) {
        QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
        // The script's summary says 3 files and 1536 bytes. The window text shows 1536 / 1024 =
        // 1.50 KB, while the record on the service keeps the plain number of bytes.
        QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.50 KB"));
        const QJsonObject record = fx.fetch_computer();
        QCOMPARE(record.value(QStringLiteral("last_backed_up_num_files")).toInt(), 3);
        QCOMPARE(record.value(QStringLiteral("last_backed_up_size")).toInt(), 1536);
        QCOMPARE(record.value(QStringLiteral("client_version")).toString(),
                 QStringLiteral("1.5.4"));
        QVERIFY(QDateTime::fromString(record.value(QStringLiteral("last_backed_up_at")).toString(),
                                      QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                    .isValid());
    }
}

void TestBackupThread::stop_during_engine_run()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // Nothing in this test creates the gate file, so the engine stays in its await until the
    // interrupt ends it. The summary after the gate is never printed, and the run cannot finish by
    // itself before the stop.
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    fx.engine()->set_script(
        QStringLiteral("on backup\nsigint exit 130\nout %1\nawait %2\nout %3\n"
                       "on snapshots\nout []\non cache\nout x 1 B\n")
            .arg(status_line(5, 500, QStringLiteral("/a/b.txt")), gate, summary_line(5, 500)));
    // These are the figures from before the pass. The stop has to bring them back, so they differ
    // from the 5 files and 500 bytes the engine reports.
    save_selected_files(QStringLiteral("7 files / 7.00 KB"));
    save_last_backed_up(QStringLiteral("You are backed up as of yesterday"));

    ForcedWorker w;
    QTRY_VERIFY_WITH_TIMEOUT(w.thread.backup_running(), 15000);
    w.thread.stop_backup();
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QVERIFY(!w.thread.backup_running());
    QCOMPARE(get_selected_files(), QStringLiteral("7 files / 7.00 KB"));
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    QCOMPARE(get_last_backed_up(), QStringLiteral("You are backed up as of yesterday"));
    // The engine ends on the first interrupt with exit code 130, the usual 128 + 2 for SIGINT. A
    // count of 1 shows that the stop did not send a second one.
    QCOMPARE(fx.engine()->interrupts_received(), 1);
    // The housekeeping still ran after the stop.
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("snapshots")), 1);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("forget")), 1);
    QVERIFY(log_text().contains(QStringLiteral(
        "Backup process finished (backup_terminated=True, backup_finished=False).")));
    // Polled, because the outcome is recorded as the pass ends and may land a moment after the
    // signal that the test waited for.
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), QStringLiteral("stopped"), 15000);
    QVERIFY(w.end());
}

void TestBackupThread::progress_after_stop_keeps_restored_figures()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    // The engine takes its time to stop and prints once more before it ends,
    // as lines already in the pipe would.
    fx.engine()->set_script(QStringLiteral("on backup\nsigint ignore\nout %1\nawait %2\nout %3\n"
                                           "on snapshots\nout []\non cache\nout x 1 B\n")
                                .arg(status_line(5, 500, QStringLiteral("/a/b.txt")), gate,
                                     status_line(9, 900, QStringLiteral("/a/c.txt"))));
    // Kept so that the guard below can put it back: the grace period is a setting outside the
    // worker and would otherwise carry over into later tests.
    const auto grace = apirestic::stop_grace_period();
    // Two minutes is longer than the 15-second waits below, so the grace period does not run out
    // while the engine ignores the interrupt and still has a line to print.
    apirestic::set_stop_grace_period(std::chrono::minutes(2));
    save_selected_files(QStringLiteral("7 files / 7.00 KB"));
    // Each step the test takes lies well past the once-a-second throttle.
    std::atomic<qint64> offset_ms {0};
    // Real time plus an offset: time goes on normally, and the test can jump ahead without
    // sleeping. The offset is atomic because the worker thread reads it while the test thread sets
    // it.
    set_clock([&offset_ms] { return QDateTime::currentDateTime().addMSecs(offset_ms.load()); });
    // Runs on an early return from a failed check too. It is declared after the offset and before
    // the worker, so the worker is destroyed first, then the clock is reset, and only then does
    // the variable the clock refers to disappear.
    const auto restore = qScopeGuard([grace] {
        set_clock({});
        apirestic::set_stop_grace_period(grace);
    });

    // Held by pointer so that the test can destroy the worker before the last checks and so
    // include anything its destruction might write.
    auto worker = std::make_unique<BackupThread>(true);
    worker->set_sleep_seconds(3600);
    SignalLog log(worker.get());
    // Set after the worker is built, because the throttle counts from the construction. Ten
    // seconds later the first progress line is past the one-second limit and gets written.
    offset_ms = 10000;
    worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(get_selected_files(), QStringLiteral("5 files / 500.00 B"), 15000);
    QVERIFY(worker->backup_running());
    worker->stop_backup();
    // Compared without polling: stop_backup must have restored the figures by the time it returns,
    // even though the engine is still running.
    QCOMPARE(get_selected_files(), QStringLiteral("7 files / 7.00 KB"));
    // Without this jump the throttle alone could swallow the engine's last line, and the test
    // would pass for the wrong reason. Ten seconds on, a line with 9 files would be written if the
    // stop did not suppress it.
    offset_ms = 20000;
    test::write_text(gate, QStringLiteral("open"));
    QTRY_COMPARE_WITH_TIMEOUT(log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    worker->request_end();
    QVERIFY(worker->wait(10000));
    worker.reset();
    QCOMPARE(get_selected_files(), QStringLiteral("7 files / 7.00 KB"));
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
}

void TestBackupThread::zero_files_leave_record_alone()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The summary makes the run a finished one, but with 0 files and 0 bytes. Neither the local
    // text nor the record's time may then claim a backup.
    fx.engine()->set_script(good_script(0, 0));
    save_last_backed_up(QStringLiteral("before"));
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names.size(), 1, 15000);
    QVERIFY(w.end());
    QCOMPARE(get_last_backed_up(), QStringLiteral("before"));
    QVERIFY(fx.fetch_computer().value(QStringLiteral("last_backed_up_at")).toString().isEmpty());
}

void TestBackupThread::end_of_pass_time_texts_data()
{
    QTest::addColumn<QString>("clock");
    // The test turns negative numbers into an empty optional, so "no count ever came" stays
    // distinct from a count of 0. Both lead to the same result: the last-backup text is left as it
    // was.
    QTest::addColumn<qint64>("files"); // negative: never seen
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("last_backed_up"); // empty: left as it was
    QTest::addColumn<QString>("record_time");
    // The text uses the 12-hour clock and the record the 24-hour one. Here 00:05:09 becomes "12:05
    // AM" for the window, without the seconds, and stays "00:05:09" on the service.
    QTest::newRow("just after midnight")
        << "2025-01-05T00:05:09" << qint64(3) << qint64(10) << true << "12:05 AM on Jan 05 2025"
        << "2025-01-05 00:05:09";
    QTest::newRow("afternoon") << "2024-12-31T13:07:00" << qint64(1) << qint64(1) << true
                               << "01:07 PM on Dec 31 2024"
                               << "2024-12-31 13:07:00";
    QTest::newRow("noon") << "2025-03-09T12:00:00" << qint64(1) << qint64(1) << true
                          << "12:00 PM on Mar 09 2025"
                          << "2025-03-09 12:00:00";
    QTest::newRow("zero files") << "2025-01-05T10:00:00" << qint64(0) << qint64(10) << true << ""
                                << "";
    QTest::newRow("zero bytes") << "2025-01-05T10:00:00" << qint64(3) << qint64(0) << true << ""
                                << "";
    QTest::newRow("counts never seen")
        << "2025-01-05T10:00:00" << qint64(-1) << qint64(-1) << true << ""
        << "";
    QTest::newRow("not finished") << "2025-01-05T10:00:00" << qint64(3) << qint64(10) << false << ""
                                  << "";
}

void TestBackupThread::end_of_pass_time_texts()
{
    QFETCH(QString, clock);
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(bool, finished);
    QFETCH(QString, last_backed_up);
    QFETCH(QString, record_time);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    save_last_backed_up(QStringLiteral("before"));
    // Month names and the day half stay English whatever the user's locale.
    const QLocale previous;
    // German has other month names, so text formatted through the default locale would differ from
    // the expected "Jan" or "Dec" style.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QDateTime when = QDateTime::fromString(clock, Qt::ISODate);
    // The clock stands still, so the expected text can be exact to the minute and the record time
    // to the second.
    set_clock([when] { return when; });
    const auto restore = qScopeGuard([previous] {
        set_clock({});
        QLocale::setDefault(previous);
    });
    // This worker is not started. post_backup runs on the test thread, which makes the signal
    // arrive directly, so the checks right after it need no polling.
    BackupThread worker;
    SignalLog log(&worker);
    const auto present = [](qint64 n) { return n < 0 ? std::nullopt : std::optional<qint64>(n); };
    worker.post_backup(present(files), present(bytes), finished);
    QCOMPARE(log.names, QStringList {QStringLiteral("backup_complete")});
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    QCOMPARE(get_last_backed_up(),
             last_backed_up.isEmpty()
                 ? QStringLiteral("before")
                 : QStringLiteral("You are backed up as of ") + last_backed_up);
    const QJsonObject record = fx.fetch_computer();
    // Where the row expects no time, the field must still be empty, which shows that the record
    // was not updated at all.
    QCOMPARE(record.value(QStringLiteral("last_backed_up_at")).toString(), record_time);
    if (!record_time.isEmpty()) {
        QCOMPARE(record.value(QStringLiteral("last_backed_up_num_files")).toInteger(), files);
        QCOMPARE(record.value(QStringLiteral("last_backed_up_size")).toInteger(), bytes);
    }
}

void TestBackupThread::unreadable_configuration_keeps_the_worker_going()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    fx.engine()->set_script(good_script());
    // Replaces the whole file with text that is no valid ini, after the fixture has loaded a good
    // configuration. What the pass then uses can come from memory alone.
    test::write_text(CONFIG_PATH(), QStringLiteral("schedule: whenever\n[general\n"));
    ForcedWorker w;
    // The pass goes on with the configuration read before.
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 1);
    QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
    QVERIFY(log_text().contains(QStringLiteral("The configuration file cannot be read: ")));
    QVERIFY(w.thread.isRunning());
    QVERIFY(w.end());
}

void TestBackupThread::run_without_summary_is_not_finished()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The run reports progress, prints a line that is no JSON and exits with 1. Progress counts
    // alone must not make it a finished backup.
    fx.engine()->set_script(
        QStringLiteral("on backup\nout %1\nout not json at all\nexit 1\non snapshots\nout []\n")
            .arg(status_line(2, 20, QStringLiteral("/x"))));
    // A date this old makes a maintenance request due. That it stays unchanged is therefore the
    // work of the unfinished run and not of the calendar.
    set_value("maintenance", "date", QStringLiteral("2025-01-01"));
    save_last_backed_up(QStringLiteral("before"));
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names.size(), 1, 15000);
    QVERIFY(w.end());
    QCOMPARE(get_last_backed_up(), QStringLiteral("before"));
    QVERIFY(log_text().contains(QStringLiteral("Unable to decode json line.")));
    // No maintenance request either: the date stays where it was.
    QCOMPARE(config().get(QStringLiteral("maintenance"), QStringLiteral("date")),
             QStringLiteral("2025-01-01"));
    QVERIFY(!fx.fetch_computer().value(QStringLiteral("maintenance")).toBool());
}

void TestBackupThread::items_the_engine_could_not_read_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<qint64>("unread_items");
    // A real run over a folder holding a file and a folder the engine may not
    // read: the folder fails its scan and its reading, so two items.
    QTest::newRow("recorded run, exit 3") << "unreadable" << qint64(2);
    QTest::newRow("clean recorded run") << "clean" << qint64(0);
    // Without the error lines, the status lines' count.
    QTest::newRow("exit 3, error lines lost") << "unreadable without errors" << qint64(2);
    // An engine that says nothing of what it could not read but its exit code.
    QTest::newRow("exit 3 and nothing else") << "bare exit 3" << qint64(1);
}

void TestBackupThread::items_the_engine_could_not_read()
{
    QFETCH(QString, run);
    QFETCH(qint64, unread_items);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QStringList errors = recorded_lines("backup_status_unreadable.stderr.jsonl");
    // Guards the fixed positions 0 to 3 used below, should the recording be replaced by one with
    // another number of lines.
    QCOMPARE(errors.size(), 4);
    QString script;
    if (run == QLatin1String("unreadable"))
        script
            = replay_script(recorded_lines("backup_status_unreadable.jsonl"),
                            {{1, {errors[0]}}, {23, {errors[1], errors[2]}}, {65, {errors[3]}}}, 3);
    else if (run == QLatin1String("unreadable without errors"))
        script = replay_script(recorded_lines("backup_status_unreadable.jsonl"), {}, 3);
    else if (run == QLatin1String("clean"))
        script = replay_script(recorded_lines("backup_status_unlimited.jsonl"), {}, 0);
    else
        script
            = QString(good_script())
                  .replace(QStringLiteral("on snapshots"), QStringLiteral("exit 3\non snapshots"));
    fx.engine()->set_script(script);
    // A pass before it that left items out: a clean one clears them.
    QVERIFY(record_pass_outcome(
        {PassResult::Succeeded, PassReason::None, QDateTime::currentDateTime().addSecs(-3600), 5}));

    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names.size(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), QStringLiteral("succeeded"), 15000);
    QVERIFY(w.end());
    // The snapshot was made: a success, which names its time.
    const OutcomeState state = pass_outcome_state();
    QCOMPARE(state.unread_items, unread_items);
    // The pass recorded beforehand lies 3600 seconds back. Less than 600 seconds therefore proves
    // that the time comes from the pass under test.
    QVERIFY(state.last_success_at.secsTo(QDateTime::currentDateTime()) < 600);
    QVERIFY(!state.failing());
    QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    // Read back as the file holds it.
    forget_pass_outcome_state();
    QCOMPARE(pass_outcome_state().unread_items, unread_items);
    // One warning with the count, pointing at the backup log that names the items.
    const QString warning = QStringLiteral("WARNING The backup left out %1 items the engine "
                                           "could not read; the backup log names them: ")
                                .arg(unread_items);
    // Counts the beginning of the sentence without its number, so a second warning with a
    // different count would be found as well.
    QCOMPARE(log_text().count(QStringLiteral("The backup left out ")), unread_items > 0 ? 1 : 0);
    if (unread_items > 0)
        QVERIFY2(log_text().contains(warning), qPrintable(log_text()));
    if (run == QLatin1String("unreadable")) {
        const QString backup_log = test::read_text(LOGS_PATH() + QStringLiteral("/backup-")
                                                   + today_iso() + QStringLiteral(".txt"));
        QVERIFY(backup_log.contains(QStringLiteral("/home/user/data/small/secret.bin")));
    }
}

void TestBackupThread::list_files_data()
{
    QTest::addColumn<int>("platform");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("file");
    // The comma is the separator and has no escape, so "/Users/a/x,y,/tmp" gives three lines:
    // "/Users/a/x", "y" and "/tmp".
    QTest::newRow("comma splits a path")
        << int(Platform::Mac) << "/Users/a/x,y,/tmp" << QByteArray("/Users/a/x\ny\n/tmp\n");
    QTest::newRow("windows line ends")
        << int(Platform::Windows) << "C:/a,D:/b" << QByteArray("C:/a\r\nD:/b\r\n");
    // Splitting an empty value yields one empty piece, and each piece gets its line end, so the
    // file holds a single line end and is not empty.
    QTest::newRow("empty value: one empty line") << int(Platform::Mac) << "" << QByteArray("\n");
    QTest::newRow("pieces untrimmed, empty entry kept")
        << int(Platform::Other) << " /a ,,/b" << QByteArray(" /a \n\n/b\n");
    QTest::newRow("non-ASCII and percent")
        << int(Platform::Mac) << "/Users/a/Übung 50%" << QByteArray("/Users/a/Übung 50%\n");
}

void TestBackupThread::list_files()
{
    QFETCH(int, platform);
    QFETCH(QString, value);
    QFETCH(QByteArray, file);
    test::TempHome home(true);
    // Both lists get the same value, so one expected file content serves for the two files that
    // are checked below.
    set_value("inclusions", "paths", value);
    set_value("exclusions", "paths", value);
    BackupThread worker;
    worker.write_inclusion_exclusion_files(Platform(platform));
    for (const QString &path : {INCLUSIONS_FILE_PATH(), EXCLUSIONS_FILE_PATH()}) {
        QFile f(path);
        // Opened without text mode, so line ends are compared byte for byte and the Windows row
        // can tell CR LF from a plain LF.
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), file);
    }
}

void TestBackupThread::throttle_writes_once_a_second()
{
    test::TempHome home(true);
    test::link_translations(QStringLiteral(CORVANE_ASSET_DIR));
    const QDateTime t0 = QDateTime::currentDateTime();
    QDateTime now = t0;
    // The clock reads the local variable by reference, so setting now moves the worker's time. It
    // has to be reset before the variable goes out of scope.
    set_clock([&now] { return now; });
    BackupThread worker;
    BackupProgress values;
    QStringList seen;
    // Progress lines a tenth of a second apart for 2.5 seconds.
    for (int k = 1; k <= 25; ++k) {
        now = t0.addMSecs(100 * k);
        // The progress is handed in and returned, so what one line reports is the starting point
        // for the next and nothing is lost when a write is dropped.
        values = worker.handle_backup_output(
            QJsonDocument::fromJson(status_line(k, k, {}).toUtf8()).object(), values);
        seen << get_selected_files();
    }
    // The first line after each full second gets written, the others are dropped.
    QCOMPARE(seen.at(9), QString());
    QCOMPARE(seen.at(10), QStringLiteral("11 files / 11.00 B"));
    QCOMPARE(seen.at(20), QStringLiteral("11 files / 11.00 B"));
    QCOMPARE(seen.at(21), QStringLiteral("22 files / 22.00 B"));
    QCOMPARE(seen.at(24), QStringLiteral("22 files / 22.00 B"));
    // The returned counts follow the last line, 25, although the file still shows 22. The throttle
    // limits the writing and not the reading.
    QCOMPARE(values.files, std::optional<qint64>(25));
    // The summary is written at once, right after another write.
    now = now.addMSecs(10);
    // The clock stands at 2510 ms, just 310 ms after the last write, so a progress line would be
    // dropped here. The final figures must not be, as no later line would correct them.
    values = worker.handle_backup_output(
        QJsonDocument::fromJson(summary_line(26, 2048).toUtf8()).object(), values);
    QVERIFY(values.finished);
    QCOMPARE(get_selected_files(), QStringLiteral("26 files / 2.00 KB"));
    set_clock({});
}

void TestBackupThread::throttle_survives_a_clock_set_back()
{
    test::TempHome home(true);
    test::link_translations(QStringLiteral(CORVANE_ASSET_DIR));
    const QDateTime t0 = QDateTime::currentDateTime();
    QDateTime now = t0;
    set_clock([&now] { return now; });
    const auto restore = qScopeGuard([] { set_clock({}); });
    BackupThread worker;
    BackupProgress values;
    // Sets the time, feeds one progress line and returns what the file then shows, so an unchanged
    // text means that the line was throttled.
    const auto line = [&](int k, const QDateTime &when) {
        now = when;
        values = worker.handle_backup_output(
            QJsonDocument::fromJson(status_line(k, k, {}).toUtf8()).object(), values);
        return get_selected_files();
    };
    QCOMPARE(line(1, t0.addSecs(2)), QStringLiteral("1 files / 1.00 B"));
    // Three hours back: the figures go on once a second from there, not
    // three hours later.
    const QDateTime back = t0.addSecs(2 - 3 * 3600);
    // The clock is now far behind the last write. The line is written at once and starts a new
    // second: 500 ms later is too early, 1100 ms later is past the limit.
    QCOMPARE(line(2, back), QStringLiteral("2 files / 2.00 B"));
    QCOMPARE(line(3, back.addMSecs(500)), QStringLiteral("2 files / 2.00 B"));
    QCOMPARE(line(4, back.addMSecs(1100)), QStringLiteral("4 files / 4.00 B"));
}

void TestBackupThread::progress_message_rules_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("finished");
    // Counts are taken over in pairs, so files_done without bytes_done leaves both unset. The
    // current file is handled apart from them and still changes the status to the last part of its
    // path, "b".
    QTest::newRow("files without bytes changes no counts")
        << R"({"message_type":"status","files_done":4,"current_files":["/a/b"]})"
        << ""
        << "Processing b" << false;
    // Of several current files the first is named. The percent sign has to survive the building of
    // the text, where it could be mistaken for a place marker.
    QTest::newRow("percent sign kept in the processing name")
        << R"({"message_type":"status","files_done":1,"bytes_done":2,"current_files":["/x/50% off.txt","/y"]})"
        << "1 files / 2.00 B"
        << "Processing 50% off.txt" << false;
    // Thousands are grouped, so 1234 files read "1,234". A summary names no file, and the status
    // stays empty.
    QTest::newRow("summary")
        << R"({"message_type":"summary","total_files_processed":1234,"total_bytes_processed":1536})"
        << "1,234 files / 1.50 KB"
        << "" << true;
}

void TestBackupThread::progress_message_rules()
{
    QFETCH(QString, line);
    QFETCH(QString, selected);
    QFETCH(QString, status);
    QFETCH(bool, finished);
    test::TempHome home(true);
    QDateTime now = QDateTime::currentDateTime();
    set_clock([&now] { return now; });
    BackupThread worker;
    // Five seconds after the worker was built the throttle lets the line through, so an unchanged
    // text in a row is due to the message and not to its timing.
    now = now.addSecs(5);
    const BackupProgress values
        = worker.handle_backup_output(QJsonDocument::fromJson(line.toUtf8()).object(), {});
    set_clock({});
    QCOMPARE(values.finished, finished);
    QCOMPARE(get_selected_files(), selected);
    QCOMPARE(get_current_status(), status);
    if (selected.isEmpty())
        QVERIFY(!values.files && !values.bytes);
}

void TestBackupThread::tagging_data()
{
    QTest::addColumn<QString>("snapshots");
    QTest::addColumn<QStringList>("tag_calls");
    // The first snapshot is tagged "initial". s3 brings in /B and is tagged "paths_change", while
    // s4 has lost /A and gets nothing.
    QTest::newRow("A, A, A+B, B")
        << R"([{"id":"s1","paths":["/A"]},{"id":"s2","paths":["/A"]},{"id":"s3","paths":["/A","/B"]},{"id":"s4","paths":["/B"]}])"
        << QStringList {"initial s1", "paths_change s3"};
    QTest::newRow("first with two paths gets only initial")
        << R"([{"id":"s1","paths":["/A","/B"]},{"id":"s2","paths":["/B"]}])"
        << QStringList {"initial s1"};
    // Existing tags are respected, even among others, so a repeated pass over the same list makes
    // no further tag calls.
    QTest::newRow("already tagged: nothing added")
        << R"([{"id":"s1","paths":["/A"],"tags":["initial"]},{"id":"s2","paths":["/A","/C"],"tags":["x","paths_change"]}])"
        << QStringList();
    // A snapshot without paths does not use up the place of the first one: s1 still gets
    // "initial".
    QTest::newRow("snapshot without paths skipped")
        << R"([{"id":"s0"},{"id":"s1","paths":["/A"]}])" << QStringList {"initial s1"};
    QTest::newRow("empty list") << "[]" << QStringList();
}

void TestBackupThread::tagging()
{
    QFETCH(QString, snapshots);
    QFETCH(QStringList, tag_calls);
    test::TempHome home(true);
    test::FakeEngine engine;
    engine.set_script(QStringLiteral("on snapshots\nout ") + snapshots + QLatin1Char('\n'));
    BackupThread worker;
    const QJsonObject computer {{QStringLiteral("id"), 1},
                                {QStringLiteral("restic_password"), QStringLiteral("p")}};
    worker.tag_snapshots(computer, QStringLiteral("p"));
    QStringList calls;
    const auto invocations = engine.invocations();
    // The unlock has to be the very first command, ahead of the listing and the tagging that work
    // on the repository.
    QCOMPARE(invocations.first().args.first(), QStringLiteral("unlock"));
    for (const auto &inv : invocations)
        if (inv.args.value(0) == QLatin1String("tag")) {
            // The command has the form "tag --add <tag> <snapshot id>". value() gives an empty
            // string for a missing argument where first() or at() would assert, so a malformed
            // call shows up as a failed comparison.
            QCOMPARE(inv.args.value(1), QStringLiteral("--add"));
            calls << inv.args.value(2) + QLatin1Char(' ') + inv.args.value(3);
        }
    QCOMPARE(calls, tag_calls);
}

void TestBackupThread::maintenance_due_data()
{
    QTest::addColumn<int>("days_ago");
    QTest::addColumn<bool>("service_fails");
    QTest::addColumn<bool>("requested");
    QTest::addColumn<QString>("status");
    // Seven days is the first day on which maintenance is due, six is still too early.
    QTest::newRow("seven days: due")
        << 7 << false << true << "Your backup is under maintenance - try again later";
    QTest::newRow("six days: not yet") << 6 << false << false << "before";
    // The date moves even when the request does not get through, so a service that is down is not
    // asked again in the next pass but a week later.
    QTest::newRow("request refused: date moves, Idle") << 8 << true << true << "Idle";
}

void TestBackupThread::maintenance_due()
{
    QFETCH(int, days_ago);
    QFETCH(bool, service_fails);
    QFETCH(bool, requested);
    QFETCH(QString, status);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // Derived from the program's own clock, so the age in days is measured on the same day that
    // the worker sees.
    const QString old_date = now_local().date().addDays(-days_ago).toString(Qt::ISODate);
    set_value("maintenance", "date", old_date);
    if (service_fails)
        QVERIFY(fx.service().down_for(30));
    // A text the worker does not produce itself. If it is still there afterwards, the status was
    // not touched, as expected when nothing is due.
    save_current_status(QStringLiteral("before"));
    BackupThread worker;
    worker.request_for_maintenance();
    QCOMPARE(get_current_status(), status);
    IniFile saved;
    saved.read_file(CONFIG_PATH());
    QCOMPARE(saved.get(QStringLiteral("maintenance"), QStringLiteral("date")),
             requested ? today_iso() : old_date);
    QVERIFY(log_text().contains(requested ? QStringLiteral("INFO True")
                                          : QStringLiteral("INFO False")));
}

void TestBackupThread::unreadable_snapshot_list_ends_pass()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The backup itself ends well with a summary. The broken list comes afterwards, in the
    // housekeeping, and the exact signal list below shows that the pass still reports its end just
    // once.
    fx.engine()->set_script(
        QStringLiteral("on backup\nout %1\non snapshots\nout {not json\n").arg(summary_line(1, 1)));
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QVERIFY(w.end());
    QVERIFY(log_text().contains(
        QStringLiteral("ERROR corvane::BackupError The snapshot list cannot be read")));
    // The pass left through the failure path: no process is left behind, and
    // the window does not say "Cleaning snapshots" for the next hour.
    QVERIFY(!w.thread.backup_running());
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
}

void TestBackupThread::missing_engine_ends_pass()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // Removed once the fixture is up, so the failure comes when the worker tries to start the
    // engine and not during the set-up.
    QFile::remove(fx.engine()->executable());
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QVERIFY(!w.thread.backup_running());
    QVERIFY(w.end());
    QVERIFY(log_text().contains(QStringLiteral("ERROR corvane::apirestic::EngineStartError")));
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
}

void TestBackupThread::sleeping_worker_ends_at_once()
{
    // A skipped pass needs neither the service nor the engine, so a home folder is enough here.
    test::TempHome home(true);
    set_value("general", "backup_schedule", QStringLiteral("Manual"));
    // The skip message that the test waits for is an info line, so the level has to let it
    // through. init_log_level puts the stored setting into effect.
    set_value("maintenance", "debug_level", QStringLiteral("info"));
    init_log_level();
    BackupThread worker;
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(log_text().contains(QStringLiteral("Skipped backup")), 5000);
    worker.request_end();
    // Asleep for an hour, it still ends when asked.
    QVERIFY(worker.wait(5000));
    // The completion is the sign that a successor looks at, so it has to be set once the thread
    // has ended.
    QVERIFY(worker.completion()->is_done());
}

void TestBackupThread::worker_ended_while_preparing_starts_no_engine()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The record is gone, so preparing creates a new one and its repository;
    // the repository's init waits at a gate the test opens.
    QVERIFY(fx.service().delete_computer(fx.computer_id()));
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    fx.engine()->set_script(QStringLiteral("on init\nawait %1\n").arg(gate) + good_script());
    ForcedWorker w;
    // The init is counted while it still waits at the gate, so the worker is known to be in the
    // middle of preparing at this point.
    QTRY_COMPARE_WITH_TIMEOUT(count_invocations(fx.engine(), QStringLiteral("init")), 1, 15000);
    // The request must come before the gate opens. In the other order the worker could be through
    // with preparing and have started a backup by the time it is asked to end.
    w.thread.request_end();
    test::write_text(gate, QStringLiteral("open"));
    QVERIFY(w.thread.wait(15000));
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 0);
    // The step it was in was finished: the new record's id is saved whole.
    IniFile saved;
    saved.read_file(CONFIG_PATH());
    QVERIFY(saved.get(QStringLiteral("meta"), QStringLiteral("computer_id"))
            != QString::number(fx.computer_id()));
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("username")), ClientFixture::USER);
    // The list of inclusions is empty and thus written as one empty line, which shows that this
    // part of preparing was done as well.
    QCOMPARE(test::read_text(INCLUSIONS_FILE_PATH()), QStringLiteral("\n"));
}

void TestBackupThread::successor_waits_for_predecessor_engine_commands()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    // The old worker's forget (a post-run engine command) holds until the gate opens.
    fx.engine()->set_script(QStringLiteral("on forget\nawait %1\n").arg(gate) + good_script());
    auto old_worker = std::make_unique<BackupThread>(true);
    old_worker->set_sleep_seconds(3600);
    old_worker->start();
    // From here on the old worker has made its backup and is held inside an engine command. Its
    // request to end cannot take effect until the gate opens.
    QTRY_COMPARE_WITH_TIMEOUT(count_invocations(fx.engine(), QStringLiteral("forget")), 1, 15000);

    old_worker->request_end();
    BackupThread successor(true);
    successor.set_sleep_seconds(3600);
    // Has to be set before start(), so that the new thread knows about the old one from its first
    // step.
    successor.set_predecessor(old_worker.get());
    SignalLog log(&successor);
    successor.start();
    // The successor prepares, but its engine waits for the old worker's thread.
    QTRY_VERIFY_WITH_TIMEOUT(
        log_text().contains(QStringLiteral("Waiting for the previous backup worker to end.")),
        15000);
    // The one backup is the old worker's own. A second one at this point would mean that the
    // successor had not waited.
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 1);
    test::write_text(gate, QStringLiteral("open"));
    QVERIFY(old_worker->wait(15000));
    // The old worker is destroyed while the successor goes on running, so the successor has to
    // manage without that object once the old thread has ended.
    old_worker.reset();
    QTRY_COMPARE_WITH_TIMEOUT(count_invocations(fx.engine(), QStringLiteral("backup")), 2, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(log.names.size(), 1, 15000);
    // However the threads were scheduled, no engine of the successor ran
    // beside the old worker's forget.
    QCOMPARE(fx.engine()->overlaps(), QStringList());
    successor.request_end();
    QVERIFY(successor.wait(10000));
}

void TestBackupThread::predecessor_never_started_is_not_waited_for()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    fx.engine()->set_script(good_script());
    // A worker whose thread was not started has no end to signal. A successor that waited for one
    // would hang, and the test would run into its timeout.
    BackupThread never_started;
    BackupThread successor(true);
    successor.set_sleep_seconds(3600);
    successor.set_predecessor(&never_started);
    SignalLog log(&successor);
    successor.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 1);
    successor.request_end();
    QVERIFY(successor.wait(10000));
}

void TestBackupThread::worker_ended_during_repository_retries_ends_soon()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The record is gone and its new repository cannot be created: the worker
    // would retry for minutes.
    QVERIFY(fx.service().delete_computer(fx.computer_id()));
    fx.engine()->set_script(QStringLiteral("on init\nerr cannot create\nexit 1\n") + good_script());
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(count_invocations(fx.engine(), QStringLiteral("init")), 1, 15000);
    QVERIFY(w.end());
    // How many attempts fit in before the request is noticed depends on timing, so the bound is
    // loose. It rules out a worker that keeps trying without a pause.
    QVERIFY(count_invocations(fx.engine(), QStringLiteral("init")) < 50);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 0);
}

void TestBackupThread::bad_configuration_value_keeps_the_backups_going_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("good");
    QTest::addColumn<QString>("bad");
    // A percent sign begins a reference to another value in these files. "Auto%matic" is
    // malformed, and "%(missing)s" further down is well-formed but names a value that does not
    // exist. Both kinds make the read fail.
    QTest::newRow("schedule") << "general"
                              << "backup_schedule"
                              << "Automatic"
                              << "Auto%matic";
    QTest::newRow("upload limit") << "general"
                                  << "max_upload_kibs"
                                  << "250"
                                  << "2%50";
    QTest::newRow("cache switch, read several times a pass") << "general"
                                                             << "use_cache"
                                                             << "False"
                                                             << "Fal%se";
    QTest::newRow("inclusions") << "inclusions"
                                << "paths"
                                << "/data"
                                << "/da%(missing)sta";
    // The row gives no good value, because the id is assigned by the service during set-up. The
    // test takes the current one from the configuration.
    QTest::newRow("computer id") << "meta"
                                 << "computer_id"
                                 << ""
                                 << "%(nothing)s";
}

void TestBackupThread::bad_configuration_value_keeps_the_backups_going()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, good);
    QFETCH(QString, bad);
    test::CrashReports reports;
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    fx.engine()->set_script(good_script());
    // Needed in all rows, since the passes follow the schedule. The schedule row then breaks this
    // very value, and its second pass must still run as Automatic.
    set_value("general", "backup_schedule", QStringLiteral("Automatic"));
    if (!good.isEmpty())
        set_value(qPrintable(section), qPrintable(key), good);
    else
        good = config().get(section, key);
    // A pass reads the good value; then a hand edit breaks it.
    QVERIFY(one_scheduled_pass());
    // Each pass has its own worker, so the value read before has to outlive the worker that read
    // it. A value remembered in the thread object would not be enough.
    write_raw_value(qPrintable(section), qPrintable(key), bad);
    // Clears the first pass from the engine's records, so the counts below belong to the pass with
    // the broken value.
    fx.engine()->clear_records();
    save_last_backed_up(QStringLiteral("before"));

    // The next pass goes on with the value read before.
    QVERIFY(one_scheduled_pass());
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("backup")), 1);
    QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
    const QStringList backup = commands(fx.engine(), {QStringLiteral("backup")});
    // The options show which value was used: the limit of 250 and the switched-off cache come from
    // the good values, whereas a fall back to defaults would be expected to change the command.
    if (key == QLatin1String("max_upload_kibs"))
        QVERIFY(backup.first().endsWith(QStringLiteral("--limit-upload 250")));
    if (key == QLatin1String("use_cache"))
        QVERIFY(backup.first().endsWith(QStringLiteral("--no-cache")));
    if (section == QLatin1String("inclusions"))
        QCOMPARE(test::read_text(INCLUSIONS_FILE_PATH()), QStringLiteral("/data\n"));
    // With a lost id the worker would have taken the computer for a new one and created a
    // repository. No init means that it stayed with its record.
    if (key == QLatin1String("computer_id"))
        QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), 0); // the same record
    // Logged and reported once in the pass, however often the pass read it.
    const QString error
        = QStringLiteral("ERROR The configuration value %1 of section %2 cannot be read")
              .arg(key, section);
    QCOMPARE(log_text().count(error), 1);
    const QByteArrayList sent = reports.received();
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().contains("InterpolationError"), sent.first().constData());
}

void TestBackupThread::repository_lock_data()
{
    QTest::addColumn<QString>("before"); // the engine's script for an earlier pass; empty: none
    QTest::addColumn<QString>("backup"); // the backup section; %1 is a gate path
    // The last unlock in these sequences belongs to the housekeeping after the backup. An unlock
    // before a backup is the one that removes a stale lock.
    QTest::addColumn<QStringList>("sequence"); // backup and unlock commands of the pass
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("error_line"); // empty: no failed backup logged
    QTest::addColumn<QString>("outcome");
    // The "ifnot" lines take effect while the gate file is missing. The first try therefore fails
    // with code 11; once an unlock has created the file, the second try skips both lines and goes
    // on to the backup output. The line break inside the JSON message appears as "; " in the log.
    const QString locked
        = QStringLiteral("ifnot %1 err {\"message_type\":\"exit_error\",\"code\":11,"
                         "\"message\":\"")
        + LOCK_MESSAGE
        + QStringLiteral("\\nthe `unlock` command can be used to remove stale locks\"}\n"
                         "ifnot %1 exit 11\n");
    const QString backs_up
        = QStringLiteral("out %1\nout %2\n")
              .arg(status_line(1, 100, QStringLiteral("/a/x")), summary_line(3, 1536));
    QTest::newRow("stale lock: removed, second try backs up")
        << "" << locked + backs_up
        << QStringList {"backup", "unlock", "backup", "unlock"} << true << ""
        << "succeeded";
    // The gate is filled in here with a path that the unlock does not create, so the lock outlasts
    // it. After one unlock and one more try the worker gives up; it does not go on in a loop.
    QTest::newRow("live lock: the second try fails as well, logged with the engine's message")
        << "" << locked.arg(QStringLiteral("/nonexistent/gate")) + backs_up
        << QStringList {"backup", "unlock", "backup", "unlock"} << false
        << QStringLiteral("ERROR Backup failed (exit code 11): ") + LOCK_MESSAGE
            + QStringLiteral("; the `unlock` command can be used to remove stale locks")
        << "failed repository_locked";
    // The message is preceded by a terminal control sequence, which has to be skipped for the JSON
    // behind it to be read. A code other than 11 is no lock, so the worker does not unlock and try
    // again.
    QTest::newRow("other failure: logged, not tried again")
        << ""
        << "err \x1b[2K{\"message_type\":\"exit_error\",\"code\":1,\"message\":\"Fatal: wrong "
           "password\"}\nexit 1\n"
        << QStringList {"backup", "unlock"} << false
        << "ERROR Backup failed (exit code 1): Fatal: wrong password"
        << "failed engine_error";
    // The earlier pass breaks off at the snapshot list and may have left a lock behind. The next
    // worker is a new object, so it has to learn of the failure from what was recorded.
    QTest::newRow("previous pass failed: stale locks removed first")
        << "on snapshots\nout {not json\n"
        << backs_up << QStringList {"unlock", "backup", "unlock"} << true << ""
        << "succeeded";
    QTest::newRow("previous pass ended normally: the backup comes first")
        << "on snapshots\nout []\n"
        << backs_up << QStringList {"backup", "unlock"} << true << ""
        << "succeeded";
}

void TestBackupThread::repository_lock()
{
    QFETCH(QString, before);
    QFETCH(QString, backup);
    QFETCH(QStringList, sequence);
    QFETCH(bool, finished);
    QFETCH(QString, error_line);
    QFETCH(QString, outcome);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The plain unlock creates this file, and the locked rows look for it. The path is put into
    // the backup section just where a marker is left, since the other rows have none to fill.
    const QString gate = fx.home().user_home() + QStringLiteral("/unlocked");
    const QString housekeeping
        = QStringLiteral("on snapshots\nout []\non cache\nout /cache/abc 1.5 KiB\n");
    if (!before.isEmpty()) {
        fx.engine()->set_script(before
                                + QStringLiteral("on backup\nout %1\n").arg(summary_line(1, 1)));
        ForcedWorker w;
        QTRY_COMPARE_WITH_TIMEOUT(w.log.names.size(), 1, 15000);
        QVERIFY(w.end());
        // Leaves the sequence of the second pass alone in the records. The scope ends the first
        // worker before the next one starts, so the two cannot mix.
        fx.engine()->clear_records();
    }
    // The plain unlock opens the gate: the lock it removes was stale.
    fx.engine()->set_script(
        QStringLiteral("on unlock --remove-all\non unlock\ntouch %1\non backup\n").arg(gate)
        + (backup.contains(QStringLiteral("%1")) ? backup.arg(gate) : backup) + housekeeping);
    save_last_backed_up(QStringLiteral("before"));
    ForcedWorker w;
    QTRY_COMPARE_WITH_TIMEOUT(w.log.names, QStringList {QStringLiteral("backup_complete")}, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), outcome, 15000);
    QVERIFY(w.end());
    // The backup commands are cut down to their name because their options do not matter here. The
    // unlock commands keep theirs, so an unlock with --remove-all would not match the plain one
    // expected.
    QCOMPARE(commands(fx.engine(), {QStringLiteral("backup"), QStringLiteral("unlock")})
                 .replaceInStrings(QRegularExpression(QStringLiteral("^backup .*")),
                                   QStringLiteral("backup")),
             sequence);
    QCOMPARE(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")), finished);
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    if (error_line.isEmpty())
        QVERIFY2(!log_text().contains(QStringLiteral("Backup failed")), qPrintable(log_text()));
    else
        QVERIFY2(log_text().contains(error_line), qPrintable(log_text()));
}

void TestBackupThread::over_long_engine_line_data()
{
    QTest::addColumn<qint64>("name_length");
    // With 20 * 1024 * 1024 = 20,971,520 bytes for the name alone, this is the row above the
    // engine line limit. The other has 512,000 bytes, is read whole and is shortened just for the
    // status.
    QTest::newRow("20 MB line: cut, skipped, the pass goes on") << qint64(20 * 1024 * 1024);
    QTest::newRow("a 500 KB file name: shortened for display") << qint64(500 * 1024);
}

void TestBackupThread::over_long_engine_line()
{
    QFETCH(qint64, name_length);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    // The engine waits at the gate after the long line, so its effect can be examined before the
    // summary changes the status. The line is put together from parts, so the script itself stays
    // short although the line is megabytes long.
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    // A progress line naming one file whose name is name_length bytes long.
    fx.engine()->set_script(
        QStringLiteral(
            "on backup\npart {\"message_type\":\"status\",\"files_done\":1,\"bytes_done\":1,"
            "\"current_files\":[\"/data/\nrepeat %1 n\nout .txt\"]}\nawait %2\nout %3\n"
            "on snapshots\nout []\non cache\nout x 1 B\n")
            .arg(name_length)
            .arg(gate, summary_line(3, 1536)));
    // Each line lies past the once-a-second throttle.
    std::atomic<qint64> offset_ms {0};
    set_clock([&offset_ms] { return QDateTime::currentDateTime().addMSecs(offset_ms.load()); });
    const auto restore = qScopeGuard([] { set_clock({}); });
    auto worker = std::make_unique<BackupThread>(true);
    worker->set_sleep_seconds(3600);
    SignalLog log(worker.get());
    offset_ms = 10000;
    worker->start();

    const bool cut = name_length > apirestic::MAX_ENGINE_LINE_BYTES;
    if (cut) {
        QTRY_VERIFY_WITH_TIMEOUT(
            log_text().contains(QStringLiteral("WARNING An engine output line longer than")),
            60000);
        // Written by the worker just after the warning; the test may read between the two.
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains(QStringLiteral("Unable to decode json line.")),
                                 60000);
    } else {
        // Beginning and end of the name are both kept, so the shortening takes place in the middle
        // and the file's extension stays visible.
        QTRY_VERIFY_WITH_TIMEOUT(get_current_status().startsWith(QStringLiteral("Processing nnn")),
                                 60000);
        QVERIFY(get_current_status().endsWith(QStringLiteral("nnn.txt")));
    }
    // The limit is in characters and the file size in bytes. A character takes up to 4 bytes in
    // UTF-8, hence the factor.
    QVERIFY(QFileInfo(CURRENT_STATUS_PATH()).size() <= 4 * apirestic::MAX_STATUS_CHARS);
    test::write_text(gate, QStringLiteral("open"));
    QTRY_COMPARE_WITH_TIMEOUT(log.names, QStringList {QStringLiteral("backup_complete")}, 30000);
    worker->request_end();
    QVERIFY(worker->wait(20000));
    QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
    // The summary comes after the long line. Reading it correctly shows that the reader found the
    // start of the next line again after the cut.
    QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.50 KB"));
}

void TestBackupThread::gui_calls_never_wait_on_status_writes_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("backup_running") << false;
    QTest::newRow("stop_backup, then the figures of the start stay") << true;
}

void TestBackupThread::gui_calls_never_wait_on_status_writes()
{
    QFETCH(bool, stop);
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/gate");
    fx.engine()->set_script(
        QStringLiteral("on backup\nsigint exit 130\nout %1\nawait %2\nout %3\n"
                       "on snapshots\nout []\non cache\nout x 1 B\n")
            .arg(status_line(5, 500, QStringLiteral("/a/b.txt")), gate, summary_line(5, 500)));
    save_selected_files(QStringLiteral("7 files / 7.00 KB"));
    // Must outlive the clock that refers to it. The clock is reset in the cleanup, which runs
    // before this variable is destroyed.
    std::atomic<qint64> offset_ms {0};
    set_clock([&offset_ms] { return QDateTime::currentDateTime().addMSecs(offset_ms.load()); });
    HeldStatusWorker worker(true);
    worker.set_sleep_seconds(3600);
    SignalLog log(&worker);
    offset_ms = 10000;
    worker.start();
    std::atomic<bool> answered {false};
    std::atomic<bool> running {false};
    // The call under test runs on a thread of its own. If it did block, the test would fail at its
    // timeout and not hang with it.
    std::thread gui;
    // The order matters when a check fails early. The worker is released and the engine's gate
    // opened first, because the other thread may be waiting for them. Then that thread is joined,
    // as destroying a joinable std::thread ends the program, and the worker is ended last.
    const auto cleanup = qScopeGuard([&] {
        worker.release.release();
        test::write_text(gate, QStringLiteral("open"));
        if (gui.joinable())
            gui.join();
        worker.request_end();
        worker.wait(20000);
        set_clock({});
    });
    // The worker is now inside its first progress write.
    QVERIFY(worker.entered.tryAcquire(1, 20000));
    gui = std::thread([&] {
        if (stop)
            worker.stop_backup();
        else
            running = worker.backup_running();
        answered = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered.load(), 10000);
    // In the stop row nothing sets running, so it stays false. In the other row the answer must be
    // true, as the engine is still at its gate.
    QCOMPARE(running.load(), !stop);
    // Released after the answer has come, so the call cannot have waited for the write to finish.
    worker.release.release();
    // In the stop row the gate stays shut, because there the interrupt ends the engine and the
    // summary must not be printed.
    if (!stop)
        test::write_text(gate, QStringLiteral("open"));
    QTRY_COMPARE_WITH_TIMEOUT(log.names, QStringList {QStringLiteral("backup_complete")}, 20000);
    // The write the stop overtook did not cover up the figures it put back.
    QCOMPARE(get_selected_files(),
             stop ? QStringLiteral("7 files / 7.00 KB") : QStringLiteral("5 files / 500.00 B"));
}

// Supplies a main() with a QCoreApplication: enough for the queued signals and timers, with no
// display needed. The moc output is included below because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupThread)
#include "test_backupthread.moc"
