/*
 * Exercises the core helpers against real files and folders: preparing the home folder, replacing
 * files atomically, file modes, clean-up of temporary files, text formatting and derived
 * addresses. File tests start from a test::TempHome, through which path functions such as
 * CONFIG_PATH() lead into a prepared throwaway home. A slot with a _data partner runs once per row
 * of that table and fetches its columns by name. Some tests swap process-wide state (the clock,
 * the file replacer, the asset root, the logger's level) and put it back right after use, because
 * all tests share one process.
 */
#include "core/addresses.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/disks.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/status.h"
#include "core/text.h"
#include "core/util.h"
#include "tests/support/smalldisk.h"
#include "tests/support/temphome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;

// Qt Test finds the private slots through the meta-object and runs them in the order declared
// here. A slot ending in _data is not a test itself but fills the table for the slot of the same
// name without the ending, so the two names must be changed together.
class TestUtil : public QObject
{
    Q_OBJECT
private slots:
    void home_is_prepared();
    void launch_agents_folder_only_on_macos_data();
    void launch_agents_folder_only_on_macos();
    void pretty_bytes_data();
    void pretty_bytes();
    void format_selected_files_data();
    void format_selected_files();
    void posix_path_per_platform();
    void drive_filter_data();
    void drive_filter();
    void cache_ready();
    void cache_ready_with_a_file_data();
    void cache_ready_with_a_file();
    void make_executable_adds_owner_bit();
    void full_disk_probe();
    void addresses_derive_from_roots();
    void full_disk_keeps_old_files_data();
    void full_disk_keeps_old_files();
    void busy_replacement_is_tried_again_data();
    void busy_replacement_is_tried_again();
    void leftover_temporary_files_removed();
    void write_through_a_link_keeps_the_link();
    void home_is_private_whatever_the_umask_data();
    void home_is_private_whatever_the_umask();
    void written_file_modes_data();
    void written_file_modes();
    void loose_home_is_tightened_at_start();
};

namespace {

// Matches the mark anywhere in a name, directly inside the home folder only. Hidden entries are
// asked for because QDir otherwise leaves out names that start with a dot. The writing tests
// expect an empty list, which shows that no attempt, successful or not, left its temporary file
// behind.
QStringList temporary_files()
{
    return QDir(HOME_PATH())
        .entryList({QStringLiteral("*") + QLatin1String(TEMPORARY_FILE_MARK) + "*"},
                   QDir::AllEntries | QDir::Hidden);
}

} // namespace

void TestUtil::home_is_prepared()
{
    // Nothing below calls prepare_home() before the first checks, so they rest on the set-up
    // having prepared the home already.
    test::TempHome home;
    for (const char *sub : {"logs", "cache", "tmp"})
        QVERIFY(QFileInfo(home.program_home() + QLatin1Char('/') + QLatin1String(sub)).isDir());
    QCOMPARE(test::read_text(VERSION_FILE_PATH()), QStringLiteral("1.5.4"));
    // Every start rewrites the version, and existing folders are no error.
    test::write_text(VERSION_FILE_PATH(), QStringLiteral("0.0.1 and more"));
    // The text planted above is longer than the version, so overwriting without cutting the file
    // would leave "1.5.4 and more" and fail the comparison.
    QVERIFY(prepare_home());
    QCOMPARE(test::read_text(VERSION_FILE_PATH()), QStringLiteral("1.5.4"));
}

// Lets Platform be a table column, which addColumn and QFETCH handle as a registered type. The
// macro has to stand at global scope, outside the namespace, and before its first use.
Q_DECLARE_METATYPE(corvane::Platform)

void TestUtil::launch_agents_folder_only_on_macos_data()
{
    QTest::addColumn<Platform>("platform");
    // What ~/Library holds before the start: "agents" an empty LaunchAgents,
    // "agent file" one holding a file, "other" another folder beside it.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("agents_after");
    QTest::addColumn<bool>("library_after");
    QTest::newRow("macOS makes it") << Platform::Mac << QStringList {} << true << true;
    QTest::newRow("macOS keeps it") << Platform::Mac << QStringList {"agent file"} << true << true;
    QTest::newRow("Linux makes none") << Platform::Linux << QStringList {} << false << false;
    // Removing the empty LaunchAgents leaves Library empty too, so both folders are expected to
    // go.
    QTest::newRow("Linux removes an empty one left by earlier versions")
        << Platform::Linux << QStringList {"agents"} << false << false;
    QTest::newRow("Linux keeps one that holds a file")
        << Platform::Linux << QStringList {"agent file"} << true << true;
    // Same empty LaunchAgents, but the Fonts folder beside it keeps Library in place: the parent
    // goes only when nothing else is in it.
    QTest::newRow("Linux keeps a Library that holds more")
        << Platform::Linux << QStringList {"agents", "other"} << false << true;
    QTest::newRow("Windows removes an empty one")
        << Platform::Windows << QStringList {"agents"} << false << false;
}

// The platform is passed to prepare_home() instead of being taken from the host, so every row runs
// on whichever system builds the tests.
void TestUtil::launch_agents_folder_only_on_macos()
{
    QFETCH(Platform, platform);
    QFETCH(QStringList, before);
    QFETCH(bool, agents_after);
    QFETCH(bool, library_after);
    test::TempHome home;
    const QString library = home.user_home() + QStringLiteral("/Library");
    const QString agents = library + QStringLiteral("/LaunchAgents");
    if (before.contains(QStringLiteral("agents")))
        QVERIFY(QDir().mkpath(agents));
    // The parent folders may not exist at this point, so write_text() is relied on to make them.
    if (before.contains(QStringLiteral("agent file")))
        test::write_text(agents + QStringLiteral("/com.example.plist"), QStringLiteral("<plist/>"));
    if (before.contains(QStringLiteral("other")))
        QVERIFY(QDir().mkpath(library + QStringLiteral("/Fonts")));
    QVERIFY(prepare_home(nullptr, platform));
    QCOMPARE(QFileInfo(agents).isDir(), agents_after);
    QCOMPARE(QFileInfo(library).isDir(), library_after);
    // A folder that was emptied or made anew would pass the two checks above, so the file itself
    // is looked for.
    if (before.contains(QStringLiteral("agent file")))
        QVERIFY(QFileInfo::exists(agents + QStringLiteral("/com.example.plist")));
}

// The unit changes at 1024, not 1000: 1023 stays "1023.00 B" and 1024 becomes "1.00 KB". The size
// of the number without its sign picks the unit, so -1536 / 1024 gives "-1.50 KB" while -5 stays
// in bytes.
void TestUtil::pretty_bytes_data()
{
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0.00 B";
    QTest::newRow("512") << 512.0 << "512.00 B";
    QTest::newRow("1000") << 1000.0 << "1000.00 B";
    QTest::newRow("1023") << 1023.0 << "1023.00 B";
    QTest::newRow("1024") << 1024.0 << "1.00 KB";
    QTest::newRow("1536") << 1536.0 << "1.50 KB";
    QTest::newRow("MiB") << 1048576.0 << "1.00 MB";
    QTest::newRow("negative") << -1536.0 << "-1.50 KB";
    QTest::newRow("negative small") << -5.0 << "-5.00 B";
    // Seven factors of 1024 reach ZB. The next row has eight factors times 3 and must move on to
    // "3.00 YB" instead of showing 3072 ZB.
    QTest::newRow("ZiB") << 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 << "1.00 ZB";
    QTest::newRow("beyond Z") << 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 3
                              << "3.00 YB";
}

void TestUtil::pretty_bytes()
{
    QFETCH(double, bytes);
    QFETCH(QString, text);
    // The namespace is spelled out because the slot of the same name hides the free function
    // inside this class; without it the call would not compile.
    QCOMPARE(corvane::pretty_bytes(bytes), text);
}

void TestUtil::format_selected_files_data()
{
    QTest::addColumn<qint64>("files");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // The qint64 casts matter: Qt Test compares the type of each value with that of its column,
    // and a plain 0 would be an int and stop the run. The word "files" is expected for a count of
    // one as well.
    QTest::newRow("nothing") << qint64(0) << qint64(0) << "0 files / 0.00 B";
    QTest::newRow("one") << qint64(1) << qint64(10) << "1 files / 10.00 B";
    // Counts are grouped by commas in threes, whatever the locale of the machine, while the size
    // follows the same form as pretty_bytes(): 1536 bytes give "1.50 KB".
    QTest::newRow("grouping") << qint64(1234) << qint64(1536) << "1,234 files / 1.50 KB";
    QTest::newRow("millions") << qint64(1234567) << qint64(1048576) << "1,234,567 files / 1.00 MB";
    QTest::newRow("exact thousand") << qint64(100000) << qint64(0) << "100,000 files / 0.00 B";
}

void TestUtil::format_selected_files()
{
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(corvane::format_selected_files(files, bytes), text);
}

void TestUtil::posix_path_per_platform()
{
    // A backslash separates folders on Windows only. On macOS it is an ordinary character of a
    // file name, and turning it into a slash would name a different file.
    QCOMPARE(posix_path(QStringLiteral("C:\\Users\\ann\\.corvane"), Platform::Windows),
             QStringLiteral("C:/Users/ann/.corvane"));
    QCOMPARE(posix_path(QStringLiteral("/Users/ann/a\\b"), Platform::Mac),
             QStringLiteral("/Users/ann/a\\b"));
}

void TestUtil::drive_filter_data()
{
    QTest::addColumn<QList<Partition>>("partitions");
    QTest::addColumn<QStringList>("drives");
    // C: and H: are the drives to keep. D: and F: carry optical file systems, the latter in mixed
    // case, E: has no file system at all, and G: looks like NTFS but has cdrom among its options.
    // H: shows that a removable drive is not dropped for being removable.
    const Partition c {QStringLiteral("C:\\"), QStringLiteral("NTFS"), QStringLiteral("rw,fixed")};
    const Partition d {QStringLiteral("D:\\"), QStringLiteral("CDFS"), QStringLiteral("ro")};
    const Partition e {QStringLiteral("E:\\"), QString(), QStringLiteral("rw,removable")};
    const Partition f {QStringLiteral("F:\\"), QStringLiteral("Udf"), QStringLiteral("ro")};
    const Partition g {QStringLiteral("G:\\"), QStringLiteral("NTFS"), QStringLiteral("ro,cdrom")};
    const Partition h {QStringLiteral("H:\\"), QStringLiteral("exFAT"),
                       QStringLiteral("rw,removable")};
    QTest::newRow("empty") << QList<Partition>() << QStringList();
    QTest::newRow("fixed only") << QList<Partition> {c} << QStringList {QStringLiteral("C:\\")};
    // H: comes before C: in the input and must do so in the result, so a filter that sorts the
    // letters would fail here.
    QTest::newRow("optical and empty dropped, order kept")
        << QList<Partition> {h, d, c, e, f, g}
        << QStringList {QStringLiteral("H:\\"), QStringLiteral("C:\\")};
}

void TestUtil::drive_filter()
{
    QFETCH(QList<Partition>, partitions);
    QFETCH(QStringList, drives);
    QCOMPARE(filter_windows_drives(partitions), drives);
}

// Goes through three states of the cache folder: present but empty, holding one entry, and gone
// altogether. Only the middle one counts as ready, and the missing folder must give a plain false.
void TestUtil::cache_ready()
{
    test::TempHome home;
    QVERIFY(!restic_cache_ready());
    QDir(CACHE_PATH()).mkdir(QStringLiteral("abc"));
    QVERIFY(restic_cache_ready());
    QDir(CACHE_PATH()).removeRecursively();
    QVERIFY(!restic_cache_ready());
}

void TestUtil::cache_ready_with_a_file_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain file") << QStringLiteral("CACHEDIR.TAG");
    // A listing that does not ask for hidden entries would take a cache with only this file for an
    // empty one.
    QTest::newRow("hidden file") << QStringLiteral(".lock");
}

void TestUtil::cache_ready_with_a_file()
{
    QFETCH(QString, name);
    test::TempHome home;
    test::write_text(CACHE_PATH() + QLatin1Char('/') + name, QStringLiteral("x"));
    QVERIFY(restic_cache_ready());
}

// Starts from mode 0640 and expects 0740: the owner gains the right to execute, the group keeps
// only its read right and others still get nothing.
void TestUtil::make_executable_adds_owner_bit()
{
    test::TempHome home;
    const QString path = home.program_home() + QStringLiteral("/script.sh");
    test::write_text(path, QStringLiteral("#!/bin/sh\n"));
    QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    make_executable(path);
    // On Unix, Qt reports the rights of the running user in the User flags next to those of the
    // Owner. The test owns the file, so both sets are expected together.
    QCOMPARE(QFile::permissions(path),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                 | QFileDevice::ReadGroup | QFileDevice::ReadUser | QFileDevice::WriteUser
                 | QFileDevice::ExeUser);
}

void TestUtil::full_disk_probe()
{
    test::TempHome home;
    const QString readable = home.program_home() + QStringLiteral("/probe");
    test::write_text(readable, QStringLiteral("x"));
    QVERIFY(full_disk_access_probe(readable));
    // A missing probe file is no refusal.
    QVERIFY(full_disk_access_probe(home.program_home() + QStringLiteral("/missing")));
    // Root reads a file whatever its mode bits say, so the refusal can be produced only when the
    // tests run as another user.
    if (geteuid() != 0) {
        QFile::setPermissions(readable, QFileDevice::WriteOwner);
        QVERIFY(!full_disk_access_probe(readable));
    }
}

void TestUtil::addresses_derive_from_roots()
{
    QVERIFY(PRIVACY_URL().startsWith(BASE_URL()));
    QCOMPARE(PRIVACY_URL(), BASE_URL() + QStringLiteral("/security-reliable-protection.php"));
    QCOMPARE(TERMS_URL(), BASE_URL() + QStringLiteral("/legal/index_qz.html#terms"));
    QCOMPARE(GUIDE_URL(),
             BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac"));
    QCOMPARE(STORAGE_LOGIN_URL(), BASE_AUTH_URL() + QStringLiteral("/login"));
    QCOMPARE(BASE_API_URL(), BASE_AUTH_URL() + QStringLiteral("/api/v1"));
    // The override through the environment is tried only where IS_DEV() holds. It is set after the
    // first comparisons, so passing shows that BASE_API_URL() looks the root up at each call; it
    // is then unset so that later tests see the usual root.
    if (IS_DEV()) {
        qputenv("CORVANE_BASE_AUTH_URL", "http://127.0.0.1:1234");
        QCOMPARE(BASE_API_URL(), QStringLiteral("http://127.0.0.1:1234/api/v1"));
        qunsetenv("CORVANE_BASE_AUTH_URL");
    }
    QCOMPARE(get_asset(QStringLiteral("img/logo.png")), LOGO_PATH());
    // The path below must follow a root set at run time, so it cannot be a constant worked out
    // when the program starts. The root is process-wide and is reset at the end.
    set_asset_root(QStringLiteral("/opt/x"));
    QCOMPARE(KEEP_ALIVE_PLIST_PATH(), QStringLiteral("/opt/x/misc/com.corvane.plist"));
    set_asset_root(QString());
}

void TestUtil::full_disk_keeps_old_files_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<int>("free_pages");
    // With no page free nothing of the new text fits; with one, 4 KiB of a
    // longer text do, and the write breaks off in the middle.
    for (const char *writer : {"configuration", "per-user copy", "status file"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, disk full").arg(QLatin1String(writer))))
            << writer << 0;
        QTest::newRow(qPrintable(QStringLiteral("%1, one page free").arg(QLatin1String(writer))))
            << writer << 1;
    }
    // These two are tried only with no page free. The version text, for one, has a few bytes, and
    // a single page would let its write succeed.
    QTest::newRow("heartbeat, disk full") << "heartbeat" << 0;
    QTest::newRow("version file, disk full") << "version file" << 0;
}

// Writes four files while there is room, remembers their bytes, fills the disk and lets one writer
// fail. All four must then be byte for byte what they were, including those the writer had no
// business with.
void TestUtil::full_disk_keeps_old_files()
{
    QFETCH(QString, writer);
    QFETCH(int, free_pages);
    test::TempHome home;
    test::SmallDisk disk(home);
    // Without the rights to mount the small disk there is nothing to fill, so the row is reported
    // as skipped with its cause and not as failed.
    if (!disk.mounted())
        QSKIP(qPrintable(QStringLiteral("no small disk to fill (needs root): ") + disk.error()));
    // config() outlives a row, so it is replaced first; otherwise the long computer name of the
    // previous row would be saved here as the old content. The user name set next decides that the
    // per-user copy belongs to "ann".
    config() = fresh_config();
    config().set_text(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("ann"));
    save_config();
    save_current_status(QStringLiteral("old status"));
    heartbeat();
    // Differs from the running version on purpose: a rewrite that slipped through would change the
    // bytes and be noticed.
    test::write_text(VERSION_FILE_PATH(), QStringLiteral("0.9"));
    const QStringList kept
        = {CONFIG_PATH(), CURRENT_STATUS_PATH(), HEARTBEAT_PATH(), VERSION_FILE_PATH()};
    QList<QByteArray> before;
    for (const QString &path : kept)
        before << test::read_bytes(path);
    QVERIFY(disk.fill_leaving(free_pages));

    // Three pages of text, so even with one page free the write starts and then runs out of room.
    // That is the harder case, since part of the new text is already on the disk.
    const QString long_text(3 * int(test::SmallDisk::PAGE), QLatin1Char('x'));
    if (writer == QLatin1String("configuration")) {
        config().set_text(QStringLiteral("general"), QStringLiteral("computer_name"), long_text);
        // Saving the configuration reports failure by throwing, unlike save_generic() further
        // down, which returns false. The new name is in memory by now, and only the file has to
        // stay old.
        QVERIFY_THROWS_EXCEPTION(ConfigError, save_config());
    } else if (writer == QLatin1String("per-user copy")) {
        config().set_text(QStringLiteral("general"), QStringLiteral("computer_name"), long_text);
        QVERIFY_THROWS_EXCEPTION(ConfigError, copy_config_with_username());
        // There was no copy before, so the failure must leave none: a cut-off file under the final
        // name would later be read as a configuration.
        QVERIFY(!QFile::exists(user_config_path(QStringLiteral("ann"))));
    } else if (writer == QLatin1String("status file")) {
        QVERIFY(!save_generic(CURRENT_STATUS_PATH(), long_text));
        QCOMPARE(get_current_status(), QStringLiteral("old status"));
        // The caller is told only that the write failed, so the name of the file has to be found
        // in the general log of the day.
        QVERIFY(test::read_text(LOGS_PATH() + QStringLiteral("/general-") + today_iso()
                                + QStringLiteral(".txt"))
                    .contains(QLatin1String("Cannot write currentstatus.txt")));
    } else if (writer == QLatin1String("heartbeat")) {
        // Moves the clock on by a minute so that a heartbeat that did get written could not pass
        // for the old one. No result is checked from heartbeat() itself; the unchanged file is the
        // evidence.
        set_clock([] { return QDateTime::currentDateTime().addSecs(60); });
        heartbeat();
        set_clock({});
    } else {
        QVERIFY(!prepare_home());
    }
    for (qsizetype i = 0; i < kept.size(); ++i)
        QCOMPARE(test::read_bytes(kept.at(i)), before.at(i));
    QCOMPARE(temporary_files(), QStringList());
}

void TestUtil::busy_replacement_is_tried_again_data()
{
    QTest::addColumn<int>("busy_answers");
    QTest::addColumn<bool>("then_fails");
    QTest::addColumn<bool>("written");
    QTest::addColumn<int>("attempts");
    // The rows fix the limit at six attempts, the first and five more. Five busy answers still end
    // in success on the sixth call, while an endless row of them gives up after the same six. A
    // real failure ends the loop at once: two busy answers and a refusal make three calls.
    QTest::newRow("free at once") << 0 << false << true << 1;
    QTest::newRow("busy once") << 1 << false << true << 2;
    QTest::newRow("busy five times") << 5 << false << true << 6;
    QTest::newRow("busy for good") << 1000 << false << false << 6;
    QTest::newRow("failure is not waited out") << 0 << true << false << 1;
    QTest::newRow("busy, then a failure") << 2 << true << false << 3;
}

void TestUtil::busy_replacement_is_tried_again()
{
    QFETCH(int, busy_answers);
    QFETCH(bool, then_fails);
    QFETCH(bool, written);
    QFETCH(int, attempts);
    test::TempHome home;
    const QString path = HOME_PATH() + QStringLiteral("/lastbackedup.txt");
    test::write_text(path, QStringLiteral("old"));
    int calls = 0;
    // As a reader holding the old file makes Windows refuse the rename.
    set_file_replacer([&](const QString &from, const QString &to, QString *error) {
        ++calls;
        // The call is counted before it is answered: with busy_answers at 2, calls 1 and 2 are
        // told Busy and call 3 goes on to the lines below.
        if (calls <= busy_answers) {
            *error = QStringLiteral("in use");
            return ReplaceResult::Busy;
        }
        if (then_fails) {
            *error = QStringLiteral("refused");
            return ReplaceResult::Failed;
        }
        // Past the planned answers the real replacement runs, so the rows that succeed do change
        // the file.
        return replace_file(from, to, error);
    });
    QString error;
    const bool done = write_file_atomic(path, QByteArrayLiteral("new"), Durability::Cached, &error);
    // Comes before the comparisons because a failing QCOMPARE leaves the function, and the
    // replacer would then go on pointing at locals that no longer exist.
    set_file_replacer({});
    QCOMPARE(done, written);
    QCOMPARE(calls, attempts);
    // The file holds either the whole new text or the whole old one, also after several attempts
    // that came to nothing.
    QCOMPARE(test::read_text(path), written ? QStringLiteral("new") : QStringLiteral("old"));
    // The message must be the one given by the replacer, not an empty or general text in its
    // place.
    if (!written)
        QVERIFY2(error == QLatin1String("in use") || error == QLatin1String("refused"),
                 qPrintable(error));
    QCOMPARE(temporary_files(), QStringList());
}

void TestUtil::leftover_temporary_files_removed()
{
    test::TempHome home;
    const QString mark = QLatin1String(TEMPORARY_FILE_MARK);
    // The form to be recognised: a file name, the mark, then exactly six letters or digits.
    const QStringList leftovers
        = {QStringLiteral("config.ini") + mark + QStringLiteral("Ab3dE9"),
           QStringLiteral("heartbeat.txt") + mark + QStringLiteral("ZZZZZZ"),
           QStringLiteral("ann.ini") + mark + QStringLiteral("000000")};
    // Near misses that must survive: names without the mark, a mark with nothing after it, seven
    // characters after it instead of six, and a mark with no file name before it.
    const QStringList others = {QStringLiteral("config.ini"),
                                QStringLiteral("config.ini.backup1"),
                                QStringLiteral("config.ini.broken-20240101-000000"),
                                QStringLiteral("notes") + mark,
                                QStringLiteral("x") + mark + QStringLiteral("abcdefg"),
                                mark + QStringLiteral("abcdef")};
    // A leftover of a killed process is older than a minute; a younger one,
    // or one from the future (the clock set back), may be a write in flight.
    const QStringList in_flight = {QStringLiteral("version.txt") + mark + QStringLiteral("Fresh1"),
                                   QStringLiteral("config.ini") + mark + QStringLiteral("Futur2")};
    // Taken once, so that all ages below are measured from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // The time is set after the text, since writing would move it to the present, and through an
    // open file, as setFileTime() demands. QVERIFY leaves only the lambda when it fails, which is
    // why the lambda returns nothing.
    const auto write_at = [](const QString &name, const QDateTime &when) {
        const QString path = HOME_PATH() + QLatin1Char('/') + name;
        test::write_text(path, QStringLiteral("x"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    };
    // The near misses get the same age as the real leftovers, so nothing but their names can
    // protect them.
    for (const QString &name : leftovers + others)
        write_at(name, now.addSecs(-LEFTOVER_MIN_AGE_SECONDS - 5));
    // Twenty seconds younger than the limit, which leaves a slow run some time before the file
    // would come of age.
    write_at(in_flight.at(0), now.addSecs(-LEFTOVER_MIN_AGE_SECONDS + 20));
    write_at(in_flight.at(1), now.addSecs(3600));
    // Only the home folder itself, only files.
    const QString in_logs = LOGS_PATH() + QLatin1Char('/') + QStringLiteral("general.txt") + mark
        + QStringLiteral("AAAAAA");
    test::write_text(in_logs, QStringLiteral("x"));
    const QString folder = QStringLiteral("y") + mark + QStringLiteral("BBBBBB");
    QVERIFY(QDir(HOME_PATH()).mkdir(folder));

    // The result counts the files removed, here the three leftovers and nothing else.
    QCOMPARE(remove_leftover_temporary_files(), int(leftovers.size()));
    // The whole folder is compared, so one file too many removed is noticed as well as one too
    // few. The folders and the version file come from the set-up. Both lists are sorted the same
    // way, because QDir has an order of its own.
    QStringList expected = others + in_flight;
    expected << folder << QStringLiteral("cache") << QStringLiteral("logs") << QStringLiteral("tmp")
             << QStringLiteral("version.txt");
    expected.sort();
    QStringList found
        = QDir(HOME_PATH()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    found.sort();
    QCOMPARE(found, expected);
    QVERIFY(QFile::exists(in_logs));
}

// Renaming a temporary file onto the link itself would put a plain file in its place and leave the
// user's real file old. The writer therefore has to follow the link first and replace the file it
// leads to.
void TestUtil::write_through_a_link_keeps_the_link()
{
    test::TempHome home;
    // A user who keeps the file elsewhere (a synchronised folder) and links to it.
    const QString real = home.user_home() + QStringLiteral("/elsewhere/config.ini");
    test::write_text(real, QStringLiteral("old"));
    // QFile::link() refuses a name that is taken, so this relies on a prepared home having no
    // config.ini yet.
    QVERIFY(QFile::link(real, CONFIG_PATH()));
    QVERIFY(write_file_atomic(CONFIG_PATH(), QByteArrayLiteral("new")));
    QVERIFY(QFileInfo(CONFIG_PATH()).isSymbolicLink());
    QCOMPARE(test::read_text(real), QStringLiteral("new"));
    // The temporary file belongs beside the real one, and none may be left there.
    QCOMPARE(QDir(home.user_home() + QStringLiteral("/elsewhere")).entryList(QDir::Files),
             QStringList {QStringLiteral("config.ini")});
}

void TestUtil::home_is_private_whatever_the_umask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("022, the usual one") << 022;
    QTest::newRow("002, group-writable") << 002;
    QTest::newRow("000, nothing masked") << 0;
    // Under this mask a folder made with 0777 ends up as 0500, and its own owner could not create
    // files in it. The modes must thus be set outright, not left to what the mask lets through.
    QTest::newRow("277, the owner's own write masked too") << 0277;
}

void TestUtil::home_is_private_whatever_the_umask()
{
    QFETCH(int, mask);
    test::TempHome home;
    // The set-up made its folders under another mask. Removing them forces prepare_home() to
    // create each one again under the mask of the row.
    QVERIFY(QDir(home.program_home()).removeRecursively());
    QString log_path;
    {
        // The umask belongs to the whole process, so it is held in this block only, and the checks
        // after it run under the usual one.
        test::Umask umask(mask);
        QVERIFY(prepare_home());
        config() = fresh_config();
        config().set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("ann"));
        copy_config_with_username();
        save_config();
        QVERIFY(save_generic(CURRENT_STATUS_PATH(), QStringLiteral("Idle")));
        heartbeat();
        get_logger().error(QStringLiteral("a line in the new log folder"));
        log_path = get_logger().file_path();
        // Opening is enough to create this file. It is not in the list of written files below, but
        // the walk over the home folder covers its mode.
        QFile engine_log(LOGS_PATH() + QStringLiteral("/backup-2020-01-01.txt"));
        QVERIFY(open_private_file(engine_log, QIODevice::WriteOnly | QIODevice::Append));
    }
    // Has to come before the check of modes: a file that was never written has no mode to complain
    // about and would pass unnoticed.
    for (const QString &written :
         {CONFIG_PATH(), user_config_path(QStringLiteral("ann")), CURRENT_STATUS_PATH(),
          HEARTBEAT_PATH(), VERSION_FILE_PATH(), log_path})
        QVERIFY2(QFileInfo(written).isFile(), qPrintable(written));
    QCOMPARE(test::not_private(home.program_home()), QStringList());
}

void TestUtil::written_file_modes_data()
{
    QTest::addColumn<QString>("path"); // in the user's home
    QTest::addColumn<QString>("link_to"); // the path is a link to this file
    QTest::addColumn<int>("existing"); // the mode of the file there, -1 for none
    QTest::addColumn<int>("expected");
    const QString config = QStringLiteral(".corvane/config.ini");
    const QString entry = QStringLiteral(".config/autostart/corvane.desktop");
    // Inside the program's home the result is 0600 whatever was there before. Outside it an
    // existing mode is kept, and a new file gets what the umask leaves, 0666 without 022 being
    // 0644.
    QTest::newRow("new in the home") << config << QString() << -1 << 0600;
    QTest::newRow("open to all in the home") << config << QString() << 0644 << 0600;
    // Writing drops the execute bit as well, unlike the tightening at start, which turns 0755 into
    // 0700.
    QTest::newRow("executable in the home")
        << QStringLiteral(".corvane/corvane-updater.sh") << QString() << 0755 << 0600;
    // The path that was asked for decides, not the place where the link ends: the file lies
    // outside the home and is still closed.
    QTest::newRow("a link in the home to a file elsewhere")
        << config << QStringLiteral("Sync/config.ini") << 0644 << 0600;
    QTest::newRow("new outside the home") << entry << QString() << -1 << 0644;
    QTest::newRow("outside the home, its mode kept") << entry << QString() << 0640 << 0640;
    // Under the mask 022 a newly made file could not be group-writable, so keeping 0664 needs the
    // old mode to be set again on the replacement.
    QTest::newRow("outside the home, a wider mode kept")
        << QStringLiteral("Library/LaunchAgents/com.corvane.plist") << QString() << 0664 << 0664;
    // The name begins with that of the home folder, so a comparison of the bare start of the path
    // would wrongly count it as inside; the separator has to be part of the test.
    QTest::newRow("a folder named like the home and more")
        << QStringLiteral(".corvane-old/config.ini") << QString() << -1 << 0644;
}

void TestUtil::written_file_modes()
{
    QFETCH(QString, path);
    QFETCH(QString, link_to);
    QFETCH(int, existing);
    QFETCH(int, expected);
    test::TempHome home;
    const QString full = home.user_home() + QLatin1Char('/') + path;
    // The file whose text and mode are checked at the end: the target when there is a link,
    // otherwise the written path itself.
    const QString file = link_to.isEmpty() ? full : home.user_home() + QLatin1Char('/') + link_to;
    QVERIFY(QDir().mkpath(QFileInfo(full).path()));
    if (existing >= 0) {
        test::write_text(file, QStringLiteral("old"));
        // chmod() is not subject to the umask, so the file starts from exactly the mode of the
        // row.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(existing)) == 0);
    }
    if (!link_to.isEmpty())
        QVERIFY(QFile::link(file, full));
    {
        // A fixed mask, since the expected 0644 for new files holds only under 022.
        test::Umask umask(022);
        QVERIFY(write_file_atomic(full, QByteArrayLiteral("new")));
    }
    QCOMPARE(test::read_text(file), QStringLiteral("new"));
    // Compared as octal text so that a failure reads as 600 against 644 and not as 384 against
    // 420.
    QCOMPARE(QString::number(test::mode_of(file), 8), QString::number(expected, 8));
}

// Builds a home with modes that are too wide, starts once and checks every mode, then starts again
// and expects nothing to do. Where a mode is tightened, the group and other digits become zero and
// the owner's digit stays, as in 0775 to 0700 and 0604 to 0600.
void TestUtil::loose_home_is_tightened_at_start()
{
    test::TempHome home;
    const QString corvane = home.program_home();
    const QString outside = home.user_home() + QStringLiteral("/Documents");
    const QString outside_file = outside + QStringLiteral("/letter.txt");
    const QString engine_folder = CACHE_PATH() + QStringLiteral("/0123abcd");
    // A home folder as an older version left it under the umask 022, with what
    // the engine and the user put beside the program's files: each path with
    // its mode before the start and after it.
    struct Entry
    {
        QString path;
        int before;
        int after;
    };
    const QList<Entry> entries = {
        {corvane, 0755, 0700},
        {LOGS_PATH(), 0755, 0700},
        {CACHE_PATH(), 0755, 0700},
        {TMP_PATH(), 0775, 0700},
        {CONFIG_PATH(), 0644, 0600},
        {user_config_path(QStringLiteral("ann")), 0640, 0600},
        {HEARTBEAT_PATH(), 0664, 0600},
        // The owner's own rights stay: the updater is still run.
        {MAC_UPDATER_DEST_PATH(), 0755, 0700},
        {LOGS_PATH() + QStringLiteral("/general-2020-01-01.txt"), 0644, 0600},
        {LOGS_PATH() + QStringLiteral("/backup-2020-01-01.txt"), 0604, 0600},
        // The engine's own, closed by the home folder.
        {engine_folder, 0755, 0755},
        {engine_folder + QStringLiteral("/index"), 0644, 0644},
        // Reached only through links.
        {outside, 0755, 0755},
        {outside_file, 0644, 0644},
    };
    for (const Entry &entry : entries) {
        // The folders of the set-up are recognised by being there; the other two do not exist yet
        // and have to be named, or they would be written as files.
        if (QFileInfo(entry.path).isDir() || entry.path == engine_folder || entry.path == outside)
            QVERIFY(QDir().mkpath(entry.path));
        else
            test::write_text(entry.path, QStringLiteral("x"));
    }
    // A second pass, after everything has been created, so that making a later entry cannot
    // disturb a mode already set.
    for (const Entry &entry : entries)
        QVERIFY(::chmod(QFile::encodeName(entry.path).constData(), mode_t(entry.before)) == 0);
    // Links out of the home folder, one of them where a folder of the program
    // would be looked at, and a pipe that must not be opened.
    QVERIFY(QFile::link(outside_file, corvane + QStringLiteral("/letter.txt")));
    QVERIFY(QFile::link(outside, LOGS_PATH() + QStringLiteral("/documents")));
    QVERIFY(QFile::link(outside, corvane + QStringLiteral("/Documents")));
    const QString pipe = corvane + QStringLiteral("/pipe");
    // Opening a pipe to read waits for a writer, and none ever comes, so code that opened it would
    // hang the test. mkfifo() applies the umask, and the later check expects one such as 022 that
    // leaves 0644 whole.
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0644) == 0);

    HomeTightening tightened;
    QVERIFY(prepare_home(&tightened));
    // Four folders: the home, logs, cache and tmp. The six files are the configuration, the copy
    // for "ann", the heartbeat, the updater and the two old logs. The engine's entries, the link
    // targets and the pipe must not be counted.
    QCOMPARE(tightened.folders, 4);
    QCOMPARE(tightened.files, 6);
    QCOMPARE(tightened.failures, QStringList());
    // The path is added to both sides so that a failed comparison tells which entry has the wrong
    // mode.
    for (const Entry &entry : entries)
        QCOMPARE(QString::number(test::mode_of(entry.path), 8) + QLatin1Char(' ') + entry.path,
                 QString::number(entry.after, 8) + QLatin1Char(' ') + entry.path);
    QCOMPARE(test::mode_of(pipe), 0644);

    // Said once: the next start finds nothing to close.
    get_logger().set_level(LogLevel::Warning);
    log_home_tightening(tightened);
    HomeTightening again;
    QVERIFY(prepare_home(&again));
    QVERIFY(again.empty());
    log_home_tightening(again);
    get_logger().set_level(LogLevel::Error);
    const QStringList lines
        = test::read_text(get_logger().file_path()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line after two calls of log_home_tightening() shows that an empty report writes nothing.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral(" WARNING The home folder ") + HOME_PATH()
                                    + QStringLiteral(" was open to other users: 4 folder(s) and "
                                                     "6 file(s) made private")),
             qPrintable(lines.first()));
}

// Runs the slots without a graphical session. The .moc include after it has to stay, because a
// Q_OBJECT class declared in a .cpp file needs its generated code compiled in the same file.
QTEST_GUILESS_MAIN(TestUtil)
#include "test_util.moc"
