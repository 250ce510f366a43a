// The process runner and the repository operations, against the scripted
// engine: what reaches the child, what comes back, and how a run is stopped.

#include "core/apirestic.h"
#include "core/apirestic_output.h"
#include "core/config.h"
#include "core/engineprocess.h"
#include "core/logger.h"
#include "core/paths.h"
#include "tests/support/fakeengine.h"
#include "tests/support/temphome.h"

#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <thread>

using namespace corvane;
using namespace corvane::apirestic;
using corvane::test::FakeEngine;

// Starts real child processes through run_command, start_command and the repository operations,
// with a scripted engine in place of the real one. A test first gives FakeEngine a script that
// sets output, pauses, reaction to interrupts and exit code, then runs something, and finally
// compares the results with the arguments and environment the child recorded. Tests that use
// settings or the program's log create a TempHome before the engine. Settings, log level, asset
// root and grace period belong to the whole process, so a test that changes the level or the asset
// root puts it back for the next one.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// The repository password in here is the text debug_lines_never_carry_the_environment searches the
// log for. If it changes here alone, that search can no longer find anything and proves nothing.
QJsonObject rest_computer()
{
    return QJsonDocument::fromJson(
               "{\"id\": 42, \"user_id\": 7, \"uuid\": \"alice/Office-PC\", \"restic_username\": "
               "\"alice\","
               " \"restic_password\": \"repo-pw\","
               " \"storage\": [{\"type\": \"backup\", \"upload_url\": \"http://127.0.0.1:1\"}]}")
        .object();
}

// The engine as the runner sees it, with a small environment of the test's own.
CommandLine engine(const QStringList &args)
{
    // The path is looked up at each call, so it follows an asset root set just before, as
    // engine_cannot_start needs.
    return CommandLine {RESTIC_PATH()} + args;
}
// Compared as a whole with what the child saw, so one inherited variable would fail the test. The
// space in the second value shows that values are not split.
const Environment SMALL_ENV {{QStringLiteral("ONLY"), QStringLiteral("this")},
                             {QStringLiteral("AND"), QStringLiteral("that one")}};

// Capture asks for both streams, pipe for standard output alone; with neither, the result holds no
// output. The rows of finished_run show the three cases.
RunOptions options(bool capture, bool pipe)
{
    RunOptions o;
    o.capture_output = capture;
    o.stdout_pipe = pipe;
    return o;
}

} // namespace

class TestApiresticRunner : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs this before the tests. The short period counts for the whole process: an engine
    // that ignores the interrupt is killed after 300 ms, and the rows of stop() that wait for this
    // stay quick.
    void initTestCase() { set_stop_grace_period(std::chrono::milliseconds(300)); }

    void finished_run_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("pipe");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("expected_out");
        QTest::addColumn<QByteArray>("expected_err");
        // Exit code 3 comes back in the result and nothing is thrown; judging it is left to the
        // caller.
        QTest::newRow("capture both, failure is data")
            << true << false << 3 << QByteArray("one\ntwo\n") << QByteArray("oops\n");
        // The script still writes "oops" to its error output, but that must not turn up in the
        // result.
        QTest::newRow("stdout only")
            << false << true << 0 << QByteArray("one\ntwo\n") << QByteArray();
        QTest::newRow("nothing captured") << false << false << 1 << QByteArray() << QByteArray();
    }
    void finished_run()
    {
        QFETCH(bool, capture);
        QFETCH(bool, pipe);
        QFETCH(int, exit_code);
        QFETCH(QByteArray, expected_out);
        QFETCH(QByteArray, expected_err);
        FakeEngine fake;
        QVERIFY(fake.is_valid());
        // The two streams are written in turn, so a mix-up would show as "oops" between "one" and
        // "two".
        fake.set_script(QStringLiteral("out one\nerr oops\nout two\nexit %1\n").arg(exit_code));

        // "a b" has to arrive as one argument, which would fail if the command went through a
        // shell without quotes.
        const FinishedRun run = run_command(engine({"snapshots", "--json", "a b"}), SMALL_ENV,
                                            options(capture, pipe));
        QCOMPARE(run.exit_code, exit_code);
        QCOMPARE(run.stdout_data, expected_out);
        QCOMPARE(run.stderr_data, expected_err);

        // Arguments unquoted, the environment exactly the map, input closed.
        const auto calls = fake.invocations();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].args, (QStringList {"snapshots", "--json", "a b"}));
        QCOMPARE(calls[0].env, SMALL_ENV);
        QCOMPARE(calls[0].stdin_state, QStringLiteral("eof"));
    }

    // The rows cross both ways of running the engine with both ways of opening the log, since each
    // pair must write the same file.
    void stderr_appended_to_log_data()
    {
        QTest::addColumn<bool>("pipe_kind");
        QTest::addColumn<bool>("named_file");
        QTest::newRow("run, named log") << false << true;
        QTest::newRow("pipe, named log") << true << true;
        QTest::newRow("run, log opened from a descriptor") << false << false;
        QTest::newRow("pipe, log opened from a descriptor") << true << false;
    }
    void stderr_appended_to_log()
    {
        QFETCH(bool, pipe_kind);
        QFETCH(bool, named_file);
        FakeEngine fake;
        fake.set_script(
            QStringLiteral("err first problem\nout {\"message_type\":\"status\"}\nerr second\n"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("general.txt"));
        // Text that is already there, to show that the log is added to and not emptied.
        test::write_text(path, QStringLiteral("earlier line\n"));

        QFile log;
        int fd = -1;
        if (named_file) {
            log.setFileName(path);
            QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
        } else {
            // With O_APPEND each write goes to the current end of the file, whichever process
            // makes it, so the test's line and the engine's lines cannot overwrite each other. A
            // QFile opened this way has no file name, so the log cannot be found again by name.
            fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND);
            QVERIFY(fd >= 0);
            // The QFile now owns the descriptor: log.close() closes it, and a separate ::close
            // would be one too many.
            QVERIFY(log.open(fd, QIODevice::WriteOnly | QIODevice::Append,
                             QFileDevice::AutoCloseHandle));
        }
        log.write("unflushed line\n"); // the program's own buffered write comes first

        RunOptions o;
        o.stdout_pipe = true;
        o.stderr_file = &log;
        QList<QByteArray> lines;
        if (pipe_kind) {
            auto process = start_command(engine({"backup"}), SMALL_ENV, o);
            // Read to the end of the output first, then wait for the exit code.
            while (auto line = process->read_line())
                lines << *line;
            QCOMPARE(process->wait(), 0);
        } else {
            const FinishedRun run = run_command(engine({"backup"}), SMALL_ENV, o);
            // Splitting after the final "\n" leaves an empty last element. It is removed so that
            // both ways give the same list.
            lines = run.stdout_data.split('\n');
            lines.removeAll(QByteArray());
        }
        log.close();
        QCOMPARE(lines, (QList<QByteArray> {"{\"message_type\":\"status\"}"}));
        // The order is the point: if the buffered line were written only at close(), it would
        // stand after "second".
        QCOMPARE(test::read_text(path),
                 QStringLiteral("earlier line\nunflushed line\nfirst problem\nsecond\n"));
    }

    void pipe_read_while_running()
    {
        FakeEngine fake;
        QTemporaryDir dir;
        // The engine stops at "await" until this file exists, so the test decides how long it
        // stays alive instead of relying on timing.
        const QString gate = dir.filePath(QStringLiteral("gate"));
        // "part" writes without a line end, and the pause makes the two halves of the JSON arrive
        // separately. The reader has to hold the first half, join it with "1}" and drop the "\r".
        fake.set_script(
            QStringLiteral("out first\nawait %1\npart {\"half\":\nsleep 50\nout 1}\r\nout third\n"
                           "part last without end\nexit 4\n")
                .arg(gate));
        auto process = start_command(engine({"restore"}), SMALL_ENV, options(false, true));
        QCOMPARE(process->read_line(), std::optional<QByteArray>("first"));
        // The engine now waits for the gate: it is still running.
        QCOMPARE(process->poll(), std::nullopt);
        QVERIFY(process->pid() > 0);
        // Creating the file lets the engine go on; an empty one will do.
        test::write_text(gate, QString());
        QCOMPARE(process->read_line(), std::optional<QByteArray>("{\"half\":1}"));
        QCOMPARE(process->read_line(), std::optional<QByteArray>("third"));
        // This line is ended by the end of the output and not by "\n", and it must not get lost.
        QCOMPARE(process->read_line(), std::optional<QByteArray>("last without end"));
        // Nothing here means the end of the output. The exit code is a separate matter and comes
        // from wait().
        QCOMPARE(process->read_line(), std::nullopt);
        QCOMPARE(process->wait(), 4);
        // The code must be kept after wait(), because the system gives out the status of an ended
        // child just once.
        QCOMPARE(process->poll(), std::optional<int>(4));
    }

    void over_long_line_is_cut_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("line_end"); // the long line ends before the output does
        QTest::newRow("20 MB line, then more lines") << qint64(20 * 1024 * 1024) << true;
        QTest::newRow("20 MB last line without a line end") << qint64(20 * 1024 * 1024) << false;
        // These two rows fix the border: the limit itself is whole and gives no warning, one byte
        // more is cut and gives one.
        QTest::newRow("one byte over the limit") << qint64(MAX_ENGINE_LINE_BYTES + 1) << true;
        QTest::newRow("exactly the limit: whole") << qint64(MAX_ENGINE_LINE_BYTES) << true;
    }
    void over_long_line_is_cut()
    {
        QFETCH(qint64, length);
        QFETCH(bool, line_end);
        // Gives the test a log of its own, so that the warnings counted at the end are from this
        // run.
        test::TempHome home(true);
        FakeEngine fake;
        // "repeat" writes no line end. The bare "out" that follows supplies it and so ends the
        // long line before "after"; without this part the output stops in the middle of the line.
        fake.set_script(QStringLiteral("out first\nrepeat %1 x\n%2")
                            .arg(length)
                            .arg(line_end ? QStringLiteral("out\nout after\n") : QString()));
        Logger &logger = get_logger();
        const LogLevel old_level = logger.level();
        logger.set_level(LogLevel::Warning);
        // A failed QCOMPARE returns from the test at once, so the old level is put back by a guard
        // and not by a last statement.
        const auto restore_level = qScopeGuard([&] { logger.set_level(old_level); });
        const QString log_path = logger.file_path();
        auto process = start_command(engine({"backup"}), SMALL_ENV, options(false, true));
        QCOMPARE(process->read_line(), std::optional<QByteArray>("first"));
        const std::optional<QByteArray> long_line = process->read_line();
        QVERIFY(long_line);
        // For the 20 MB rows this is the limit, for a line of exactly the limit its full length.
        QCOMPARE(long_line->size(), std::min<qint64>(length, MAX_ENGINE_LINE_BYTES));
        // The text is the plain start of the line: the cut adds no mark of its own and lets no
        // bytes of another line in.
        QVERIFY(long_line->count('x') == long_line->size());
        if (line_end)
            QCOMPARE(process->read_line(), std::optional<QByteArray>("after"));
        QCOMPARE(process->read_line(), std::nullopt);
        QCOMPARE(process->wait(), 0);
        // One warning for the one cut line, none for a line that fits.
        const qsizetype warnings = test::read_text(log_path).count(
            QStringLiteral("WARNING An engine output line longer than"));
        QCOMPARE(warnings, length > MAX_ENGINE_LINE_BYTES ? 1 : 0);
    }

    void engine_cannot_start_data()
    {
        QTest::addColumn<bool>("pipe_kind");
        QTest::addColumn<bool>("file_exists");
        QTest::newRow("run, missing") << false << false;
        QTest::newRow("pipe, missing") << true << false;
        QTest::newRow("run, not executable") << false << true;
        QTest::newRow("pipe, not executable") << true << true;
    }
    void engine_cannot_start()
    {
        QFETCH(bool, pipe_kind);
        QFETCH(bool, file_exists);
        QTemporaryDir dir;
        // Has to be the path RESTIC_PATH() forms under this asset root, since the error text is
        // searched for it.
        const QString program = dir.filePath(QStringLiteral("bin/corvane.exe"));
        if (file_exists)
            test::write_text(program, QStringLiteral("not a program"));
        set_asset_root(dir.path());
        // Caught by hand because the text of the error is checked too. The asset root is reset
        // before the check in both branches, as QFAIL and QVERIFY leave the test at once when they
        // fail.
        try {
            if (pipe_kind)
                start_command(engine({"backup"}), SMALL_ENV, options(false, true));
            else
                run_command(engine({"init"}), SMALL_ENV, options(true, false));
            set_asset_root(QString());
            QFAIL("no EngineStartError");
        } catch (const EngineStartError &error) {
            set_asset_root(QString());
            QVERIFY(QString::fromUtf8(error.what()).contains(program));
        }
        // An operation lets the same error through to its caller.
        test::TempHome home(true);
        // Set again, since the catch branch has reset it: the operation has to meet the same
        // program that cannot start.
        set_asset_root(dir.path());
        QVERIFY_THROWS_EXCEPTION(EngineStartError, init_repo(rest_computer(), QString()));
        set_asset_root(QString());
    }

    void stop_data()
    {
        // The script's first line, which fixes how the engine reacts to an interrupt.
        QTest::addColumn<QString>("sigint");
        QTest::addColumn<bool>("from_other_thread");
        QTest::addColumn<int>("expected_exit");
        QTest::newRow("honours the interrupt") << "sigint exit 130" << false << 130;
        // The negative number stands for the signal that ended the child: -9 is SIGKILL. 130 is an
        // ordinary exit code chosen by the script.
        QTest::newRow("ignores it: killed after the grace period")
            << "sigint ignore" << false << -9;
        QTest::newRow("honours it, stopped from another thread")
            << "sigint exit 130" << true << 130;
        QTest::newRow("ignores it, stopped from another thread") << "sigint ignore" << true << -9;
    }
    void stop()
    {
        QFETCH(QString, sigint);
        QFETCH(bool, from_other_thread);
        QFETCH(int, expected_exit);
        FakeEngine fake;
        // The pause is far longer than the grace period, so the engine cannot end by itself in
        // time. "never" would show up as a further line if it went on after the stop.
        fake.set_script(sigint + QStringLiteral("\nout ready\nsleep 60000\nout never\n"));
        auto process = start_command(engine({"backup"}), SMALL_ENV, options(false, true));
        // Once "ready" has arrived the reaction to the interrupt is in place, as it stands earlier
        // in the script. Stopping sooner could hit an engine that is not prepared.
        QCOMPARE(process->read_line(), std::optional<QByteArray>("ready"));
        if (from_other_thread) {
            // The reader keeps blocking in read_line while the other thread stops it.
            std::thread stopper([&process] { process->terminate(); });
            // The end of the child closes the pipe, and that is what frees the blocked reader with
            // an empty result.
            QCOMPARE(process->read_line(), std::nullopt);
            stopper.join();
        } else {
            process->terminate();
            process->terminate(); // a second request changes nothing
        }
        QCOMPARE(process->wait(), expected_exit);
        // Also 1 where terminate() was called twice, and where the engine had to be killed: the
        // interrupt comes first and is not repeated.
        QCOMPARE(fake.interrupts_received(), 1);
    }

    void dropping_a_running_process_stops_it()
    {
        FakeEngine fake;
        fake.set_script(QStringLiteral("sigint exit 1\nout ready\nsleep 60000\n"));
        auto process = start_command(engine({"backup"}), SMALL_ENV, options(false, true));
        QCOMPARE(process->read_line(), std::optional<QByteArray>("ready"));
        // Destroying the handle has to send the interrupt before it returns, because the count is
        // read right after it.
        process.reset();
        QCOMPARE(fake.interrupts_received(), 1);
    }

    void cache_size_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<double>("expected");
        // 512 + 1536 + 2097152 = 2099200 bytes; the units are powers of 1024.
        QTest::newRow("512 B + 1.5 KiB + 2 MiB") << "out a  512 B\nout b  1.5 KiB\nout c  2 MiB\n"
                                                 << 2099200.0;
        // TiB is not among the units that are counted, with or without a space before it.
        QTest::newRow("TiB only counts nothing") << "out a  3.000 TiB\nout b 1TiB\n" << 0.0;
        // Just the two sizes may count. Ages such as "40 days", the ID 280f684696 and the "2" of
        // the closing line are numbers too, but no unit of size follows them.
        QTest::newRow("the engine's own table")
            << "out Repo ID     Last Used   Old  Size\nout "
               "----------------------------------------\n"
               "out 280f684696  0 days ago        14.737 KiB\nout 11aa22bb33  40 days ago  yes   "
               "1.250 GiB\n"
               "out ----------------------------------------\nout 2 cache dirs in "
               "/home/u/.corvane/cache\n"
            << 14.737 * 1024 + 1.25 * 1073741824;
        // The line counts 10 bytes; the 20 MiB after it are ignored.
        QTest::newRow("first size of a line only, no space needed") << "out 10B 20 MiB\n" << 10.0;
        // The engine's note that there is no cache is no error and gives 0.
        QTest::newRow("no cache yet")
            << "out no cache dirs found, basedir is /home/u/.corvane/cache\n"
            << 0.0;
    }
    void cache_size()
    {
        QFETCH(QString, listing);
        QFETCH(double, expected);
        FakeEngine fake;
        fake.set_script(QStringLiteral("on cache\n") + listing);
        // QCOMPARE allows doubles a tiny relative difference, which suits the sum with 14.737 KiB.
        QCOMPARE(_get_current_cache_size(SMALL_ENV), expected);
        const auto calls = fake.invocations();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].args, QStringList {"cache"});
        QCOMPARE(calls[0].env, SMALL_ENV);
    }

    void cache_size_failure()
    {
        test::TempHome home(true);
        FakeEngine fake;
        // A readable size comes before the failure, so the test shows that the exit code decides
        // and the 5 GiB are not used.
        fake.set_script(QStringLiteral("out 5 GiB\nerr unable to open cache\nexit 1\n"));
        try {
            _get_current_cache_size(SMALL_ENV);
            QFAIL("no EngineError");
        } catch (const EngineError &error) {
            // The error output is added as it is, with its line end.
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("restic cache failed: unable to open cache\n"));
        }
        // The clean-up does not run after a failed query.
        QVERIFY_THROWS_EXCEPTION(EngineError, run_cache_cleanup(rest_computer(), QString(), 100));
        // One size query from each of the two calls above. A third run would be a clean-up.
        QCOMPARE(fake.invocations().size(), 2);
    }

    void cache_cleanup_data()
    {
        QTest::addColumn<QString>("cache_bytes");
        QTest::addColumn<std::optional<qint64>>("backup_size");
        QTest::addColumn<QString>("expected_age");
        // The allowed size is 15 percent of 10000000, that is 1500000 bytes. One byte less keeps
        // the configured age of 30 days; reaching the limit, as in the next row, is enough to ask
        // for age 0.
        QTest::newRow("just below the allowed size")
            << "1499999" << std::optional<qint64>(10000000) << "30";
        QTest::newRow("exactly the allowed size")
            << "1500000" << std::optional<qint64>(10000000) << "0";
        // Without a backup size there is no limit to compare with, so even a large cache keeps the
        // configured age.
        QTest::newRow("no backup size") << "900000000" << std::optional<qint64>() << "30";
        // 0 counts as unknown. Taken as a number it would give a limit of 0, and the cache would
        // be over it.
        QTest::newRow("backup size 0") << "900000000" << std::optional<qint64>(0) << "30";
    }
    void cache_cleanup()
    {
        QFETCH(QString, cache_bytes);
        QFETCH(std::optional<qint64>, backup_size);
        QFETCH(QString, expected_age);
        test::TempHome home(true);
        config().set(QStringLiteral("general"), QStringLiteral("cache_size_percent"),
                     QStringLiteral("15"));
        config().set(QStringLiteral("general"), QStringLiteral("cache_ttl_in_days"),
                     QStringLiteral("30"));
        FakeEngine fake;
        // The section for the clean-up call stands first and ends with its own exit. The second
        // one answers the plain "cache" call that asks for the size.
        fake.set_script(
            QStringLiteral("on cache --max-age\nexit 0\non cache\nout x  %1 B\n").arg(cache_bytes));

        const FinishedRun run
            = run_cache_cleanup(rest_computer(), QStringLiteral("pw"), backup_size);
        QCOMPARE(run.exit_code, 0);
        const auto calls = fake.invocations();
        // The size query has to come first, because its answer decides the age given to the second
        // call.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].args, QStringList {"cache"});
        QCOMPARE(calls[1].args, (QStringList {"cache", "--max-age", expected_age, "--cleanup"}));
        // The expected environment is built without the account password that the call was given,
        // so the comparison also shows that for this computer the password makes no difference.
        QCOMPARE(calls[1].env, _get_restic_env(rest_computer(), QString()));
    }

    void cache_cleanup_percent_not_a_number()
    {
        test::TempHome home(true);
        config().set(QStringLiteral("general"), QStringLiteral("cache_size_percent"),
                     QStringLiteral("15.5"));
        FakeEngine fake;
        fake.set_script(QStringLiteral("out x 1 B\n"));
        // The setting must be a whole number; "15.5" is refused and not cut to 15.
        QVERIFY_THROWS_EXCEPTION(ConfigError, run_cache_cleanup(rest_computer(), QString(), 100));
        // The size query has already run when the setting is found to be bad, but no clean-up
        // follows.
        QCOMPARE(fake.invocations().size(), 1);
    }

    void operations_data()
    {
        QTest::addColumn<QString>("operation");
        // The arguments expected with use_cache on. Where the next column is true, turning it off
        // adds one "--no-cache".
        QTest::addColumn<QStringList>("args_with_cache");
        QTest::addColumn<bool>("no_cache_switch"); // follows use_cache
        QTest::addColumn<bool>("threads");
        QTest::newRow("init") << "init" << QStringList {"init"} << false << false;
        QTest::newRow("snapshots")
            << "snapshots" << QStringList {"snapshots", "--json"} << true << false;
        QTest::newRow("tag") << "tag" << QStringList {"tag", "--add", "initial", "abc"} << false
                             << false;
        QTest::newRow("ls") << "ls" << QStringList {"ls", "abc", "--json"} << true << false;
        QTest::newRow("restore") << "restore"
                                 << QStringList {"restore", "--target",  "/t", "--verbose",
                                                 "--json",  "--include", "/p", "abc"}
                                 << true << false;
        // The switch is part of the fixed arguments here, so use_cache must not add it a second
        // time. Of these operations it is also the one that gets the thread count.
        QTest::newRow("prune, never with the cache")
            << "prune" << QStringList {"prune", "--no-cache"} << false << true;
        QTest::newRow("forget") << "forget" << QStringList {"forget",       "--keep-tag",
                                                            "initial",      "--keep-tag",
                                                            "paths_change", "--keep-last",
                                                            "10",           "--keep-within-hourly",
                                                            "7d",           "--keep-within-daily",
                                                            "50y"}
                                << false << false;
        QTest::newRow("unlock") << "unlock" << QStringList {"unlock", "--remove-all"} << false
                                << false;
        // Without "--remove-all" the engine removes just the locks it holds to be stale and leaves
        // those in use.
        QTest::newRow("unlock of stale locks only")
            << "unlock stale" << QStringList {"unlock"} << false << false;
    }
    void operations()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, args_with_cache);
        QFETCH(bool, no_cache_switch);
        QFETCH(bool, threads);
        // Each turn has a home and an engine of its own, so settings and recorded calls start
        // afresh and the count of 1 holds for both.
        for (const bool cache : {true, false}) {
            test::TempHome home(true);
            // The spellings vary, and the backup test below uses "no": the setting is not tied to
            // one exact word.
            config().set(QStringLiteral("general"), QStringLiteral("use_cache"),
                         cache ? QStringLiteral("True") : QStringLiteral("false"));
            config().set(QStringLiteral("general"), QStringLiteral("num_backup_threads"),
                         QStringLiteral("4"));
            FakeEngine fake;
            fake.set_script(QStringLiteral("out done\n"));
            run_operation(operation);

            QStringList expected = args_with_cache;
            // For restore the switch belongs after "--json" and before "--include", which is index
            // 5. Elsewhere it goes to the end.
            if (no_cache_switch && !cache)
                expected.insert(operation == QLatin1String("restore") ? 5 : expected.size(),
                                QStringLiteral("--no-cache"));
            const auto calls = fake.invocations();
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls[0].args, expected);
            Environment env = _get_restic_env(rest_computer(), QString());
            // The setting is 4 for each operation, but the whole environment is compared, so
            // GOMAXPROCS must be missing where the row does not ask for it.
            if (threads)
                env.insert(QStringLiteral("GOMAXPROCS"), QStringLiteral("4"));
            QCOMPARE(calls[0].env, env);
        }
    }

    void backup_reads_settings_at_call_time()
    {
        test::TempHome home(true);
        FakeEngine fake;
        fake.set_script(QStringLiteral("out {\"message_type\":\"summary\"}\n"));
        const QString log_path = home.program_home() + QStringLiteral("/logs/backup-stderr.txt");
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
        // Both turns share one home and one process. A setting remembered from the first call
        // would send the limit 0 again in the second.
        for (const char *limit : {"0", "250"}) {
            // Forgets the call of the previous turn, so that one recorded call is right each time.
            fake.clear_records();
            config().set(QStringLiteral("general"), QStringLiteral("max_upload_kibs"),
                         QLatin1String(limit));
            config().set(QStringLiteral("general"), QStringLiteral("use_cache"),
                         QStringLiteral("no"));
            // An empty thread count means that none is set, so GOMAXPROCS is left out altogether
            // and not passed on empty.
            config().set(QStringLiteral("general"), QStringLiteral("num_backup_threads"),
                         QStringLiteral(""));
            auto process = run_backup(rest_computer(), QString(), &log);
            QCOMPARE(process->read_line(),
                     std::optional<QByteArray>("{\"message_type\":\"summary\"}"));
            QCOMPARE(process->wait(), 0);
            const auto calls = fake.invocations();
            QCOMPARE(calls.size(), 1);
            // The upload limit is passed on even when it is 0.
            QCOMPARE(calls[0].args,
                     (QStringList {"backup", "--json", "--files-from", INCLUSIONS_FILE_PATH(),
                                   "--iexclude-file", EXCLUSIONS_FILE_PATH(), "--limit-upload",
                                   limit, "--no-cache"}));
            QVERIFY(!calls[0].env.contains(QStringLiteral("GOMAXPROCS")));
        }
    }

    void backup_gets_the_thread_count_data()
    {
        QTest::addColumn<QString>("threads");
        QTest::newRow("four") << "4";
        // "0" is a value and goes to the engine, unlike the empty text in the test above.
        QTest::newRow("zero is still passed") << "0";
    }
    void backup_gets_the_thread_count()
    {
        QFETCH(QString, threads);
        test::TempHome home(true);
        config().set(QStringLiteral("general"), QStringLiteral("num_backup_threads"), threads);
        FakeEngine fake;
        fake.set_script(QStringLiteral("out done\n"));
        QFile log(home.program_home() + QStringLiteral("/logs/backup-stderr.txt"));
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
        // The handle is a temporary that lives until this statement ends. wait() must therefore be
        // part of it, because dropping a running process stops it.
        QCOMPARE(run_backup(rest_computer(), QString(), &log)->wait(), 0);
        const auto calls = fake.invocations();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].env, _get_restic_env(rest_computer(), QString(), threads));
    }

    void debug_lines_never_carry_the_environment()
    {
        test::TempHome home(true);
        FakeEngine fake;
        fake.set_script(QStringLiteral("on cache --max-age\nexit 0\non cache\nout x 1 B\n"));
        Logger &logger = get_logger();
        const LogLevel old_level = logger.level();
        // The command lines are written at this level, so the search below has something to look
        // through.
        logger.set_level(LogLevel::Debug);
        QFile log(home.program_home() + QStringLiteral("/logs/engine.txt"));
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
        // Waited for before the next operation starts, so that the handle is not dropped while the
        // engine still runs.
        run_backup(rest_computer(), QString(), &log)->wait();
        run_restore(rest_computer(), QString(), "abc", "/t", {"/p"}, &log)->wait();
        run_forget_snapshots_policy(rest_computer(), QString());
        run_cache_cleanup(rest_computer(), QString(), std::nullopt);
        logger.set_level(old_level);

        const QString text = test::read_text(get_logger().file_path());
        // The checks for text that must be there come first. They prove that the commands did
        // reach the log; without them the two checks at the end would also pass on an empty file.
        QVERIFY(text.contains(QStringLiteral("Backup command: ") + RESTIC_PATH()
                              + QStringLiteral(" backup --json")));
        QVERIFY(text.contains(QStringLiteral("restore command: ") + RESTIC_PATH()
                              + QStringLiteral(" restore")));
        QVERIFY(text.contains(RESTIC_PATH() + QStringLiteral(" forget --keep-tag initial")));
        QVERIFY(text.contains(QStringLiteral("Backup size: None")));
        // This test does not set the value: 30 is what a new home yields.
        QVERIFY(text.contains(QStringLiteral("cache ttl in days from config: 30")));
        QVERIFY(!text.contains(QStringLiteral("repo-pw")));
        // The variables that hold the repository's access data begin with this, so not even their
        // names may appear.
        QVERIFY(!text.contains(QStringLiteral("RESTIC_")));
    }

private:
    // Called from operations(). A failed check in here leaves just this function; the failure is
    // recorded, but the caller goes on with its own comparisons.
    static void run_operation(const QString &operation)
    {
        const QJsonObject computer = rest_computer();
        // Differs from the repository password on purpose of the comparison: operations() builds
        // the expected environment without it, so the test fails if it reaches the engine.
        const QString pw = QStringLiteral("account-pw");
        if (operation == QLatin1String("init"))
            init_repo(computer, pw);
        else if (operation == QLatin1String("snapshots"))
            list_snapshots(computer, pw);
        else if (operation == QLatin1String("tag"))
            add_tag(computer, pw, QStringLiteral("initial"), QStringLiteral("abc"));
        else if (operation == QLatin1String("ls"))
            list_files_in_snapshot(computer, pw, QStringLiteral("abc"));
        else if (operation == QLatin1String("restore")) {
            QTemporaryDir dir;
            // Declared before the process and so destroyed after it: the file stays open as long
            // as the engine may write errors to it.
            QFile log(dir.filePath(QStringLiteral("log")));
            QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
            auto process = run_restore(computer, pw, QStringLiteral("abc"), QStringLiteral("/t"),
                                       {QStringLiteral("/p")}, &log);
            // Reading the line and waiting for the end here makes sure the call is recorded before
            // operations() looks at it.
            QCOMPARE(process->read_line(), std::optional<QByteArray>("done"));
            QCOMPARE(process->wait(), 0);
        } else if (operation == QLatin1String("prune"))
            run_prune(computer, pw);
        else if (operation == QLatin1String("forget"))
            run_forget_snapshots_policy(computer, pw);
        else if (operation == QLatin1String("unlock"))
            unlock_repo(computer, pw);
        else if (operation == QLatin1String("unlock stale"))
            QCOMPARE(unlock_stale_locks(computer, pw).stdout_data, QByteArray("done\n"));
        else
            QFAIL("unknown operation");
    }
};

QTEST_GUILESS_MAIN(TestApiresticRunner)
#include "test_apirestic_runner.moc"
