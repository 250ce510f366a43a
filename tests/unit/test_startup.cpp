/*
 * Checks the decisions taken when the program starts: which arguments are accepted, whether
 * another instance counts as running, whether the home folder can be written and how the program
 * is started again. Qt Test pairs the slots by name: a slot ending in _data fills a table, and the
 * slot without that ending runs once for each of its rows. Tests that touch files create a
 * TempHome before they ask for a path. Tests that depend on the time replace the shared clock
 * first, and cleanup() takes that replacement away again. The relaunch tests go from the computed
 * plan, through a platform that starts nothing, to a real start on Linux.
 */
#include "core/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/util.h"
#include "tests/support/argrecorder.h"
#include "tests/support/smalldisk.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Lets a Platform travel through QVariant, which addColumn<Platform>() and QFETCH in the relaunch
// plan test depend on. The macro specializes a Qt template, so it has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(corvane::Platform)

using namespace corvane;

namespace {

// 2024-12-20 16:32:25.123 UTC
constexpr qint64 BASE_MS = 1734712345123;

// Freezes the clock at ms milliseconds after the epoch: each reading gives the same moment until
// the clock is set again.
void set_clock_ms(qint64 ms)
{
    // The lambda holds ms by value, because it is called long after this function has returned.
    set_clock([ms] { return QDateTime::fromMSecsSinceEpoch(ms); });
}

} // namespace

// The slots run in the order of their declaration. They share no members; what one could leave to
// the next is global, such as the clock and the environment.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this slot by its name after each test function and each data row, also when a
    // check failed and the test returned early.
    void cleanup();

    void options_data();
    void options();
    void heartbeat_text_data();
    void heartbeat_text();
    void is_alive_data();
    void is_alive();
    void unreadable_heartbeat_is_not_alive();
    void client_initialized_data();
    void client_initialized();
    void home_write_problem_data();
    void home_write_problem();
    void application_properties();
    void relaunch_plan_data();
    void relaunch_plan();
    void relaunch_here_starts_nothing();
    void relaunch_on_linux_starts_the_program();
};

void TestStartup::cleanup()
{
    // The empty function removes the frozen clock, so the time of one row cannot leak into the
    // next.
    set_clock({});
}

// The refused column holds the arguments expected in the error text. In rows that are not accepted
// the two option columns carry no check, since options() compares them just for accepted rows.
void TestStartup::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("open_minimized");
    QTest::addColumn<bool>("reload_scripts");
    QTest::addColumn<QString>("refused");

    // Without arguments the window opens normally and scripts are reloaded: one option turns a
    // thing on, the other turns a thing off.
    QTest::newRow("none") << QStringList {} << true << false << true << "";
    QTest::newRow("minimized") << QStringList {"--open-minimized"} << true << true << true << "";
    QTest::newRow("no reload") << QStringList {"--no-reload-scripts"} << true << false << false
                               << "";
    QTest::newRow("both, as the agents pass them")
        << QStringList {"--open-minimized", "--no-reload-scripts"} << true << true << false << "";
    QTest::newRow("both reversed")
        << QStringList {"--no-reload-scripts", "--open-minimized"} << true << true << false << "";
    // Giving an option twice is no error and has the same effect as giving it once.
    QTest::newRow("repeated") << QStringList {"--open-minimized", "--open-minimized"} << true
                              << true << true << "";
    QTest::newRow("help") << QStringList {"--help"} << false << false << true << "--help";
    QTest::newRow("short help") << QStringList {"-h"} << false << false << true << "-h";
    QTest::newRow("version") << QStringList {"-v"} << false << false << true << "-v";
    QTest::newRow("positional") << QStringList {"minimized"} << false << false << true
                                << "minimized";
    // A unique beginning of an option is refused, not completed to --open-minimized.
    QTest::newRow("abbreviation") << QStringList {"--open"} << false << false << true << "--open";
    // The whole argument with its "=1" is reported, not just the name before the equals sign.
    QTest::newRow("with a value") << QStringList {"--open-minimized=1"} << false << false << true
                                  << "--open-minimized=1";
    QTest::newRow("upper case") << QStringList {"--OPEN-MINIMIZED"} << false << false << true
                                << "--OPEN-MINIMIZED";
    // The usual end-of-options mark has no special meaning here and is refused like an unknown
    // word.
    QTest::newRow("end of options") << QStringList {"--"} << false << false << true << "--";
    // One unknown argument refuses the whole line. The message lists the unknown ones in their
    // order, joined by a space, and leaves the good --open-minimized out.
    QTest::newRow("good and bad") << QStringList {"--open-minimized", "--foo", "bar"} << false
                                  << true << true << "--foo bar";
}

void TestStartup::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    QFETCH(bool, open_minimized);
    QFETCH(bool, reload_scripts);
    QFETCH(QString, refused);
    const ParsedOptions parsed = parse_options(arguments);
    QCOMPARE(parsed.ok, accepted);
    if (accepted) {
        QCOMPARE(parsed.options.open_minimized, open_minimized);
        QCOMPARE(parsed.options.reload_scripts, reload_scripts);
        QVERIFY(parsed.message.isEmpty());
    } else {
        // The text is compared whole, so for the "good and bad" row it must end in "unrecognized
        // arguments: --foo bar" and one line end.
        QCOMPARE(parsed.message,
                 usage_text() + QStringLiteral("\ncorvane: error: unrecognized arguments: ")
                     + refused + QLatin1Char('\n'));
    }
    // 2 is the customary exit code for a wrong command line; whoever starts the program may depend
    // on the number.
    QCOMPARE(USAGE_EXIT_CODE, 2);
}

// The heartbeat is the time in seconds with exactly three decimals, cut from the milliseconds:
// 1734712345123 gives 1734712345.123.
void TestStartup::heartbeat_text_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("milliseconds") << BASE_MS << QByteArray("1734712345.123");
    // The 7 ms must be padded to .007; written as .7 they would be read back as 700 ms.
    QTest::newRow("leading zeros") << qint64(1734712345007) << QByteArray("1734712345.007");
    QTest::newRow("whole second") << qint64(1734712345000) << QByteArray("1734712345.000");
}

void TestStartup::heartbeat_text()
{
    QFETCH(qint64, ms);
    QFETCH(QByteArray, text);
    test::TempHome home;
    // The old content is longer than the 14 characters of a heartbeat, so a write that did not
    // replace it whole would leave a tail behind.
    test::write_text(HEARTBEAT_PATH(), QStringLiteral("a much longer text than any heartbeat\n"));
    set_clock_ms(ms);
    heartbeat();
    // Comparing the bytes also shows that no line end is added.
    QCOMPARE(test::read_bytes(HEARTBEAT_PATH()), text);
}

// An instance counts as running while the stored time is less than 2000 ms away from now, in
// either direction. The rewritten column marks content that is not a usable number and gets
// replaced by the current time.
void TestStartup::is_alive_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<qint64>("now_ms");
    QTest::addColumn<bool>("alive");
    QTest::addColumn<bool>("rewritten");

    const QByteArray beat("1734712345.123");
    QTest::newRow("no file") << QByteArray() << BASE_MS << false << false;
    QTest::newRow("just written") << beat << BASE_MS << true << false;
    QTest::newRow("1.9 s old") << beat << BASE_MS + 1900 << true << false;
    QTest::newRow("1.999 s old") << beat << BASE_MS + 1999 << true << false;
    // The limit itself is outside: 1999 ms still counts as alive, 2000 ms does not.
    QTest::newRow("exactly 2 s old") << beat << BASE_MS + 2000 << false << false;
    QTest::newRow("an hour old") << beat << BASE_MS + 3600000 << false << false;
    // A clock set back, or an instance killed while the clock ran ahead: the
    // stored time says nothing of a running instance.
    QTest::newRow("5 s in the future") << beat << BASE_MS - 5000 << false << false;
    QTest::newRow("an hour in the future") << beat << BASE_MS - 3600000 << false << false;
    // Small steps back of the clock are tolerated, so a stamp 1900 ms ahead still belongs to a
    // running instance.
    QTest::newRow("1.9 s in the future") << beat << BASE_MS - 1900 << true << false;
    QTest::newRow("exactly 2 s in the future") << beat << BASE_MS - 2000 << false << false;
    // Digits beyond the milliseconds are accepted, and the file keeps them because nothing is
    // rewritten.
    QTest::newRow("finer digits, 1.9 s old")
        << QByteArray("1734712345.1234567") << BASE_MS + 1900 << true << false;
    QTest::newRow("line end after the number")
        << QByteArray("1734712345.123\n") << BASE_MS + 1000 << true << false;
    // The missing fraction makes the stamp 123 ms earlier than BASE_MS, so its age is 2123 ms and
    // over the limit.
    QTest::newRow("whole seconds") << QByteArray("1734712345") << BASE_MS + 2000 << false << false;
    // Unusable content is taken for a running instance once, and the file is repaired with the
    // current time. From then on the normal age rule applies.
    QTest::newRow("not a number") << QByteArray("garbage") << BASE_MS << true << true;
    // QByteArray("") is empty but not null, so the test creates an empty file; the null array of
    // the first row creates none.
    QTest::newRow("empty") << QByteArray("") << BASE_MS << true << true;
    QTest::newRow("infinity") << QByteArray("inf") << BASE_MS << true << true;
    QTest::newRow("not a number value") << QByteArray("nan") << BASE_MS << true << true;
}

void TestStartup::is_alive()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, now_ms);
    QFETCH(bool, alive);
    QFETCH(bool, rewritten);
    test::TempHome home;
    if (!content.isNull()) {
        // The file object lives in this block so that its destructor closes and flushes it before
        // the heartbeat is read.
        QFile file(HEARTBEAT_PATH());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    set_clock_ms(now_ms);
    // The corvane:: prefix is needed: inside this class the plain name means the test slot, which
    // returns nothing.
    QCOMPARE(corvane::is_alive(), alive);
    if (content.isNull()) {
        // Asking must not create the heartbeat, or the question itself would make the next start
        // believe in a running instance.
        QVERIFY(!QFile::exists(HEARTBEAT_PATH()));
    } else if (rewritten) {
        // Rows with rewritten set use BASE_MS as the current time, which is why the expected stamp
        // can be a constant here.
        QCOMPARE(test::read_bytes(HEARTBEAT_PATH()), QByteArray("1734712345.123"));
        // A start more than two seconds later goes ahead.
        set_clock_ms(now_ms + 2000);
        QVERIFY(!corvane::is_alive());
    } else {
        QCOMPARE(test::read_bytes(HEARTBEAT_PATH()), content);
    }
}

void TestStartup::unreadable_heartbeat_is_not_alive()
{
    test::TempHome home;
    // A folder in the heartbeat's place exists but cannot be read as a file.
    QVERIFY(QDir().mkpath(HEARTBEAT_PATH()));
    set_clock_ms(BASE_MS);
    // Differs from the garbage rows: content that cannot be read at all does not hold up the
    // start, while readable nonsense does so once.
    QVERIFY(!corvane::is_alive());
}

// The answer is yes just for a clear true value. A missing section, a missing key and a value that
// is no boolean all give false instead of an error.
void TestStartup::client_initialized_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("initialized");
    QTest::newRow("yes") << "[meta]\ninitialized = yes\n" << true;
    QTest::newRow("Yes") << "[meta]\ninitialized = Yes\n" << true;
    QTest::newRow("true") << "[meta]\ninitialized = true\n" << true;
    QTest::newRow("1") << "[meta]\ninitialized = 1\n" << true;
    QTest::newRow("no") << "[meta]\ninitialized = no\n" << false;
    QTest::newRow("off") << "[meta]\ninitialized = off\n" << false;
    QTest::newRow("not a boolean") << "[meta]\ninitialized = done\n" << false;
    QTest::newRow("empty") << "[meta]\ninitialized = \n" << false;
    QTest::newRow("unreadable value") << "[meta]\ninitialized = 100%\n" << false;
    QTest::newRow("missing key") << "[meta]\nusername = ann\n" << false;
    QTest::newRow("missing section") << "[general]\nlanguage = en\n" << false;
}

void TestStartup::client_initialized()
{
    QFETCH(QString, file);
    QFETCH(bool, initialized);
    test::TempHome home;
    test::write_text(CONFIG_PATH(), file);
    // The file has to be written before this call, since the answer comes from the loaded
    // configuration.
    load_config();
    QCOMPARE(corvane::client_initialized(), initialized);
}

// The home column is a keyword that tells the test what to prepare, not a path. The problem column
// is a part of the expected reason.
void TestStartup::home_write_problem_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("problem"); // empty: none
    QTest::newRow("writable") << "writable"
                              << "";
    QTest::newRow("on a read-only file system") << "read-only"
                                                << "Read-only file system";
    QTest::newRow("a file where the folder should be") << "file"
                                                       << "it is not a folder and cannot be made";
}

void TestStartup::home_write_problem()
{
    QFETCH(QString, home);
    QFETCH(QString, problem);
    test::TempHome temp;
    // Starts from another version than the program's own, so that a successful rewrite can be told
    // from a file left alone.
    test::write_text(VERSION_FILE_PATH(), QStringLiteral("0.9"));
    // Declared after temp and therefore destroyed before it, so the mount object is gone when the
    // temporary home is taken down.
    std::unique_ptr<test::ReadOnlyMount> read_only;
    if (home == QLatin1String("read-only")) {
        read_only = std::make_unique<test::ReadOnlyMount>(HOME_PATH());
        if (!read_only->mounted())
            QSKIP(qPrintable(QStringLiteral("no read-only mount (needs root): ")
                             + read_only->error()));
    } else if (home == QLatin1String("file")) {
        // The folder has to go first, because a file cannot be created under a name that a folder
        // holds.
        QVERIFY(QDir(HOME_PATH()).removeRecursively());
        test::write_text(HOME_PATH(), QStringLiteral("not a folder"));
    }

    const QString found = corvane::home_write_problem();
    if (problem.isEmpty()) {
        QCOMPARE(found, QString());
        // The test is the start's own rewrite of the version file.
        QCOMPARE(test::read_text(VERSION_FILE_PATH()), QStringLiteral("1.5.4"));
        // The rest of the function concerns rows with a problem.
        return;
    }
    // Looks for a part of the reason, which may carry more words, and prints the full text when
    // the check fails.
    QVERIFY2(found.contains(problem), qPrintable(found));
    QCOMPARE(unwritable_home_line(found),
             QStringLiteral("Corvane cannot write to its folder ") + HOME_PATH()
                 + QStringLiteral(" (") + found + QStringLiteral("); backups cannot run.\n"));
    // The failed attempt must leave nothing beside the version file; QDir::Hidden makes hidden
    // leftovers show up too. The "file" row is left out because it has no folder to list.
    if (read_only)
        QCOMPARE(QDir(HOME_PATH()).entryList(QDir::Files | QDir::Hidden),
                 QStringList {QStringLiteral("version.txt")});
}

void TestStartup::application_properties()
{
    // A value inherited from the environment of the test run would otherwise let the check pass
    // without the call.
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    init_application_properties();
    QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), QByteArray("1"));
}

// The first four columns go into the plan, the last three are expected from it. An empty program
// means that there is nothing to start.
void TestStartup::relaunch_plan_data()
{
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("bundle_exists");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("program_arguments");
    QTest::addColumn<QStringList>("debug_lines");

    const QString win_exe = QStringLiteral("C:/Program Files/Corvane/corvane.exe");
    // The path with its space stays one string and the options stay a list, so nothing has to be
    // quoted. The log lines show the options in list notation and end with the platform and the
    // program.
    QTest::newRow("Windows keeps the options")
        << Platform::Windows << win_exe << QStringList {"--open-minimized", "--no-reload-scripts"}
        << false << win_exe << QStringList {"--open-minimized", "--no-reload-scripts"}
        << QStringList {"Executable:",
                        win_exe,
                        "Args:",
                        "['--open-minimized', '--no-reload-scripts']",
                        "Restarting application...",
                        "Windows",
                        win_exe};
    // No command interpreter is involved: its metacharacters stay plain text.
    QTest::newRow("Windows, metacharacters")
        << Platform::Windows << win_exe << QStringList {"--open-minimized", "& calc.exe"} << false
        << win_exe << QStringList {"--open-minimized", "& calc.exe"}
        << QStringList {"Executable:",
                        win_exe,
                        "Args:",
                        "['--open-minimized', '& calc.exe']",
                        "Restarting application...",
                        "Windows",
                        win_exe};
    const QString mac_exe = QStringLiteral("/Applications/Corvane.app/Contents/MacOS/corvane");
    // The bundle is the executable's path without Contents/MacOS/corvane. It is started through
    // open, where -n asks for a new instance even while one is running. The options appear in the
    // log lines but not among the arguments of open.
    QTest::newRow("macOS bundle") << Platform::Mac << mac_exe << QStringList {"--open-minimized"}
                                  << true << "open"
                                  << QStringList {"-n", "/Applications/Corvane.app"}
                                  << QStringList {"Executable:",
                                                  mac_exe,
                                                  "Args:",
                                                  "['--open-minimized']",
                                                  "Restarting application...",
                                                  "Darwin",
                                                  "Appath:",
                                                  "/Applications/Corvane.app"};
    // Without a bundle there is no program, yet the log lines still name the path that was looked
    // for. An empty argument list is shown as [].
    QTest::newRow("macOS without bundle")
        << Platform::Mac << mac_exe << QStringList {} << false << "" << QStringList {}
        << QStringList {"Executable:",
                        mac_exe,
                        "Args:",
                        "[]",
                        "Restarting application...",
                        "Darwin",
                        "Appath:",
                        "/Applications/Corvane.app"};
    // As on Windows: the program's own (resolved) executable, the same options.
    QTest::newRow("Linux") << Platform::Linux << "/usr/lib/corvane/corvane"
                           << QStringList {"--open-minimized", "--no-reload-scripts"} << false
                           << "/usr/lib/corvane/corvane"
                           << QStringList {"--open-minimized", "--no-reload-scripts"}
                           << QStringList {"Executable:",
                                           "/usr/lib/corvane/corvane",
                                           "Args:",
                                           "['--open-minimized', '--no-reload-scripts']",
                                           "Restarting application...",
                                           "Linux",
                                           "/usr/lib/corvane/corvane"};
    // An existing bundle does not lead to a program on this platform.
    QTest::newRow("other platform")
        << Platform::Other << "/usr/bin/corvane" << QStringList {"--open-minimized"} << true << ""
        << QStringList {}
        << QStringList {
               "Executable:",          "/usr/bin/corvane",          "Args:",
               "['--open-minimized']", "Restarting application...", platform_name(Platform::Other)};
}

void TestStartup::relaunch_plan()
{
    QFETCH(Platform, platform);
    QFETCH(QString, executable);
    QFETCH(QStringList, arguments);
    QFETCH(bool, bundle_exists);
    QFETCH(QString, program);
    QFETCH(QStringList, program_arguments);
    QFETCH(QStringList, debug_lines);
    // Platform and bundle state are passed in and nothing is started, so the plans of all
    // platforms can be checked on whatever system runs the test.
    const RelaunchPlan plan
        = corvane::relaunch_plan(platform, executable, arguments, bundle_exists);
    QCOMPARE(plan.program, program);
    QCOMPARE(plan.arguments, program_arguments);
    QCOMPARE(plan.debug_lines, debug_lines);
}

void TestStartup::relaunch_here_starts_nothing()
{
    test::TempHome home(true);
    config().set(QStringLiteral("maintenance"), QStringLiteral("debug_level"),
                 QStringLiteral("debug"));
    // Takes over the level set just above. Without it the debug lines read back below could be
    // missing from the log.
    init_log_level();
    set_clock_ms(BASE_MS);
    RelaunchContext elsewhere;
    elsewhere.platform = Platform::Other;
    // The plan for this platform has no program, so relaunch() reports false.
    QVERIFY(!relaunch({QStringLiteral("--open-minimized")}, APPLICATION_RESTART_CODE, elsewhere));
    QStringList messages;
    // Keeps what follows the first " DEBUG " of a line, which drops the time stamp and whatever
    // else stands before the message.
    for (const QString &line : test::read_text(get_logger().file_path()).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String(" DEBUG ")))
            messages << line.section(QLatin1String(" DEBUG "), 1);
    QVERIFY2(messages.contains(QStringLiteral("Restarting application...")),
             qPrintable(messages.join('\n')));
    // The exit code is the last thing logged, even when no program was started.
    QCOMPARE(messages.mid(messages.size() - 2), (QStringList {"exit code:", "12341234"}));
}

// A real start on Linux: the program itself, with the arguments as they were
// (no shell reads its path or them), once the instance lock is let go.
void TestStartup::relaunch_on_linux_starts_the_program()
{
    test::TempHome home(true);
    QTemporaryDir folder;
    // Space, dollar sign, semicolon and backquotes are legal in a Linux file name, but a shell
    // would split or expand them and miss the program.
    const QString program = folder.filePath(QStringLiteral("Corvane $HOME; `id`/corvane"));
    const QString record = folder.filePath(QStringLiteral("arguments.txt"));
    QVERIFY(test::write_argument_recorder(program));
    // The started program inherits the environment and learns from this variable where to write
    // its arguments.
    qputenv("RECORD", QFile::encodeName(record));
    // Runs at the end of the function, also after a failed check. The guard must have a name,
    // since an unnamed one would fire at once.
    const auto restore = qScopeGuard([] { qunsetenv("RECORD"); });

    // The instance lets go of its lock before the new one starts, and waits
    // for nothing else.
    QStringList order;
    RelaunchContext context;
    context.platform = Platform::Linux;
    context.executable_path = program;
    context.release_instance = [&order] { order << QStringLiteral("released"); };
    // Notes the call and then really starts the program, so the order and the result can both be
    // checked.
    context.start = [&order](const QString &started, const QStringList &with, qint64 *pid) {
        order << QStringLiteral("started");
        return start_detached(started, with, pid);
    };
    const QStringList arguments {QStringLiteral("--open-minimized"),
                                 QStringLiteral("--no-reload-scripts")};
    QVERIFY(relaunch(arguments, APPLICATION_RESTART_CODE, context));
    QCOMPARE(order, (QStringList {QStringLiteral("released"), QStringLiteral("started")}));
    // The program runs detached, so its record appears at some later moment; the check polls for
    // up to 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 30000);
    QCOMPARE(test::read_text(record), test::recorded_call(program, arguments));
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file below is included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
