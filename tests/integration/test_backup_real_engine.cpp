// A computer set up through the client initialisation and backed up by the
// worker with the real engine, against the development service's storage.

#include "core/api.h"
#include "core/apirestic.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/initializethread.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/util.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <csignal>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// Writes files whose place, size and bytes follow from their index, so a tree can be made again
// exactly. File i goes to sub(i % 3) with 100 + 37 * i bytes: for i = 11 that is sub2 and 507
// bytes. It returns void because QVERIFY leaves the function with a bare return; a failure is
// recorded, but the caller goes on.
void make_tree(const QString &root, const QString &tag, int files)
{
    for (int i = 0; i < files; ++i) {
        const QString dir = root + QStringLiteral("/sub%1").arg(i % 3);
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/%1-%2.bin").arg(tag).arg(i));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray data;
        // The index shifts the byte pattern as well as the length, so two files swapped by mistake
        // would not compare equal.
        for (int k = 0; k < 100 + i * 37; ++k)
            data += char((k * 31 + i) & 0xff);
        f.write(data);
    }
}

// Runs one forced pass and waits for its end.
void one_pass()
{
    BackupThread worker(true);
    // After its pass the worker sleeps for an hour, so a second pass cannot push the count beyond
    // the 1 awaited below.
    worker.set_sleep_seconds(3600);
    int completed = 0;
    // Lives in the test's thread, so a signal from the worker's thread is queued and the counter
    // changes here, while the wait below processes events. The counter therefore needs no lock.
    QObject receiver;
    QObject::connect(&worker, &BackupThread::backup_complete, &receiver,
                     [&completed] { ++completed; });
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(completed, 1, 120000);
    worker.request_end();
    // The thread must have finished before the worker goes out of scope: destroying a running
    // QThread aborts the program.
    QVERIFY(worker.wait(60000));
}

// Output that is not valid JSON gives an empty array, so a failed listing shows up in the callers
// as a wrong number of snapshots.
QJsonArray snapshots(const QJsonObject &computer)
{
    const apirestic::FinishedRun run = apirestic::list_snapshots(computer, ClientFixture::PASSWORD);
    return QJsonDocument::fromJson(run.stdout_data).array();
}

QStringList tags_of(const QJsonObject &snapshot)
{
    QStringList tags;
    for (const QJsonValue &t : snapshot.value(QStringLiteral("tags")).toArray())
        tags << t.toString();
    return tags;
}

// Whether the repository holds a lock, as the engine lists them.
bool has_lock(const QJsonObject &computer)
{
    // The output is captured because the answer lies in it: one line for each lock, nothing when
    // there is none. With --no-lock the listing adds no lock of its own to the result.
    apirestic::RunOptions options;
    options.capture_output = true;
    const apirestic::FinishedRun run
        = apirestic::run_command({apirestic::RESTIC_PATH(), QStringLiteral("list"),
                                  QStringLiteral("locks"), QStringLiteral("--no-lock")},
                                 apirestic::_get_restic_env(computer, QString()), options);
    // A listing that fails counts as "no lock". A caller that polls simply tries again, and one
    // that checks once fails.
    return run.exit_code == 0 && !run.stdout_data.trimmed().isEmpty();
}

// The files of the latest snapshot, relative to `root`.
QStringList files_in_latest_snapshot(const QJsonObject &computer, const QString &root)
{
    apirestic::RunOptions options;
    options.capture_output = true;
    const apirestic::FinishedRun run
        = apirestic::run_command({apirestic::RESTIC_PATH(), QStringLiteral("ls"),
                                  QStringLiteral("--json"), QStringLiteral("latest")},
                                 apirestic::_get_restic_env(computer, QString()), options);
    // The engine prints one JSON object to a line. Folders, the snapshot's own header and the
    // empty piece after the last newline have no type "file" and drop out.
    QStringList files;
    for (const QByteArray &line : run.stdout_data.split('\n')) {
        const QJsonObject node = QJsonDocument::fromJson(line).object();
        if (node.value(QStringLiteral("type")).toString() == QLatin1String("file"))
            files << QDir(root).relativeFilePath(node.value(QStringLiteral("path")).toString());
    }
    // Callers compare whole lists, so the order in which the engine walks the folders must not
    // matter.
    files.sort();
    return files;
}

} // namespace

// Each test builds its own ClientFixture, writes the inclusions and exclusions to the
// configuration and lets one_pass() run the worker on them. The outcome is then read from outside
// the worker: from the engine's own listings, and depending on the test also from the saved
// status, the service's record, the log or a restore. The configuration has to be saved before the
// pass starts, as it is the only way the tests tell the worker what to back up.
class TestBackupRealEngine : public QObject
{
    Q_OBJECT
private slots:
    void set_up_back_up_restore();
    void stale_lock_left_by_a_killed_engine_data();
    void stale_lock_left_by_a_killed_engine();
    void linux_defaults_leave_out_what_is_rebuilt();
};

void TestBackupRealEngine::set_up_back_up_restore()
{
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    // Initialisation would otherwise run the real hook for the platform's scripts; this one does
    // nothing until the end of the test clears it.
    set_load_scripts([](Platform) {});
    const InitializeResult set_up = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD);
    QVERIFY2(set_up.ok, qPrintable(set_up.message));

    const QString data = fx.home().user_home() + QStringLiteral("/data");
    make_tree(data + QStringLiteral("/docs"), QStringLiteral("d"), 12);
    config().transaction([&data](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"),
                   data + QStringLiteral("/docs"));
        c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"), QStringLiteral("*.log"));
        save_config();
    });

    one_pass();
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    QVERIFY2(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")),
             qPrintable(get_last_backed_up()));
    // Takes the first two words only, so the text after the file count may vary.
    QCOMPARE(get_selected_files().section(QLatin1Char(' '), 0, 1), QStringLiteral("12 files"));

    const QString id = config().get(QStringLiteral("meta"), QStringLiteral("computer_id"));
    const api::ComputerResult record = api::get_computer(id);
    QVERIFY(record.computer);
    // The same 12 as in the tree made above, this time from the service's record, which shows that
    // the worker reported its result there.
    QCOMPARE(record.computer->value(QStringLiteral("last_backed_up_num_files")).toInt(), 12);
    QVERIFY(record.computer->value(QStringLiteral("last_backed_up_size")).toDouble() > 0);
    QVERIFY(!record.computer->value(QStringLiteral("last_backed_up_at")).toString().isEmpty());

    QJsonArray list = snapshots(*record.computer);
    QCOMPARE(list.size(), 1);
    QCOMPARE(tags_of(list.at(0).toObject()), QStringList {QStringLiteral("initial")});

    // A second folder joins the inclusions: its snapshot starts a new set of paths.
    make_tree(data + QStringLiteral("/photos"), QStringLiteral("p"), 5);
    config().transaction([&data](IniFile &c) {
        // Several inclusions are stored as one text, separated by a comma.
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"),
                   data + QStringLiteral("/docs,") + data + QStringLiteral("/photos"));
        save_config();
    });
    one_pass();
    list = snapshots(*record.computer);
    QCOMPARE(list.size(), 2);
    QStringList all_tags;
    // Joining with '+' keeps a snapshot with two tags visible as one odd entry, which the
    // comparison below would reject.
    for (const QJsonValue &s : list)
        all_tags << tags_of(s.toObject()).join(QLatin1Char('+'));
    all_tags.sort();
    QCOMPARE(all_tags, (QStringList {QStringLiteral("initial"), QStringLiteral("paths_change")}));

    // Tagging again changes nothing: the engine would give a retagged snapshot a new id.
    const auto ids_and_tags = [](const QJsonArray &snapshots) {
        // One "id tags" line for each snapshot, sorted, so two listings are equal only if neither
        // an id nor a tag has changed.
        QStringList out;
        for (const QJsonValue &s : snapshots)
            out << s.toObject().value(QStringLiteral("id")).toString() + QLatin1Char(' ')
                    + tags_of(s.toObject()).join(QLatin1Char('+'));
        out.sort();
        return out;
    };
    {
        // This worker is never started; tag_snapshots() runs directly in the test's thread.
        BackupThread worker;
        worker.tag_snapshots(*record.computer, ClientFixture::PASSWORD);
    }
    QCOMPARE(ids_and_tags(snapshots(*record.computer)), ids_and_tags(list));

    // Everything restores byte for byte.
    QString latest;
    // Starts out empty, so the first snapshot with a time wins. The times are compared as text,
    // which works because they run from the year down to fractions of a second.
    QString latest_time;
    for (const QJsonValue &s : list)
        if (s.toObject().value(QStringLiteral("time")).toString() > latest_time) {
            latest_time = s.toObject().value(QStringLiteral("time")).toString();
            latest = s.toObject().value(QStringLiteral("id")).toString();
        }
    const QString target = fx.home().user_home() + QStringLiteral("/restored");
    QDir().mkpath(target);
    // Declared before the process that is given its address, so it is destroyed after it.
    QFile log(LOGS_PATH() + QStringLiteral("/restore-test.txt"));
    QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
    auto process = apirestic::run_restore(*record.computer, ClientFixture::PASSWORD, latest, target,
                                          {data + QStringLiteral("/photos")}, &log);
    // The output is read to its end before waiting: an engine blocked on a full pipe would never
    // exit.
    while (process->read_line()) { }
    QCOMPARE(process->wait(), 0);
    int compared = 0;
    QDirIterator it(data + QStringLiteral("/photos"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString original = it.next();
        // The restore rebuilds the full original path below the target, so the copy is found by
        // appending one absolute path to the other.
        QFile a(original), b(target + original);
        QVERIFY(a.open(QIODevice::ReadOnly));
        QVERIFY2(b.open(QIODevice::ReadOnly), qPrintable(b.fileName()));
        QCOMPARE(b.readAll(), a.readAll());
        ++compared;
    }
    // Without this count, a loop that found no files would pass without comparing anything.
    QCOMPARE(compared, 5);
    // Only the selected folder came back.
    QVERIFY(!QFileInfo::exists(target + data + QStringLiteral("/docs")));
    set_load_scripts({});
}

// Both commands lock the repository exclusively, so a lock that either leaves behind stands in the
// way of the next backup.
void TestBackupRealEngine::stale_lock_left_by_a_killed_engine_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("prune") << apirestic::_get_restic_prune_command();
    QTest::newRow("forget") << apirestic::_get_restic_forget_keep_within_snapshots_policy_command(
        QStringLiteral("10"), QStringLiteral("7d"), QStringLiteral("50y"), std::nullopt,
        std::nullopt, std::nullopt);
}

void TestBackupRealEngine::stale_lock_left_by_a_killed_engine()
{
    QFETCH(QStringList, command);
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), true), qPrintable(fx.error()));
    const QString data = fx.home().user_home() + QStringLiteral("/data");
    make_tree(data, QStringLiteral("d"), 4);
    config().transaction([&data](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"), data);
        save_config();
    });

    // The engine takes its exclusive lock, then meets a storage that keeps
    // failing and retries while holding it; a kill then leaves the lock behind.
    const QString repo
        = QStringLiteral("/repo/") + fx.computer().value(QStringLiteral("uuid")).toString();
    // A million failures will not run out during the test. Only the index and snapshot paths fail,
    // so the engine can still write its lock and has_lock() can still list it.
    QVERIFY(fx.service().fail_next(repo + QStringLiteral("/index/"), 503, 1000000));
    QVERIFY(fx.service().fail_next(repo + QStringLiteral("/snapshots/"), 503, 1000000));
    apirestic::RunOptions options;
    options.stdout_pipe = true;
    auto engine = apirestic::start_command(
        command, apirestic::_get_restic_env(fx.computer(), QString()), options);
    // The lock appears some time after the start, so the kill has to wait until it is seen; an
    // earlier one could leave nothing behind.
    QTRY_VERIFY_WITH_TIMEOUT(has_lock(fx.computer()), 60000);
    ::kill(pid_t(engine->pid()), SIGKILL);
    // Collects the killed process. The engine takes a lock from the same machine as stale once its
    // process is gone, and an uncollected one would still count as present.
    engine->wait();
    engine.reset();
    QVERIFY(fx.service().clear_faults());
    // Makes sure that the lock outlived its owner; otherwise the pass below would succeed without
    // having anything to remove.
    QVERIFY(has_lock(fx.computer()));

    // A known earlier text, so that the message checked after the pass can only come from that
    // pass.
    save_last_backed_up(QStringLiteral("before"));
    one_pass();
    QVERIFY2(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")),
             qPrintable(get_last_backed_up()));
    // One snapshot: the attempt that met the lock left none, and the retry made exactly one.
    QCOMPARE(snapshots(fx.computer()).size(), 1);
    const QString log = test::read_text(LOGS_PATH() + QStringLiteral("/general-") + today_iso()
                                        + QStringLiteral(".txt"));
    QVERIFY(log.contains(QStringLiteral("WARNING The repository is locked, trying once more")));
    // The count in the text matters: only the killed engine's lock was there to remove.
    QVERIFY(log.contains(
        QStringLiteral("INFO Stale repository locks removed: successfully removed 1 locks")));
}

// The Linux default lists as the engine applies them to a home folder: what
// caches, trash, packaging and builds make again stays out, the user's own files
// (their settings and data in hidden folders too) go in.
void TestBackupRealEngine::linux_defaults_leave_out_what_is_rebuilt()
{
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), true), qPrintable(fx.error()));
    const QString home = fx.home().user_home();
    // The test files are laid out below this folder, so the default inclusion has to be exactly
    // the home folder for the lists to mean anything.
    QCOMPARE(DEFAULT_LINUX_INCLUSIONS(), home);
    const QStringList kept {
        "Documents/report.odt",
        ".config/app/settings.ini",
        ".local/share/keyrings/login.keyring",
        ".var/app/org.gimp.GIMP/config/GIMP/gimprc",
        "code/app/src/main.py",
        ".local/share/Steam/steamapps/common/Game/save.dat",
    };
    // Several entries sit beside a kept one, such as "cache" next to "config" in the same
    // application folder, so a pattern that is too broad fails as surely as one that is too
    // narrow. "draft.TMP" checks that case is ignored.
    const QStringList left_out {
        "Documents/draft.TMP",
        ".cache/fontconfig/cache-4",
        ".local/share/Trash/files/old.txt",
        ".local/share/containers/storage/overlay/layer",
        "snap/firefox/common/profile",
        ".var/app/org.gimp.GIMP/cache/thumbnail.png",
        "code/app/node_modules/left-pad/index.js",
        "code/app/src/__pycache__/main.cpython-311.pyc",
        "code/app/.venv/bin/python",
        ".local/share/Steam/appcache/appinfo.vdf",
        ".local/share/Steam/steamapps/shadercache/1/cache",
        ".steam/debian-installation/steamapps/downloading/2/chunk",
        "Videos/disk.vmdk",
    };
    // Each file holds its own relative path as its text, so none is empty.
    for (const QString &file : kept + left_out)
        test::write_text(home + QLatin1Char('/') + file, file);
    config().transaction([](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"),
                   DEFAULT_LINUX_INCLUSIONS());
        c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"),
                   DEFAULT_LINUX_EXCLUSIONS());
        save_config();
    });

    one_pass();
    QVERIFY2(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")),
             qPrintable(get_last_backed_up()));
    // Nothing of the program's own home folder either (configuration, logs,
    // the engine's cache).
    QStringList expected = kept;
    expected.sort();
    // Comparing the whole list catches both mistakes at once: a kept file that is missing and any
    // extra file that slipped in.
    QCOMPARE(files_in_latest_snapshot(fx.computer(), home), expected);
}

QTEST_GUILESS_MAIN(TestBackupRealEngine)
#include "test_backup_real_engine.moc"
