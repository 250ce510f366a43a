// The three restore workers against the development service and the scripted
// engine: what they report, what they log, what reaches the engine, and how a
// running engine is stopped.

#include "core/apirestic.h"
#include "core/clock.h"
#include "core/filemapcache.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/restorethread.h"
#include "core/snapshotsthread.h"
#include "core/snapshotthread.h"
#include "tests/support/clientfixture.h"
#include "tests/support/listings.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// Reads the program's log afresh at each call. The tests look for texts in it because most of the
// workers' failures are described there and not in their signals.
QString log_text()
{
    return test::read_text(get_logger().file_path());
}

// The check for an empty list has to come first, since first() may not be called on one.
int invocations_of(test::FakeEngine *engine, const QString &command)
{
    int count = 0;
    for (const auto &inv : engine->invocations())
        count += !inv.args.isEmpty() && inv.args.first() == command;
    return count;
}

const char SNAPSHOT_LINE[]
    = R"({"time":"2024-03-14T09:26:53+01:00","id":"s1","struct_type":"snapshot"})";

// An engine listing cut into pieces in the middle of its lines, as a pipe may.
QString listing_script(const QString &snapshot_id)
{
    // "part" writes text without ending the line and "out" ends it. The first two pieces join to a
    // record with the path "/D", closed by the bare "out"; the next two join to "/D/a.txt" with
    // size 3. The pauses make the pieces likely to arrive in separate reads. Both arguments are
    // filled in by one arg() call, so a percent sign in the JSON would not be taken for a
    // placeholder.
    return QStringLiteral("on ls %1\n"
                          "out %2\n"
                          "part {\"name\":\"D\",\"type\":\"dir\",\"pa\n"
                          "sleep 20\n"
                          "part th\":\"/D\"}\n"
                          "out\n"
                          "part {\"path\":\"/D/a.t\n"
                          "sleep 20\n"
                          "out xt\",\"size\":3}\n"
                          "out {\"path\":\"/E/only/deep.txt\"}\n")
        .arg(snapshot_id, QLatin1String(SNAPSHOT_LINE));
}

} // namespace

// The tests share one pattern: give the engine a script, start a worker, wait for its thread, then
// compare the recorded signals with the log and the engine's runs. Signals tell what the user
// interface would learn, the log tells why, and the runs tell what the engine was really asked to
// do.
class TestRestoreWorkers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listing_arrives_as_a_map();
    void listing_failures_data();
    void listing_failures();
    void a_listed_snapshot_opens_from_memory();
    void stopping_a_listing();
    void snapshot_list_data();
    void snapshot_list();
    void restore_reports_progress_and_result_data();
    void restore_reports_progress_and_result();
    void restore_without_a_computer_record();
    void stopping_a_restore();

private:
    // Rebuilt by init for each test and each row, so scripts, recorded runs and interrupt counts
    // start fresh.
    std::unique_ptr<ClientFixture> m_fx;
    // The workers take the computer id as text. Valid after init has started the fixture.
    QString id() const { return QString::number(m_fx->computer_id()); }
};

void TestRestoreWorkers::init()
{
    // The cache belongs to the process, not to a fixture, and the tests reuse the snapshot id
    // "s1". A map left over from another test could answer in place of the engine.
    clear_file_map_cache();
    m_fx = std::make_unique<ClientFixture>(true);
    QVERIFY2(m_fx->start_with_computer(), qPrintable(m_fx->error()));
    apirestic::set_stop_grace_period(std::chrono::milliseconds(2000));
}

void TestRestoreWorkers::cleanup()
{
    m_fx.reset();
    clear_file_map_cache();
}

// Follows a listing from broken-up output to the finished map, including folders for which the
// engine printed no line.
void TestRestoreWorkers::listing_arrives_as_a_map()
{
    m_fx->engine()->set_script(listing_script(QStringLiteral("s1")));
    SnapshotThread worker(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("s1"), id());
    QSignalSpy loaded(&worker, &SnapshotThread::loaded);
    QSignalSpy failed(&worker, &SnapshotThread::failed);
    worker.start();
    // The spies record a signal at the moment it is emitted, so their counts are final once the
    // thread has ended. No event loop has to run in between.
    QVERIFY(worker.wait(60000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(loaded.count(), 1);
    const SharedFileMap map = loaded.first().first().value<SharedFileMap>();
    // The pointer is checked before the map behind it is used.
    QVERIFY(map);
    // "/E" and "/E/only" have no records of their own; they are derived from the path of deep.txt.
    // Without them the file could not be reached from the root.
    QCOMPARE(
        test::map_pairs(*map),
        (QStringList {"/: /D /E", "/D: /D/a.txt", "/E: /E/only", "/E/only: /E/only/deep.txt"}));
    QVERIFY(!worker.from_cache());
    QVERIFY(log_text().contains(QLatin1String("Snapshot loaded.")));
    // The listing ran as documented, with the password of the record.
    const auto invocations = m_fx->engine()->invocations();
    QCOMPARE(invocations.last().args, (QStringList {"ls", "s1", "--json"}));
    // The repository has a password of its own, kept in the computer's record; the account
    // password given to the worker serves for the service.
    QCOMPARE(invocations.last().env.value(QStringLiteral("RESTIC_PASSWORD")),
             m_fx->computer().value(QStringLiteral("restic_password")).toString());
}

void TestRestoreWorkers::listing_failures_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("known_computer");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("interrupts");

    // The header alone does not make a listing: the exit code 1 turns the run into a failure.
    QTest::newRow("engine fails") << QStringLiteral("on ls\nout %1\nerr no such snapshot\nexit 1\n")
                                  << true << "Snapshot load failed." << 0;
    // A broken line makes the rest useless: the engine is stopped at once
    // instead of being waited for.
    QTest::newRow("broken line stops the engine")
        << QStringLiteral("on ls\nsigint exit 130\nout %1\nout {\"path\":\"/a\"}\nout {oops\n"
                          "await /nonexistent/gate\n")
        << true << "line 3 is not JSON" << 1;
    // The line is valid JSON but of no use without a path. The script ends by itself here, so no
    // interrupt is expected.
    QTest::newRow("line without path") << QStringLiteral("on ls\nout %1\nout {\"name\":\"a\"}\n")
                                       << true << "line 2 has no path" << 0;
    // The worker fails on the service's 404, before the engine comes into play.
    QTest::newRow("no computer record") << QStringLiteral("on ls\nout %1\n") << false
                                        << "Snapshot thread failed. Could not get the computer: "
                                           "response code = 404"
                                        << 0;
}

void TestRestoreWorkers::listing_failures()
{
    QFETCH(QString, script);
    QFETCH(bool, known_computer);
    QFETCH(QString, logged);
    QFETCH(int, interrupts);
    m_fx->engine()->set_script(script.arg(QLatin1String(SNAPSHOT_LINE)));
    // 999999 is an id the service does not know.
    SnapshotThread worker(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("s1"),
                          known_computer ? id() : QStringLiteral("999999"));
    QSignalSpy loaded(&worker, &SnapshotThread::loaded);
    QSignalSpy failed(&worker, &SnapshotThread::failed);
    worker.start();
    QVERIFY(worker.wait(60000));
    // A failure is reported exactly once and without a map.
    QCOMPARE(loaded.count(), 0);
    QCOMPARE(failed.count(), 1);
    QVERIFY2(log_text().contains(logged), qPrintable(log_text()));
    QCOMPARE(m_fx->engine()->interrupts_received(), interrupts);
    // Without a record there is no repository to list, so ls must not have run.
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), known_computer ? 1 : 0);
}

// Opens the same snapshot twice, each time with a new worker. The second can't have the map from
// its own state, so it must come from the shared cache.
void TestRestoreWorkers::a_listed_snapshot_opens_from_memory()
{
    m_fx->engine()->set_script(listing_script(QStringLiteral("s1")));
    SharedFileMap first;
    for (int round = 0; round < 2; ++round) {
        SnapshotThread worker(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("s1"),
                              id());
        QSignalSpy loaded(&worker, &SnapshotThread::loaded);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(loaded.count(), 1);
        const SharedFileMap map = loaded.first().first().value<SharedFileMap>();
        QCOMPARE(worker.from_cache(), round == 1);
        // Smart pointers compare by address, so the second round has to deliver the very same map
        // and not an equal copy.
        if (round == 0)
            first = map;
        else
            QCOMPARE(map, first);
    }
    // Two rounds but one ls: the second was answered without the engine.
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1);
    // The cache's size must cover at least the map it holds.
    QVERIFY(file_map_cache_bytes() >= first->memory_bytes());
}

// The script prints one file and then waits for a gate file that the test does not create, so "/b"
// is not printed and the listing can end through the interrupt alone.
void TestRestoreWorkers::stopping_a_listing()
{
    const QString gate = m_fx->home().user_home() + QStringLiteral("/gate");
    m_fx->engine()->set_script(
        QStringLiteral("on ls\nsigint exit 130\nout %1\nout {\"path\":\"/a\"}\n"
                       "await %2\nout {\"path\":\"/b\"}\n")
            .arg(QLatin1String(SNAPSHOT_LINE), gate));
    SnapshotThread worker(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("s1"), id());
    QSignalSpy loaded(&worker, &SnapshotThread::loaded);
    QSignalSpy failed(&worker, &SnapshotThread::failed);
    worker.start();
    // Waits until the engine has recorded the run. A stop before that could end the worker without
    // an engine to interrupt, and the count of 1 below would not hold.
    QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1, 60000);
    worker.stop();
    QVERIFY(worker.wait(60000));
    QCOMPARE(m_fx->engine()->interrupts_received(), 1);
    // A stop asked for by the user is neither a result nor a failure, so both signals stay silent.
    QCOMPARE(loaded.count() + failed.count(), 0);
    // Nothing of a stopped listing is kept.
    QCOMPARE(file_map_cache_bytes(), 0);
}

// The column listed tells a usable answer from a failure, which matters because both can come with
// no ids: an empty array is a valid list, missing output is not.
void TestRestoreWorkers::snapshot_list_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("known_computer");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("logged");

    // In UTC the times are 08:30 for a, 09:15 for b and 04:00 for c, all on 1 May, which gives b,
    // a, c. Sorting the texts would put a first, so the offsets must be taken into account.
    QTest::newRow("newest first across offsets")
        << R"([{"id":"a","time":"2024-05-01T10:30:00+02:00"},{"id":"b","time":"2024-05-01T09:15:00Z"},)"
           R"({"id":"c","time":"2024-04-30T23:00:00-05:00"}])"
        << true << true << QStringList {"b", "a", "c"} << "Snapshots loaded.";
    QTest::newRow("no snapshots") << "[]" << true << true << QStringList {} << "Snapshots loaded.";
    // A record that can't be opened later is dropped and logged, and the rest of the list is still
    // delivered.
    QTest::newRow("records without an id are left out")
        << R"([{"time":"2024-05-01T10:30:00Z"},{"id":"b","time":"2024-05-01T09:15:00Z"}])" << true
        << true << QStringList {"b"} << "without an id";
    // The output is valid JSON, but an object, so it counts as a failure and not as an empty list.
    QTest::newRow("not a JSON array") << R"({"message":"repository does not exist"})" << true
                                      << false << QStringList {} << "is not a JSON array";
    QTest::newRow("no output") << "" << true << false << QStringList {} << "is not a JSON array";
    QTest::newRow("no computer record")
        << "[]" << false << false << QStringList {}
        << "Snapshots thread failed. Could not get the computer: response code = 404";
}

void TestRestoreWorkers::snapshot_list()
{
    QFETCH(QString, output);
    QFETCH(bool, known_computer);
    QFETCH(bool, listed);
    QFETCH(QStringList, ids);
    QFETCH(QString, logged);
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(output));
    SnapshotsThread worker(ClientFixture::USER, ClientFixture::PASSWORD,
                           known_computer ? id() : QStringLiteral("999999"));
    QSignalSpy loaded(&worker, &SnapshotsThread::loaded);
    worker.start();
    QVERIFY(worker.wait(60000));
    // Unlike the other two workers, this one emits loaded in the failing rows too. The failure
    // shows in the list being an empty optional.
    QCOMPARE(loaded.count(), 1);
    const SnapshotList list = loaded.first().first().value<SnapshotList>();
    QCOMPARE(list.has_value(), listed);
    QStringList got;
    // The optional may be read only when it holds a list; for a failure got stays empty, as the
    // row expects.
    if (list)
        for (const QJsonValue &record : *list)
            got << record.toObject().value(QStringLiteral("id")).toString();
    QCOMPARE(got, ids);
    QVERIFY2(log_text().contains(logged), qPrintable(log_text()));
}

void TestRestoreWorkers::restore_reports_progress_and_result_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<bool>("succeeded");

    // 0.421 becomes "42.10" and 1 becomes "100.00", and the summary adds a second "100.00". The
    // line that is not JSON, the blank one and the padded verbose_status give no update and do not
    // stop the restore.
    QTest::newRow("status lines and the summary")
        << QStringLiteral(
               "on restore\nerr engine complains\nout "
               "{\"message_type\":\"status\",\"percent_done\":0.421}\n"
               "out this is not JSON\nout \nout   {\"message_type\":\"verbose_status\"}  \n"
               "out {\"message_type\":\"status\",\"percent_done\":1}\n"
               "out {\"message_type\":\"summary\",\"total_files\":3}\n")
        << QStringList {"42.10", "100.00", "100.00"} << true;
    // A small restore may print nothing but its summary.
    QTest::newRow("only the summary")
        << QStringLiteral("on restore\nerr engine complains\nout {\"message_type\":\"summary\"}\n")
        << QStringList {"100.00"} << true;
    // An engine that fails without a status line gives no progress at all, not even a final 100.
    QTest::newRow("engine fails") << QStringLiteral("on restore\nerr engine complains\nexit 3\n")
                                  << QStringList {} << false;
}

void TestRestoreWorkers::restore_reports_progress_and_result()
{
    QFETCH(QString, script);
    QFETCH(QStringList, progress);
    QFETCH(bool, succeeded);
    m_fx->engine()->set_script(script);
    // The blank in the folder name checks that the target reaches the engine as one argument.
    const QString target = m_fx->home().user_home() + QStringLiteral("/back here");
    // The names contain pattern characters, quotes and a backslash, which are the cases where
    // passing a path unchanged could match something else.
    const QStringList paths = {QStringLiteral("/"), QStringLiteral("/d/a[1]*?.txt"),
                               QStringLiteral("/d/say \"hi\" \\ now")};
    RestoreThread worker(ClientFixture::USER, ClientFixture::PASSWORD, id(), QStringLiteral("s1"),
                         target, paths);
    QSignalSpy restored(&worker, &RestoreThread::restored);
    QSignalSpy failed(&worker, &RestoreThread::failed);
    QSignalSpy updates(&worker, &RestoreThread::restore_progress_update);
    worker.start();
    QVERIFY(worker.wait(60000));

    QStringList got;
    for (const QList<QVariant> &update : updates)
        got << update.first().toString();
    QCOMPARE(got, progress);
    // Exactly one of the two signals is emitted, once.
    QCOMPARE(restored.count(), succeeded ? 1 : 0);
    QCOMPARE(failed.count(), succeeded ? 0 : 1);
    // The success signal carries the target folder. For a failure the pattern expects two log
    // entries in a row: the heading, then a new time stamp followed by the engine's exit code, 3.
    if (succeeded)
        QCOMPARE(restored.first().first().toString(), target);
    else
        QVERIFY2(log_text().contains(QRegularExpression(
                     QStringLiteral("ERROR Restore failed:\n[-0-9 :,]+ ERROR 3\n"))),
                 qPrintable(log_text()));

    // Each path is one include pattern that matches it literally.
    const auto invocations = m_fx->engine()->invocations();
    // Special characters are wrapped in brackets: "[" becomes "[[]", "*" becomes "[*]", "?"
    // becomes "[?]", and a backslash becomes a pair of backslashes in brackets. "]" and the quotes
    // stay as they are. So "/d/a[1]*?.txt" turns into "/d/a[[]1][*][?].txt".
    QCOMPARE(invocations.last().args,
             (QStringList {"restore", "--target", target, "--verbose", "--json", "--include", "/",
                           "--include", "/d/a[[]1][*][?].txt", "--include",
                           "/d/say \"hi\" [\\\\] now", "s1"}));
    // The engine's error output went to the day's restore log.
    const QString restore_log = test::read_text(LOGS_PATH() + QStringLiteral("/restore-")
                                                + today_iso() + QStringLiteral(".txt"));
    // Each script writes this line to its error output, so the check covers the failing run as
    // well as the successful ones.
    QVERIFY2(restore_log.contains(QLatin1String("engine complains")), qPrintable(restore_log));
}

void TestRestoreWorkers::restore_without_a_computer_record()
{
    // The list of paths may stay empty here, because the worker gives up at the 404 before it
    // builds an engine command.
    RestoreThread worker(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("999999"),
                         QStringLiteral("s1"), m_fx->home().user_home(), {});
    QSignalSpy failed(&worker, &RestoreThread::failed);
    worker.start();
    QVERIFY(worker.wait(60000));
    QCOMPARE(failed.count(), 1);
    QVERIFY(log_text().contains(
        QLatin1String("Restore failed. Could not get the computer: response code = 404")));
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("restore")), 0);
}

void TestRestoreWorkers::stopping_a_restore()
{
    const QString gate = m_fx->home().user_home() + QStringLiteral("/gate");
    // After reporting 50 percent the script waits for a gate file that is not created, so the
    // summary can't arrive. On SIGINT it exits with 130, which must not be taken for a failed
    // restore.
    m_fx->engine()->set_script(
        QStringLiteral(
            "on restore\nsigint exit 130\nout {\"message_type\":\"status\",\"percent_done\":0.5}\n"
            "await %1\nout {\"message_type\":\"summary\"}\n")
            .arg(gate));
    RestoreThread worker(ClientFixture::USER, ClientFixture::PASSWORD, id(), QStringLiteral("s1"),
                         m_fx->home().user_home(), {});
    QSignalSpy restored(&worker, &RestoreThread::restored);
    QSignalSpy failed(&worker, &RestoreThread::failed);
    QSignalSpy updates(&worker, &RestoreThread::restore_progress_update);
    worker.start();
    // The first progress update proves that the engine is running and that its output is being
    // read, so the stop below hits a restore in full course.
    QTRY_COMPARE_WITH_TIMEOUT(updates.count(), 1, 60000);
    worker.stop();
    QVERIFY(worker.wait(60000));
    // Stopped through SIGINT, so the engine could release its lock; neither
    // a success nor a failure is reported.
    QCOMPARE(m_fx->engine()->interrupts_received(), 1);
    QCOMPARE(restored.count(), 0);
    QCOMPARE(failed.count(), 0);
    // With both signals silent, the log is where a stopped restore leaves its trace.
    QVERIFY(log_text().contains(QLatin1String("Restore stopped before it finished")));
}

// Runs without a graphical interface; the workers need no more than the core application object.
QTEST_GUILESS_MAIN(TestRestoreWorkers)
#include "test_restore_workers.moc"
