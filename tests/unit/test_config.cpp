/*
 * Tests the INI reader and writer, and the life of config.ini: how it is made, upgraded, repaired,
 * reloaded, set aside at log-out, restored, and shared between threads. A typical test writes a
 * file or parses a text, runs a start-up, load or save, and compares what is on disk with what is
 * in memory, often through dump(). Tests that touch config.ini create a TempHome first, because
 * CONFIG_PATH() and config() belong to the whole process. init() collects printed lines and pins
 * the clock before each test, which makes dates and file names predictable, and cleanup() undoes
 * both.
 */
#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/util.h"
#include "tests/support/temphome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

// Ends in a slash, so a fixture's name is simply appended. The macro has to be a string literal
// for the two to join.
const QString FIXTURES = QStringLiteral(CORVANE_TEST_DATA_DIR "/config/");

// Writes the bytes untouched, without text mode, so that carriage returns, a byte order mark or a
// file cut in mid-line reach the reader as given. A failing check here returns from this helper
// alone: the test is marked as failed, but its caller carries on.
void write_bytes(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// Gives a file the modification time `time` (to the millisecond), content untouched.
void set_modified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    // WriteOnly alone would empty the file, and setFileTime() needs it open; ReadWrite serves
    // both.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Every stored value as "section|key|raw", in document order.
QStringList dump(const IniFile &ini)
{
    // Uses get_raw(), so "50%%" stays as it is in the file, and a value with a broken reference
    // can be listed without an exception.
    QStringList out;
    for (const QString &section : ini.sections())
        for (const QString &key : ini.options(section))
            out << section + QLatin1Char('|') + key + QLatin1Char('|') + ini.get_raw(section, key);
    return out;
}

// The time that the program sees during the tests. Its date stands in FRESH_TEXT, and date and
// time together make the ending ".broken-20240305-101500" of damaged files, so a change here must
// be made in those places too.
QDateTime fixed_time()
{
    return QDateTime(QDate(2024, 3, 5), QTime(10, 15, 0));
}

// What a new config.ini must hold, byte for byte: empty values keep the space after "=", and an
// empty line follows each section, the last one included. The maintenance date is the day of
// fixed_time().
const char *const FRESH_TEXT = "[meta]\n"
                               "initialized = no\n"
                               "username = \n"
                               "computer_id = \n"
                               "auth_token = \n"
                               "\n"
                               "[general]\n"
                               "computer_name = \n"
                               "backup_schedule = \n"
                               "max_upload_kibs = 0\n"
                               "backup_connected_file_systems = No\n"
                               "num_backup_threads = 3\n"
                               "use_cache = True\n"
                               "cache_ttl_in_days = 30\n"
                               "cache_size_percent = 15\n"
                               "language = en\n"
                               "\n"
                               "[inclusions]\n"
                               "paths = \n"
                               "\n"
                               "[exclusions]\n"
                               "paths = \n"
                               "\n"
                               "[maintenance]\n"
                               "interval_days = 7\n"
                               "date = 2024-03-05\n"
                               "\n";

// The configuration of a signed-in user, as the set-up leaves it.
const char *const SIGNED_IN_TEXT = "[meta]\n"
                                   "initialized = yes\n"
                                   "username = ann\n"
                                   "computer_id = 42\n"
                                   "auth_token = 17|first-token\n"
                                   "\n"
                                   "[general]\n"
                                   "computer_name = ann-laptop\n"
                                   "backup_schedule = Automatic\n"
                                   "max_upload_kibs = 0\n"
                                   "backup_connected_file_systems = No\n"
                                   "num_backup_threads = 3\n"
                                   "use_cache = False\n"
                                   "cache_ttl_in_days = 30\n"
                                   "cache_size_percent = 15\n"
                                   "language = de\n"
                                   "\n"
                                   "[inclusions]\n"
                                   "paths = /home/ann/Documents,/home/ann/50%% done\n"
                                   "\n"
                                   "[exclusions]\n"
                                   "paths = *.tmp\n"
                                   "\n"
                                   "[maintenance]\n"
                                   "interval_days = 7\n"
                                   "date = 2024-02-01\n"
                                   "\n";

// Swaps the whole token line of SIGNED_IN_TEXT; a text without exactly that line comes back
// unchanged. An empty token gives "auth_token = " with its trailing space, just as the writer
// leaves an empty value.
QString with_token(const char *text, const QString &token)
{
    QString out = QString::fromUtf8(text);
    out.replace(QStringLiteral("auth_token = 17|first-token\n"),
                QStringLiteral("auth_token = ") + token + QLatin1Char('\n'));
    return out;
}

} // namespace

// The slots run from start-up and repair, through log-out and restore, to the rules of the INI
// format, and end with the tests that use threads. A slot ending in _data supplies the rows for
// the test of the same name.
class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void fresh_file_layout();
    void get_or_never_throws_data();
    void get_or_never_throws();
    void upgrade_data();
    void upgrade();
    void complete_file_is_not_rewritten();
    void damaged_file_keeps_what_can_be_read_data();
    void damaged_file_keeps_what_can_be_read();
    void file_cut_short_gets_backup_keys_back_data();
    void file_cut_short_gets_backup_keys_back();
    void unusable_file_at_start_data();
    void unusable_file_at_start();
    void refused_instance_only_reads();
    void load_merges_into_memory();
    void reload_reads_only_a_changed_file_data();
    void reload_reads_only_a_changed_file();

    void logout_and_sign_in_again();
    void sign_in_under_another_name_keeps_copy();
    void logout_without_user_name();
    void logout_with_unusable_user_name_data();
    void logout_with_unusable_user_name();
    void logout_when_config_cannot_be_deleted();

    void reader_rules_data();
    void reader_rules();
    void file_line_ends_data();
    void file_line_ends();
    void interpolation_data();
    void interpolation();
    void set_checks_percent_data();
    void set_checks_percent();
    void set_text_keeps_user_text_data();
    void set_text_keeps_user_text();
    void set_text_refuses_what_cannot_read_back_data();
    void set_text_refuses_what_cannot_read_back();
    void errors_quote_short_printable_excerpts_data();
    void errors_quote_short_printable_excerpts();
    void boolean_words_data();
    void boolean_words();
    void boolean_written_by_settings_reads_back();
    void round_trip_keeps_document_data();
    void round_trip_keeps_document();

    void concurrent_loads_and_saves();
    void save_on_its_way_holds_up_no_reader();

private:
    // The lines that the program printed during the current test, in order, as collected by the
    // sink that init() sets.
    QStringList m_printed;
    // Held while a line is added, since a line may be printed from any thread.
    QMutex m_printed_mutex;
};

// Qt Test calls this before each test, and before each row of a test with data, so no row sees the
// lines of the one before it.
void TestConfig::init()
{
    m_printed.clear();
    // The sink holds a pointer to this object, which is why cleanup() has to take it out again.
    set_print_sink([this](const QString &line) {
        QMutexLocker lock(&m_printed_mutex);
        m_printed << line;
    });
    set_clock(fixed_time);
}

// Runs after a failed test as well, so the pinned clock and the sink do not carry over to the next
// one.
void TestConfig::cleanup()
{
    set_print_sink({});
    set_clock({});
}

void TestConfig::fresh_file_layout()
{
    test::TempHome home;
    // The premise of the test: with a file already there, start-up would upgrade it instead of
    // making a new one.
    QVERIFY(!QFile::exists(CONFIG_PATH()));
    init_config();
    QCOMPARE(QString::fromUtf8(test::read_bytes(CONFIG_PATH())), QString::fromUtf8(FRESH_TEXT));
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("initialized")),
             QStringLiteral("no"));
    // The date comes from the pinned clock, so a new installation starts counting its maintenance
    // interval on its first day.
    QCOMPARE(config().get(QStringLiteral("maintenance"), QStringLiteral("date")),
             QStringLiteral("2024-03-05"));
}

void TestConfig::get_or_never_throws_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a value") << "[meta]\nusername = ann\n"
                             << "ann";
    // The first two rows can be read. In the others the value is missing, or it stands in the file
    // but cannot be resolved; get_or() treats both cases alike.
    QTest::newRow("escaped percent") << "[meta]\nusername = 100%%\n"
                                     << "100%";
    QTest::newRow("a stray percent written by hand") << "[meta]\nusername = 100%\n"
                                                     << "fallback";
    QTest::newRow("a reference to nothing") << "[meta]\nusername = %(nothing)s\n"
                                            << "fallback";
    QTest::newRow("no such key") << "[meta]\nother = 1\n"
                                 << "fallback";
    QTest::newRow("no such section") << "[general]\nlanguage = en\n"
                                     << "fallback";
}

// get_or() also falls back when a value cannot be resolved, while get() with a fallback still
// throws then, as interpolation() checks.
void TestConfig::get_or_never_throws()
{
    QFETCH(QString, file);
    QFETCH(QString, expected);
    IniFile ini;
    ini.read_string(file);
    QCOMPARE(
        ini.get_or(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("fallback")),
        expected);
}

void TestConfig::upgrade_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("expected");

    // No num_backup_threads and no maintenance section: "1" thread and the old
    // date make the next backup ask for maintenance; "Yes" stays "Yes".
    QTest::newRow("no threads, no maintenance")
        << "older-no-maintenance.ini"
        << "[meta]\ninitialized = yes\nusername = ann\ncomputer_id = 42\nauth_token = "
           "17|oldtoken\n\n"
           "[general]\ncomputer_name = ann-laptop\nbackup_schedule = Automatic\nmax_upload_kibs = "
           "0\n"
           "backup_connected_file_systems = Yes\nuse_cache = True\ncache_ttl_in_days = 30\n"
           "cache_size_percent = 15\nlanguage = de\nnum_backup_threads = 1\n\n"
           "[inclusions]\npaths = /Users/ann\n\n"
           "[exclusions]\npaths = *.tmp,/Users/ann/Library/Caches\n\n"
           "[maintenance]\ninterval_days = 7\ndate = 2025-01-01\n\n";
    // Added keys go to the end of their section, as num_backup_threads does in the row above, and
    // what the file already had keeps its place and value, such as the interval of 14 days. The
    // missing date becomes 2025-01-01, not the day of the pinned clock.
    QTest::newRow("no date, several general keys missing")
        << "older-no-date.ini"
        << "[meta]\ninitialized = yes\nusername = bob\ncomputer_id = 7\nauth_token = \n\n"
           "[general]\ncomputer_name = bob-pc\nbackup_schedule = Manual\n"
           "backup_connected_file_systems = No\nnum_backup_threads = 2\nuse_cache = False\n"
           "language = fr\nmax_upload_kibs = 0\ncache_ttl_in_days = 30\ncache_size_percent = 15\n\n"
           "[inclusions]\npaths = C:\\,D:\\\n\n"
           "[exclusions]\npaths = \n\n"
           "[maintenance]\ninterval_days = 14\ndate = 2025-01-01\n\n";
}

void TestConfig::upgrade()
{
    QFETCH(QString, fixture);
    QFETCH(QString, expected);
    test::TempHome home;
    // QFile::copy() does not overwrite, so this also shows that the new home held no config.ini
    // yet.
    QVERIFY(QFile::copy(FIXTURES + fixture, CONFIG_PATH()));
    init_config();
    QCOMPARE(QString::fromUtf8(test::read_bytes(CONFIG_PATH())), expected);
    // The in-memory configuration is the upgraded one.
    IniFile expected_ini;
    // Parses the expected text and compares values, so memory is checked against the same text as
    // the file.
    expected_ini.read_string(expected);
    QCOMPARE(dump(config()), dump(expected_ini));
}

void TestConfig::complete_file_is_not_rewritten()
{
    test::TempHome home;
    QVERIFY(QFile::copy(FIXTURES + QStringLiteral("complete.ini"), CONFIG_PATH()));
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    // A time long past, in whole seconds and in UTC, so neither the time zone nor a file system
    // with coarse time stamps can disturb the comparison.
    const QDateTime old_time(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
    {
        // The inner block closes the file before start-up opens it.
        QFile file(CONFIG_PATH());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old_time, QFileDevice::FileModificationTime));
    }
    init_config();
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
    // The bytes alone would not show a rewrite with the same content; the old time does, since a
    // write would have moved it.
    QCOMPARE(QFileInfo(CONFIG_PATH()).fileTime(QFileDevice::FileModificationTime).toUTC(),
             old_time);
    // Returns whether anything had to be added. A complete file gives false.
    QVERIFY(!add_new_variables());
    QCOMPARE(config().get(QStringLiteral("general"), QStringLiteral("max_upload_kibs")),
             QStringLiteral("512"));
    // debug_level is not among the keys of a fresh file: keys that the defaults do not know must
    // survive start-up as well.
    QCOMPARE(config().get(QStringLiteral("maintenance"), QStringLiteral("debug_level")),
             QStringLiteral("info"));
}

void TestConfig::damaged_file_keeps_what_can_be_read_data()
{
    QTest::addColumn<QByteArray>("content");
    // Values that must survive, as "section|key|raw", in memory and in the repaired file.
    QTest::addColumn<QStringList>("kept");
    // What the log says of the damage, line by line.
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("duplicate section")
        << QByteArray("[meta]\ninitialized = yes\n[meta]\nusername = x\ninitialized = no\n")
        << QStringList {"meta|initialized|yes", "meta|username|x"}
        << QStringList {
               "line 3 starts section 'meta' again; its keys were added to the first one",
               "line 5 gives option 'initialized' of section 'meta' again; the first value "
               "was kept"};
    // Keys are compared in lower case, so UserName repeats username, and the problem is reported
    // under the lower-case name.
    QTest::newRow("duplicate key")
        << QByteArray("[meta]\nusername = a\nUserName = b\ncomputer_id = 4\n")
        << QStringList {"meta|username|a", "meta|computer_id|4"}
        << QStringList {"line 3 gives option 'username' of section 'meta' "
                        "again; the first value was kept"};
    QTest::newRow("duplicate key with continuation lines")
        << QByteArray(
               "[meta]\nusername = a\nusername = b\n  more\n\n  still more\ncomputer_id = 4\n")
        << QStringList {"meta|username|a", "meta|computer_id|4"}
        << QStringList {
               "line 3 gives option 'username' of section 'meta' again; the first value was kept",
               "line 4 continued a dropped line and was dropped too",
               "line 6 continued a dropped line and was dropped too"};
    QTest::newRow("line before any section")
        << QByteArray("username = a\n[meta]\ncomputer_id = 4\n")
        << QStringList {"meta|computer_id|4"}
        << QStringList {"line 1 stands before any section and was dropped: 'username = a'"};
    QTest::newRow("line without delimiter")
        << QByteArray("[meta]\nusername\ncomputer_id = 4\n") << QStringList {"meta|computer_id|4"}
        << QStringList {"line 2 is no \"key = value\" and was dropped: 'username'"};
    // Written by a program that died in the middle of the last line.
    QByteArray cut = QByteArray(SIGNED_IN_TEXT);
    cut.truncate(cut.indexOf("interval_days") + 11);
    QTest::newRow("last line cut in half")
        << cut
        << QStringList {"meta|initialized|yes",
                        "meta|username|ann",
                        "meta|computer_id|42",
                        "meta|auth_token|17|first-token",
                        "general|backup_schedule|Automatic",
                        "inclusions|paths|/home/ann/Documents,/home/ann/50%% done",
                        "exclusions|paths|*.tmp",
                        "maintenance|interval_days|7",
                        "maintenance|date|2025-01-01"}
        << QStringList {"line 25 is no \"key = value\" and was dropped: 'interval_da'"};
    // No bytes at all count as damage too: the empty file is set aside, and the defaults take its
    // place.
    QTest::newRow("empty file") << QByteArray()
                                << QStringList {"meta|initialized|no", "general|language|en"}
                                << QStringList {"the file is empty"};
    // Here there is text but no section, which is reported in other words than an empty file.
    QTest::newRow("only comments")
        << QByteArray("# nothing here\n\n") << QStringList {"meta|initialized|no"}
        << QStringList {"the file holds no section"};
}

void TestConfig::damaged_file_keeps_what_can_be_read()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, problems);
    test::TempHome home;
    write_bytes(CONFIG_PATH(), content);
    // Damage that can be repaired does not stop the program: the result is still ok.
    QVERIFY(init_config().ok);

    // The damaged file is kept for the user as it was.
    const QString aside = CONFIG_PATH() + QStringLiteral(".broken-20240305-101500");
    // Compared as bytes: the file set aside must be the damaged original, not a version that was
    // parsed and written again.
    QCOMPARE(test::read_bytes(aside), content);
    // config.ini is whole again and holds what could be read.
    IniFile repaired;
    QVERIFY(repaired.read_file(CONFIG_PATH()));
    for (const QString &value : kept) {
        const QStringList parts = value.split(QLatin1Char('|'));
        // Joins everything after the second bar again, because a value may hold bars itself:
        // "meta|auth_token|17|first-token" has the raw value "17|first-token".
        const QString raw = parts.mid(2).join(QLatin1Char('|'));
        QCOMPARE(repaired.get_raw(parts.at(0), parts.at(1)), raw);
        QCOMPARE(config().get_raw(parts.at(0), parts.at(1)), raw);
    }
    // The rows list just some of the values; this compares all the rest, defaults included,
    // between file and memory.
    QCOMPARE(dump(repaired), dump(config()));

    const QString log = test::read_text(get_logger().file_path());
    QVERIFY2(log.contains(QStringLiteral("config.ini is damaged; kept as ") + aside),
             qPrintable(log));
    QStringList logged;
    // Takes what follows the mark in each matching log line, so time stamps do not matter.
    for (const QString &line : log.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String(" ERROR config.ini: ")))
            logged << line.section(QStringLiteral(" ERROR config.ini: "), 1);
    // The whole list is compared: a problem too many, or in another order, fails as well.
    QCOMPARE(logged, problems);
}

void TestConfig::file_cut_short_gets_backup_keys_back_data()
{
    QTest::addColumn<int>("platform");
    QTest::addColumn<QString>("inclusions");
    QTest::addColumn<QString>("exclusions");
    // The rows are built before the test creates its TempHome, so values that name the home folder
    // are left empty here and filled in by the test. The platform travels as an int and is cast
    // back there.
    QTest::newRow("macOS") << int(Platform::Mac) << DEFAULT_MAC_INCLUSIONS()
                           << QString(); // filled in below, it names this test's home
    QTest::newRow("Linux") << int(Platform::Linux) << QString() << QString(); // below too
    // An unknown system has no default paths: both lists are expected to be empty.
    QTest::newRow("other system") << int(Platform::Other) << QString() << QString();
}

void TestConfig::file_cut_short_gets_backup_keys_back()
{
    QFETCH(int, platform);
    QFETCH(QString, inclusions);
    QFETCH(QString, exclusions);
    test::TempHome home;
    // Asked for after TempHome exists, because the list contains paths inside that home.
    if (Platform(platform) == Platform::Mac)
        exclusions = DEFAULT_MAC_EXCLUSIONS();
    if (Platform(platform) == Platform::Linux) {
        inclusions = home.user_home();
        exclusions = DEFAULT_LINUX_EXCLUSIONS();
    }
    // Cut at a line end: the file parses, but the schedule and both path lists are gone.
    QByteArray cut = QByteArray(SIGNED_IN_TEXT);
    // The text now ends after "computer_name = ann-laptop". That is valid INI, so nothing is
    // reported as damage, and the gaps must be found by looking for missing keys.
    cut.truncate(cut.indexOf("backup_schedule"));
    write_bytes(CONFIG_PATH(), cut);
    // Set by hand so that the warnings looked for at the end reach the log; init_log_level() is
    // called after the upgrade has written them.
    get_logger().set_level(LogLevel::Warning);
    // Calls the steps of start-up one by one instead of init_config(), since add_new_variables()
    // takes the platform here: the defaults of each system can be tested on any machine.
    load_config_at_start();
    QVERIFY(add_new_variables(Platform(platform)));
    init_log_level();

    IniFile saved;
    QVERIFY(saved.read_file(CONFIG_PATH()));
    // The same values are expected on disk and in memory; a repair that reached just one of them
    // would be lost or come back later.
    for (const IniFile *ini : {&saved, &config()}) {
        // A fresh file has an empty schedule, but this user was already signed in: with an empty
        // one the backups would quietly stop.
        QCOMPARE(ini->get(QStringLiteral("general"), QStringLiteral("backup_schedule")),
                 QStringLiteral("Automatic"));
        QCOMPARE(ini->get(QStringLiteral("inclusions"), QStringLiteral("paths")), inclusions);
        QCOMPARE(ini->get(QStringLiteral("exclusions"), QStringLiteral("paths")), exclusions);
        QCOMPARE(ini->get(QStringLiteral("meta"), QStringLiteral("username")),
                 QStringLiteral("ann"));
    }
    const QString log = test::read_text(get_logger().file_path());
    // Each key that was filled in has its own warning, so the log shows that these are defaults
    // and not the user's choices.
    for (const char *what : {"no backup_schedule in [general]", "no paths in [inclusions]",
                             "no paths in [exclusions]"})
        QVERIFY2(log.contains(QLatin1String(" WARNING config.ini had ") + QLatin1String(what)),
                 qPrintable(log));
}

void TestConfig::unusable_file_at_start_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("goes_on");
    // A link can be moved aside and replaced by a fresh file. A folder may hold the user's own
    // data, so start-up gives up instead.
    QTest::newRow("a folder named config.ini") << "folder" << false;
    QTest::newRow("a link to nothing") << "dangling link" << true;
}

void TestConfig::unusable_file_at_start()
{
    QFETCH(QString, kind);
    QFETCH(bool, goes_on);
    test::TempHome home;
    const QString aside = CONFIG_PATH() + QStringLiteral(".broken-20240305-101500");
    // Creates config.ini as a folder with another one inside, so the check below can tell whether
    // its contents were left alone.
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(CONFIG_PATH() + QStringLiteral("/inside")));
    else
        QVERIFY(QFile::link(home.user_home() + QStringLiteral("/gone.ini"), CONFIG_PATH()));

    const ConfigStartResult result = init_config();
    QCOMPARE(result.ok, goes_on);
    // Whatever happens, the program has the fresh values to go on (or end) with.
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("initialized")),
             QStringLiteral("no"));
    const QString log = test::read_text(get_logger().file_path());
    if (goes_on) {
        // isSymLink() looks at the link itself, whereas exists() follows it and would say false
        // for a link to nothing. The link was moved, not the file it names.
        QVERIFY(QFileInfo(aside).isSymLink());
        QCOMPARE(QString::fromUtf8(test::read_bytes(CONFIG_PATH())), QString::fromUtf8(FRESH_TEXT));
        QVERIFY2(log.contains(
                     QStringLiteral("config.ini cannot be read (it is a link to nothing); kept as ")
                     + aside),
                 qPrintable(log));
    } else {
        // The caller ends the program with this code; it must differ from 0, or the failed start
        // would look like a normal end.
        QCOMPARE(result.exit_code, CONFIG_UNUSABLE_EXIT_CODE);
        QVERIFY(result.exit_code != 0);
        // The folder is the user's: left where it is, with what it holds.
        QVERIFY(QFileInfo(CONFIG_PATH() + QStringLiteral("/inside")).isDir());
        // The folder must not have been renamed either, not even to the name that damaged files
        // get.
        QVERIFY(!QFileInfo::exists(aside));
        QVERIFY(result.message.contains(QLatin1String("it is a folder")));
        QVERIFY2(log.contains(QLatin1String(" CRITICAL ") + result.message), qPrintable(log));
    }
}

// Start-up has two steps. load_config_at_start() just reads, so an instance that finds another one
// running can leave without a trace; settle_config_at_start() then does the repairs and the
// tidying.
void TestConfig::refused_instance_only_reads()
{
    test::TempHome home;
    // The second username makes the file damaged, so there is something that the first step could
    // wrongly repair.
    const QByteArray damaged("[meta]\nusername = ann\nusername = again\n");
    write_bytes(CONFIG_PATH(), damaged);
    // A temporary file of a save, left by an instance killed a while ago (a
    // younger one could be a write in flight, which start-up leaves alone).
    const QString saving
        = CONFIG_PATH() + QLatin1String(TEMPORARY_FILE_MARK) + QStringLiteral("Ab3dE9");
    // Named like the temporary files of a save: the path of config.ini, the mark, and a random
    // ending.
    write_bytes(saving, "[meta]\n");
    {
        QFile file(saving);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Five seconds past the age limit, counted from the real clock and not the pinned one, so
        // that the file counts as left over.
        QVERIFY(file.setFileTime(
            QDateTime::currentDateTime().addSecs(-LEFTOVER_MIN_AGE_SECONDS - 5),
            QFileDevice::FileModificationTime));
    }
    // Taken once both files are in place. entryList() sorts by name, so the two listings can be
    // compared directly.
    const QStringList before = QDir(HOME_PATH()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    load_config_at_start();
    // Up to the liveness test nothing is written, moved or removed...
    QCOMPARE(QDir(HOME_PATH()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    // The names alone would not show a file repaired in place, so its bytes are compared too.
    QCOMPARE(test::read_bytes(CONFIG_PATH()), damaged);
    QVERIFY(QFile::exists(saving));
    // ...yet the instance knows what the file holds.
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("username")),
             QStringLiteral("ann"));

    // The instance that goes on repairs.
    QVERIFY(settle_config_at_start().ok);
    QVERIFY(!QFile::exists(saving));
    QCOMPARE(test::read_bytes(CONFIG_PATH() + QStringLiteral(".broken-20240305-101500")), damaged);
    IniFile repaired;
    QVERIFY(repaired.read_file(CONFIG_PATH()));
    QCOMPARE(repaired.get(QStringLiteral("meta"), QStringLiteral("username")),
             QStringLiteral("ann"));
}

void TestConfig::load_merges_into_memory()
{
    test::TempHome home;
    // A missing file changes nothing.
    config().add_section(QStringLiteral("meta"));
    config().set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("memory"));
    load_config();
    // After loading a missing file, memory holds exactly the one value set above: no defaults are
    // added by a plain load.
    QCOMPARE(dump(config()), QStringList {QStringLiteral("meta|username|memory")});

    config().set(QStringLiteral("meta"), QStringLiteral("only_in_memory"), QStringLiteral("kept"));
    config().add_section(QStringLiteral("extra"));
    config().set(QStringLiteral("extra"), QStringLiteral("k"), QStringLiteral("v"));
    test::write_text(CONFIG_PATH(),
                     QStringLiteral("[meta]\nusername = from-file\nauth_token = t\n"
                                    "[general]\nlanguage = it\n"));
    load_config();
    // The file wins where both have a key. Keys and sections known to memory alone stay, and keep
    // their places: only_in_memory comes before the new auth_token, and extra before the new
    // general.
    QCOMPARE(dump(config()),
             (QStringList {QStringLiteral("meta|username|from-file"),
                           QStringLiteral("meta|only_in_memory|kept"),
                           QStringLiteral("meta|auth_token|t"), QStringLiteral("extra|k|v"),
                           QStringLiteral("general|language|it")}));

    // A file that cannot be parsed leaves memory as it was.
    test::write_text(CONFIG_PATH(), QStringLiteral("[meta]\nusername = other\nusername = again\n"));
    // A load during the run throws where start-up would repair. The username read before,
    // "from-file", shows that not even the first, valid line of the broken file was taken over.
    QVERIFY_THROWS_EXCEPTION(ConfigParseError, load_config());
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("username")),
             QStringLiteral("from-file"));
}

void TestConfig::reload_reads_only_a_changed_file_data()
{
    QTest::addColumn<QString>("change");
    // Whether the reload after the change reads the file (every language name
    // has two letters: the file keeps its size).
    QTest::addColumn<bool>("read_again");
    QTest::addColumn<QString>("language");
    // The one row where the reload may skip the file.
    QTest::newRow("unchanged") << "unchanged" << false << "en";
    QTest::newRow("replaced, same size and time") << "replaced" << true << "fr";
    QTest::newRow("edited in place, same size") << "edited in place" << true << "it";
    // The hardest case: the same file, size and time. It is noticed just because a file with so
    // recent a time is read again in any case.
    QTest::newRow("edited in place, time kept, while recent")
        << "edited in place, time kept" << true << "pl";
    QTest::newRow("deleted") << "deleted" << true << "en";
    QTest::newRow("deleted, then made again with the old size and time")
        << "recreated" << true << "hu";
    // The file has not changed, but memory no longer matches it, so the reload must bring back
    // "en".
    QTest::newRow("changed in memory") << "changed in memory" << true << "en";
    QTest::newRow("saved by this process") << "saved" << true << "es";
    QTest::newRow("broken, then good again with the old stamp") << "broken" << true << "fr";
}

void TestConfig::reload_reads_only_a_changed_file()
{
    QFETCH(QString, change);
    QFETCH(bool, read_again);
    QFETCH(QString, language);
    test::TempHome home;
    const QString path = CONFIG_PATH();
    const QString general = QStringLiteral("general");
    // Two letters for each language give texts of equal length, so the size cannot give the change
    // away.
    auto text = [](const char *name) {
        return QStringLiteral("[general]\nlanguage = %1\n").arg(QLatin1String(name));
    };
    // Long ago, or (for the file still changing) ahead of the clock.
    const QDateTime stamp_time = change == QLatin1String("edited in place, time kept")
        ? QDateTime::currentDateTimeUtc().addSecs(3600)
        : QDateTime::currentDateTimeUtc().addSecs(-3600);
    // Every row starts from the same state: a file with "en" and a known time, loaded once so that
    // its stamp is remembered.
    test::write_text(path, text("en"));
    set_modified(path, stamp_time);
    load_config();
    QCOMPARE(config().get(general, QStringLiteral("language")), QStringLiteral("en"));

    if (change == QLatin1String("replaced")) {
        // The new file takes the old one's place with the same size and time; what is left to tell
        // them apart is that it is another file.
        QVERIFY(write_file_atomic(path, text("fr").toUtf8()));
        set_modified(path, stamp_time);
    } else if (change == QLatin1String("edited in place")) {
        // The time is not set back here, so the file now bears the time of this write, an hour
        // after the remembered one.
        test::write_text(path, text("it"));
    } else if (change == QLatin1String("edited in place, time kept")) {
        // Nothing about the file differs from the remembered stamp except its text. The stamp lies
        // an hour ahead of the clock, so the file still counts as one that may be changing.
        test::write_text(path, text("pl"));
        set_modified(path, stamp_time);
    } else if (change == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("recreated")) {
        QVERIFY(QFile::remove(path));
        // This load finds no file and has to forget the remembered stamp. If it kept it, the file
        // made next, with the old size and time, could pass for the old one.
        load_config();
        test::write_text(path, text("hu"));
        set_modified(path, stamp_time);
    } else if (change == QLatin1String("changed in memory")) {
        config().set(general, QStringLiteral("language"), QStringLiteral("ru"));
    } else if (change == QLatin1String("saved")) {
        // Changing and saving in one transaction lets no other thread reload the old file in
        // between. The next load still reads the file once, and finds the value just saved.
        config().transaction([&](IniFile &c) {
            c.set(general, QStringLiteral("language"), QStringLiteral("es"));
            save_config();
        });
    } else if (change == QLatin1String("broken")) {
        // The repeated key makes this load fail. A failed load must not leave a stamp behind that
        // lets the good file below be skipped.
        test::write_text(path, QStringLiteral("[general]\nlanguage = de\nlanguage = de\n"));
        QVERIFY_THROWS_EXCEPTION(ConfigParseError, load_config());
        test::write_text(path, text("fr"));
        set_modified(path, stamp_time);
    }
    // Counted from here, because some of the changes above load the file themselves.
    const quint64 reads = config_file_reads();
    load_config();
    // Trying to read a deleted file counts as a read too, which is why that row expects one.
    QCOMPARE(config_file_reads() - reads, read_again ? 1u : 0u);
    QCOMPARE(config().get(general, QStringLiteral("language")), language);
    // A file seen unchanged stays so: later reloads do not read it either.
    if (!read_again) {
        load_config();
        QCOMPARE(config_file_reads(), reads);
    }
}

void TestConfig::logout_and_sign_in_again()
{
    test::TempHome home;
    const QString copy_path = home.program_home() + QStringLiteral("/ann.ini");
    // Covers the whole way of one user: log-out, a fresh start, sign-in with a new token, and the
    // old settings back again.
    test::write_text(CONFIG_PATH(), QString::fromUtf8(SIGNED_IN_TEXT));
    init_config();

    copy_config_with_username();
    // The copy holds all settings, but its token is empty: the log-out must not leave a usable
    // sign-in on disk.
    QCOMPARE(QString::fromUtf8(test::read_bytes(copy_path)), with_token(SIGNED_IN_TEXT, QString()));
    QVERIFY(!QFile::exists(CONFIG_PATH()));
    QCOMPARE(m_printed,
             (QStringList {QStringLiteral("Config file saved as ") + copy_path,
                           QStringLiteral("Deleted old config file: ") + CONFIG_PATH()}));
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("auth_token")), QString());

    // The relaunched program starts fresh; the sign-in stores a new token.
    m_printed.clear();
    // Emptied as it would be in a new process; otherwise the old values would stay in memory and
    // end up in the fresh file.
    config().clear();
    init_config();
    QVERIFY(is_user_config_path_exists(QStringLiteral("ann")));
    // The new token is set and saved before the restore, because the restore takes all else from
    // the copy and just the token from the current configuration.
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"),
                 QStringLiteral("18|second-token"));
    save_config();
    QVERIFY(restore_config_from_username(QStringLiteral("ann")));
    const QString restored = with_token(SIGNED_IN_TEXT, QStringLiteral("18|second-token"));
    QCOMPARE(QString::fromUtf8(test::read_bytes(CONFIG_PATH())), restored);
    // The copy is used up by the restore, so a later log-out starts without an old one.
    QVERIFY(!QFile::exists(copy_path));
    QCOMPARE(m_printed,
             QStringList {QStringLiteral("Config restored from ") + copy_path
                          + QStringLiteral(" to ") + CONFIG_PATH()
                          + QStringLiteral(", keeping auth_token intact.")});
    IniFile expected;
    expected.read_string(restored);
    // The restore changes memory as well; without that, the next save would overwrite the restored
    // file with the fresh values.
    QCOMPARE(dump(config()), dump(expected));
    // Read through get(), the "50%%" of the file is "50%" again: the copy and the restore have not
    // escaped the percent sign a second time.
    QCOMPARE(config().get(QStringLiteral("inclusions"), QStringLiteral("paths")),
             QStringLiteral("/home/ann/Documents,/home/ann/50% done"));
}

void TestConfig::sign_in_under_another_name_keeps_copy()
{
    test::TempHome home;
    const QString copy_path = home.program_home() + QStringLiteral("/ann.ini");
    test::write_text(copy_path, with_token(SIGNED_IN_TEXT, QString()));
    init_config();
    // Taken after start-up, so it is the fresh file that the failed restore must leave alone.
    const QByteArray fresh = test::read_bytes(CONFIG_PATH());

    QVERIFY(!is_user_config_path_exists(QStringLiteral("bob")));
    // The check prints a line when it finds no copy, and stays silent when it finds one, as the
    // end of this test shows.
    QCOMPARE(m_printed, QStringList {QStringLiteral("Config file for user 'bob' not found.")});
    // A restore without a copy reports false and changes neither file. Ann's copy stays for the
    // day she signs in again.
    QVERIFY(!restore_config_from_username(QStringLiteral("bob")));
    QCOMPARE(test::read_bytes(copy_path), with_token(SIGNED_IN_TEXT, QString()).toUtf8());
    QCOMPARE(test::read_bytes(CONFIG_PATH()), fresh);

    m_printed.clear();
    QVERIFY(is_user_config_path_exists(QStringLiteral("ann")));
    QVERIFY(m_printed.isEmpty());
}

void TestConfig::logout_without_user_name()
{
    test::TempHome home;
    // The fresh text has no username; a token is put in so that the test can see what becomes of
    // it.
    test::write_text(
        CONFIG_PATH(),
        QString::fromUtf8(FRESH_TEXT)
            .replace(QStringLiteral("auth_token = \n"), QStringLiteral("auth_token = tok\n")));
    init_config();
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    QString message;
    // Caught by hand to compare the wording. If nothing is thrown, the message stays empty and the
    // comparison below fails.
    try {
        copy_config_with_username();
    } catch (const ConfigError &e) {
        message = e.message();
    }
    QCOMPARE(message, QStringLiteral("Username is not set in config."));
    // The token is gone from memory although the log-out failed, while the file keeps the bytes it
    // had.
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("auth_token")), QString());
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
    // No copy was made under some other name, and nothing was printed that would claim one.
    QCOMPARE(QDir(HOME_PATH()).entryList({QStringLiteral("*.ini")}, QDir::Files),
             QStringList {QStringLiteral("config.ini")});
    QVERIFY(m_printed.isEmpty());
}

void TestConfig::logout_with_unusable_user_name_data()
{
    QTest::addColumn<QString>("username");
    // "config" would name config.ini itself: the copy would replace it and be deleted.
    QTest::newRow("config") << "config";
    // On a file system that ignores case, Config.ini is the same file as config.ini.
    QTest::newRow("Config") << "Config";
    // The user name becomes part of a file name, so separators and ".." would lead the copy out of
    // the program's folder or into one below it. A backslash is a separator on Windows.
    QTest::newRow("parent folder") << "../ann";
    QTest::newRow("sub folder") << "a/b";
    QTest::newRow("backslash") << "a\\b";
}

void TestConfig::logout_with_unusable_user_name()
{
    QFETCH(QString, username);
    test::TempHome home;
    test::write_text(CONFIG_PATH(), QString::fromUtf8(SIGNED_IN_TEXT));
    init_config();
    // set_text() takes the name as plain text, so it gets as far as the log-out, which has to
    // refuse it.
    config().set_text(QStringLiteral("meta"), QStringLiteral("username"), username);
    save_config();
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    QVERIFY_THROWS_EXCEPTION(ConfigError, copy_config_with_username());
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
    QCOMPARE(QDir(HOME_PATH()).entryList({QStringLiteral("*.ini")}, QDir::Files),
             QStringList {QStringLiteral("config.ini")});
    // Looks outside the program's folder too, since a name like "../ann" points there.
    QVERIFY(QDir(home.user_home()).entryList({QStringLiteral("*.ini")}, QDir::Files).isEmpty());
    // Looking for a copy and restoring one use the same names, so they must refuse them as well;
    // here that means false and not an exception.
    QVERIFY(!is_user_config_path_exists(username));
    QVERIFY(!restore_config_from_username(username));
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
}

void TestConfig::logout_when_config_cannot_be_deleted()
{
    test::TempHome home;
    test::write_text(CONFIG_PATH(), QString::fromUtf8(SIGNED_IN_TEXT));
    init_config();
    // A folder in config.ini's place cannot be deleted as a file: the logout must
    // say so rather than report the file deleted.
    QVERIFY(QFile::remove(CONFIG_PATH()));
    // With something inside, the folder cannot be removed by a plain delete of any kind.
    QVERIFY(QDir().mkpath(CONFIG_PATH() + QStringLiteral("/inside")));
    QVERIFY_THROWS_EXCEPTION(ConfigError, copy_config_with_username());
    // The first step worked: the copy was written, from memory, since config.ini is no file by
    // now. The line about the deleted file must be missing.
    QCOMPARE(m_printed,
             QStringList {QStringLiteral("Config file saved as ") + HOME_PATH()
                          + QStringLiteral("/ann.ini")});
}

// Each row gives a text, whether the strict reader takes it, and the values it yields in the form
// of dump(). The rows for texts that fail leave the values empty, as reader_rules() does not look
// at them.
void TestConfig::reader_rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("keys lower case") << "[S]\nKey = 1\nOTHER: 2\n"
                                     << true << QStringList {"S|key|1", "S|other|2"};
    QTest::newRow("colon delimiter") << "[s]\nk: v\n" << true << QStringList {"s|k|v"};
    // Whichever of "=" and ":" comes first ends the key: "url = a=b:c" splits at the first "=",
    // and "k:v=w" at the colon.
    QTest::newRow("first delimiter splits") << "[s]\nurl = a=b:c\nk:v=w\n"
                                            << true << QStringList {"s|url|a=b:c", "s|k|v=w"};
    QTest::newRow("comments") << "# top\n[s]\n; note\nk = v\n  # indented comment\n"
                              << true << QStringList {"s|k|v"};
    QTest::newRow("hash inside a value is text") << "[s]\nk = v # not a comment\n"
                                                 << true << QStringList {"s|k|v # not a comment"};
    // Indented lines belong to the value above. They are joined by a line feed, and their
    // indentation is dropped.
    QTest::newRow("continuation lines")
        << "[s]\nk = first\n  second\n\tthird\nj = 2\n"
        << true << QStringList {"s|k|first\nsecond\nthird", "s|j|2"};
    // A comment between two lines of a value disappears without ending the value.
    QTest::newRow("comment inside continuation") << "[s]\nk = a\n# c\n  b\n"
                                                 << true << QStringList {"s|k|a\nb"};
    // An empty line inside a value is kept as long as an indented line follows; the row after this
    // one shows that empty lines at the end are dropped.
    QTest::newRow("empty line inside value") << "[s]\nk = a\n\n  b\n"
                                             << true << QStringList {"s|k|a\n\nb"};
    QTest::newRow("trailing empty lines dropped") << "[s]\nk = a\n\n\n[t]\n"
                                                  << true << QStringList {"s|k|a"};
    // Indentation decides before the brackets do: "  [t]" is a second line of k, not a section.
    // The writer can rely on this for texts of several lines.
    QTest::newRow("indented header continues a value") << "[s]\nk = v\n  [t]\n"
                                                       << true << QStringList {"s|k|v\n[t]"};
    QTest::newRow("white space around keys and values")
        << "[s]\n   spaced key \t=   value  with  inner   \n"
        << true << QStringList {"s|spaced key|value  with  inner"};
    QTest::newRow("empty values") << "[s]\nk =\nj = \n" << true << QStringList {"s|k|", "s|j|"};
    // White space inside the brackets is part of the name: "[ s ]" and "[s]" are two sections.
    QTest::newRow("header text kept as is") << "[ s ]\nk=v\n" << true << QStringList {" s |k|v"};
    QTest::newRow("same key in two sections") << "[s]\nk=1\n[t]\nk=2\n"
                                              << true << QStringList {"s|k|1", "t|k|2"};
    QTest::newRow("CRLF") << "[s]\r\nk = v\r\nj = w \r\n  more\r\n"
                          << true << QStringList {"s|k|v", "s|j|w\nmore"};
    QTest::newRow("non-ASCII") << "[s]\nname = Jürgen – 東京\n"
                               << true << QStringList {"s|name|Jürgen – 東京"};
    QTest::newRow("nothing") << "" << true << QStringList {};
    // From here on the strict reader refuses the text. Reading with a list of problems, as
    // start-up does, drops such lines instead.
    QTest::newRow("duplicate section") << "[s]\nk=1\n[t]\n[s]\n" << false << QStringList {};
    QTest::newRow("duplicate key any case") << "[s]\nk=1\nK=2\n" << false << QStringList {};
    QTest::newRow("line outside a section") << "k = v\n[s]\n" << false << QStringList {};
    // There is no value yet that the indented line could continue, so it counts as a line outside
    // any section.
    QTest::newRow("continuation before any section") << "  k = v\n" << false << QStringList {};
    QTest::newRow("no delimiter") << "[s]\njust words\n" << false << QStringList {};
    QTest::newRow("empty key") << "[s]\n= v\n" << false << QStringList {};
}

void TestConfig::reader_rules()
{
    QFETCH(QString, text);
    QFETCH(bool, parses);
    QFETCH(QStringList, values);
    IniFile ini;
    // A value from before the read shows two rules at once: reading adds to what is there, and a
    // failed read leaves it alone.
    ini.add_section(QStringLiteral("before"));
    ini.set(QStringLiteral("before"), QStringLiteral("kept"), QStringLiteral("yes"));
    if (!parses) {
        QVERIFY_THROWS_EXCEPTION(ConfigParseError, ini.read_string(text));
        // A failed read changes nothing.
        QCOMPARE(dump(ini), QStringList {QStringLiteral("before|kept|yes")});
        return;
    }
    ini.read_string(text);
    // Sections already present come first in the dump, ahead of those just read.
    values.prepend(QStringLiteral("before|kept|yes"));
    QCOMPARE(dump(ini), values);
}

void TestConfig::file_line_ends_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("LF") << QByteArray("[s]\nk = v\n  w\n");
    QTest::newRow("CRLF") << QByteArray("[s]\r\nk = v\r\n  w\r\n");
    // A carriage return alone ends a line as well. All four rows must give the same value, "v" and
    // "w" joined by a line feed.
    QTest::newRow("CR") << QByteArray("[s]\rk = v\r  w\r");
    // The mark must not become part of the first line, or "[s]" would not be seen as a header.
    // This row also ends without a line end.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf[s]\nk = v\n  w");
}

void TestConfig::file_line_ends()
{
    QFETCH(QByteArray, content);
    test::TempHome home;
    write_bytes(CONFIG_PATH(), content);
    IniFile ini;
    QVERIFY(ini.read_file(CONFIG_PATH()));
    QCOMPARE(dump(ini), QStringList {QStringLiteral("s|k|v\nw")});
    // A missing file is reported by false, not by an exception, so a caller can tell it from a
    // damaged one.
    QVERIFY(!ini.read_file(CONFIG_PATH() + QStringLiteral(".missing")));
}

// Each row gives a text, the key to read, and the value or a failure. In the last row each level
// repeats the one below ten times, so a8 would hold a0 a hundred million times. It is just eight
// references deep, so the limit on depth does not stop it; the growth itself must be limited.
void TestConfig::interpolation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("resolves");
    QTest::addColumn<QString>("value");

    QTest::newRow("escaped percent") << "[s]\nk = 50%%\n"
                                     << "k" << true << "50%";
    QTest::newRow("two escapes") << "[s]\nk = %%%%\n"
                                 << "k" << true << "%%";
    QTest::newRow("reference") << "[s]\na = x\nk = %(a)s/y\n"
                               << "k" << true << "x/y";
    QTest::newRow("reference any case") << "[s]\nA = x\nk = %(A)s\n"
                                        << "k" << true << "x";
    // Resolved from the inside out: a is "1", b becomes "12", and k becomes "123".
    QTest::newRow("nested references") << "[s]\na = 1\nb = %(a)s2\nk = %(b)s3\n"
                                       << "k" << true << "123";
    // The "5%%" is unescaped once, where it stands. If the result were scanned again, the
    // remaining "5%" would fail as a lone percent sign.
    QTest::newRow("referenced escape") << "[s]\na = 5%%\nk = %(a)s\n"
                                       << "k" << true << "5%";
    // Keys in [DEFAULT] can be referred to from each section; a key of another ordinary section
    // cannot, as a row below shows.
    QTest::newRow("default section") << "[DEFAULT]\nroot = /r\n[s]\nk = %(root)s/x\n"
                                     << "k" << true << "/r/x";
    // From k to a10 there are ten references, the most that is allowed; the next row has eleven
    // and is refused.
    QTest::newRow("ten levels") << "[s]\nk = %(a1)s\na1 = %(a2)s\na2 = %(a3)s\na3 = %(a4)s\n"
                                   "a4 = %(a5)s\na5 = %(a6)s\na6 = %(a7)s\na7 = %(a8)s\n"
                                   "a8 = %(a9)s\na9 = %(a10)s\na10 = end\n"
                                << "k" << true << "end";
    QTest::newRow("eleven levels") << "[s]\nk = %(a1)s\na1 = %(a2)s\na2 = %(a3)s\na3 = %(a4)s\n"
                                      "a4 = %(a5)s\na5 = %(a6)s\na6 = %(a7)s\na7 = %(a8)s\n"
                                      "a8 = %(a9)s\na9 = %(a10)s\na10 = %(a11)s\na11 = end\n"
                                   << "k" << false << "";
    // This row and the next would never end without the limit on depth.
    QTest::newRow("refers to itself") << "[s]\nk = %(k)s\n"
                                      << "k" << false << "";
    QTest::newRow("mutual references") << "[s]\na = %(b)s\nb = %(a)s\nk = %(a)s\n"
                                       << "k" << false << "";
    QTest::newRow("missing key") << "[s]\nk = %(nope)s\n"
                                 << "k" << false << "";
    QTest::newRow("key of another section") << "[s]\nk = %(a)s\n[t]\na = 1\n"
                                            << "k" << false << "";
    QTest::newRow("lone percent") << "[s]\nk = 50%\n"
                                  << "k" << false << "";
    QTest::newRow("percent and letter") << "[s]\nk = %x\n"
                                        << "k" << false << "";
    QTest::newRow("unterminated reference") << "[s]\nk = %(a\n"
                                            << "k" << false << "";
    // The reference has to end in ")s"; the closing bracket alone is not enough, even though the
    // key exists.
    QTest::newRow("reference without s") << "[s]\na = 1\nk = %(a)\n"
                                         << "k" << false << "";
    // Keys referring to each other many times over are refused instead of
    // growing the value without bound.
    QTest::newRow("exponential growth")
        << "[s]\na0 = xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
           "a1 = %(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%%\n"
           "a2 = %(a1)s%(a1)s%(a1)s%(a1)s%(a1)s%(a1)s%(a1)s%(a1)s%(a1)s%(a1)s\n"
           "a3 = %(a2)s%(a2)s%(a2)s%(a2)s%(a2)s%(a2)s%(a2)s%(a2)s%(a2)s%(a2)s\n"
           "a4 = %(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s\n"
           "a5 = %(a4)s%(a4)s%(a4)s%(a4)s%(a4)s%(a4)s%(a4)s%(a4)s%(a4)s%(a4)s\n"
           "a6 = %(a5)s%(a5)s%(a5)s%(a5)s%(a5)s%(a5)s%(a5)s%(a5)s%(a5)s%(a5)s\n"
           "a7 = %(a6)s%(a6)s%(a6)s%(a6)s%(a6)s%(a6)s%(a6)s%(a6)s%(a6)s%(a6)s\n"
           "a8 = %(a7)s%(a7)s%(a7)s%(a7)s%(a7)s%(a7)s%(a7)s%(a7)s%(a7)s%(a7)s\n"
        << "a8" << false << "";
}

void TestConfig::interpolation()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(bool, resolves);
    QFETCH(QString, value);
    IniFile ini;
    // Values are stored as they are; only reading resolves them.
    ini.read_string(text);
    if (resolves) {
        QCOMPARE(ini.get(QStringLiteral("s"), key), value);
        // Read a second time with a fallback, which must not replace a value that is there.
        QCOMPARE(ini.get(QStringLiteral("s"), key, QStringLiteral("fallback")), value);
    } else {
        QVERIFY_THROWS_EXCEPTION(InterpolationError, ini.get(QStringLiteral("s"), key));
        // A fallback is for a missing key, not for a value that cannot be read.
        QVERIFY_THROWS_EXCEPTION(InterpolationError,
                                 ini.get(QStringLiteral("s"), key, QStringLiteral("fallback")));
    }
    // get_raw() does not resolve anything, so a value that get() refuses can still be read and
    // shown as it was written.
    QVERIFY(!ini.get_raw(QStringLiteral("s"), key).isEmpty());
}

void TestConfig::set_checks_percent_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "C:/Users" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("escaped") << "50%% off" << true;
    // Just the form is checked when a value is set. The key "other" does not exist, and that shows
    // when the value is read.
    QTest::newRow("reference") << "%(other)s/x" << true;
    QTest::newRow("mixed") << "a%%b%(c)s%%" << true;
    QTest::newRow("lone percent") << "%" << false;
    QTest::newRow("percent at the end") << "50%" << false;
    QTest::newRow("percent and letter") << "%x" << false;
    QTest::newRow("unterminated reference") << "%(" << false;
    QTest::newRow("reference without s") << "%(a)" << false;
    // The first two signs make an escape and the third stands alone, so an odd number in a row is
    // refused.
    QTest::newRow("three percents") << "%%%" << false;
}

void TestConfig::set_checks_percent()
{
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    IniFile ini;
    ini.add_section(QStringLiteral("s"));
    // Gives the refused rows a value that must still be there afterwards.
    ini.set(QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("old"));
    if (accepted) {
        ini.set(QStringLiteral("s"), QStringLiteral("k"), value);
        QCOMPARE(ini.get_raw(QStringLiteral("s"), QStringLiteral("k")), value);
    } else {
        QVERIFY_THROWS_EXCEPTION(InterpolationError,
                                 ini.set(QStringLiteral("s"), QStringLiteral("k"), value));
        QCOMPARE(ini.get(QStringLiteral("s"), QStringLiteral("k")), QStringLiteral("old"));
    }
    // set() does not create a section: add_section() has to come first.
    QVERIFY_THROWS_EXCEPTION(NoSectionError,
                             ini.set(QStringLiteral("none"), QStringLiteral("k"), QString()));
}

// The very texts that set() would refuse or resolve. set_text() has to take them as they are and
// give them back unchanged.
void TestConfig::set_text_keeps_user_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("path with percent") << "C:/50% off";
    QTest::newRow("lone percent") << "%";
    QTest::newRow("escape-like") << "%%";
    // Must come back as these characters, not as the value of the username.
    QTest::newRow("reference-like") << "%(username)s";
    QTest::newRow("several") << "100% sure, 5% less, %(x";
    QTest::newRow("non-ASCII") << "Büro – 50 %";
}

void TestConfig::set_text_keeps_user_text()
{
    QFETCH(QString, text);
    test::TempHome home(true);
    config().set_text(QStringLiteral("general"), QStringLiteral("computer_name"), text);
    // Checked in memory first and then through the file, with a separate IniFile, so an error in
    // escaping can be told from one in writing.
    QCOMPARE(config().get(QStringLiteral("general"), QStringLiteral("computer_name")), text);
    save_config();
    IniFile reread;
    QVERIFY(reread.read_file(CONFIG_PATH()));
    QCOMPARE(reread.get(QStringLiteral("general"), QStringLiteral("computer_name")), text);
}

void TestConfig::set_text_refuses_what_cannot_read_back_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal"); // empty: stored, and it reads back from the file
    QTest::newRow("plain") << "ann-laptop"
                           << "";
    // Texts of several lines are stored as continuation lines, which the reader joins again with
    // line feeds.
    QTest::newRow("line breaks") << "first\nsecond\nthird"
                                 << "";
    QTest::newRow("hash inside a line") << "a # b\nc ; d"
                                        << "";
    // As a second line of the value, "[meta]" is written indented, and so the reader does not take
    // it for a header.
    QTest::newRow("a line that looks like a section") << "a\n[meta]"
                                                      << "";
    QTest::newRow("empty line inside") << "a\n\nb"
                                       << "";
    QTest::newRow("non-ASCII") << "Büro 🎉 東京"
                               << "";
    // The reader takes a carriage return for a line end, so the text would come back with a line
    // feed in its place.
    QTest::newRow("carriage return") << "ann\rlaptop"
                                     << "a carriage return";
    QTest::newRow("Windows line end") << "first\r\nsecond"
                                      << "a carriage return";
    // At the start of a further line, "#" or ";" makes a comment even when indented, and the
    // reader would drop that line. Inside a line they are plain text, as a row above shows.
    QTest::newRow("line starting with a hash") << "first\n#second"
                                               << "'#' or ';'";
    QTest::newRow("line starting with a semicolon after spaces") << "first\n  ; second"
                                                                 << "'#' or ';'";
    QTest::newRow("tab") << "a\tb"
                         << "the control character U+0009";
    QTest::newRow("escape") << "a\x1b[31mb"
                            << "the control character U+001B";
    // Put together from parts because a C string would end at the NUL.
    QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
                         << "the control character U+0000";
    QTest::newRow("C1 control") << QString(QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"))
                                << "the control character U+0085";
    // Half of a surrogate pair has no form in UTF-8, so it could not be written to the file and
    // read back.
    QTest::newRow("lone surrogate")
        << QString(QStringLiteral("a") + QChar(0xd800)) << "half of a character";
}

void TestConfig::set_text_refuses_what_cannot_read_back()
{
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    test::TempHome home(true);
    const QString general = QStringLiteral("general");
    const QString key = QStringLiteral("computer_name");
    // A known value in memory and on disk, to show below that a refusal changes neither.
    config().set(general, key, QStringLiteral("old"));
    save_config();
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    if (refusal.isEmpty()) {
        config().transaction([&](IniFile &c) {
            c.set_text(general, key, text);
            save_config();
        });
        // Memory is emptied so that the value compared next can have come from the file alone.
        config().clear();
        load_config();
        QCOMPARE(config().get(general, key), text);
        return;
    }
    try {
        config().set_text(general, key, text);
        // Reached just when set_text() accepted the text; an exception jumps past it.
        QFAIL("the text was taken");
    } catch (const UnstorableValueError &e) {
        QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
        QVERIFY2(e.message().contains(QLatin1String("computer_name")), qPrintable(e.message()));
        // The message is shown and logged; the text itself may be a secret.
        QVERIFY(!e.message().contains(text));
    }
    QCOMPARE(config().get(general, key), QStringLiteral("old"));
    // Saving after the refusal must give the same bytes as before: nothing of the refused text may
    // be waiting in memory.
    save_config();
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
}

void TestConfig::errors_quote_short_printable_excerpts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key"); // read after parsing; empty: the text does not parse
    // A million characters or so, 1 << 20 to be exact: an error that quoted the whole line would
    // flood the log and any message box.
    const QString megabyte(1 << 20, QLatin1Char('x'));
    QByteArray binary;
    // Sixteen rounds through all 256 byte values. As UTF-8 much of it is invalid and turns into
    // replacement characters, and the control characters stay in.
    for (int i = 0; i < 4096; ++i)
        binary += char(i % 256);
    const QString junk = QString::fromUtf8(binary);
    QTest::newRow("a megabyte without delimiter") << "[s]\n" + megabyte << "";
    QTest::newRow("binary before any section") << junk + "\n[s]\n"
                                               << "";
    // Without "=" and ":" there is nothing to split a line at, so the text fails for want of a
    // delimiter and not for some other reason.
    QTest::newRow("binary without delimiter") << "[s]\n"
            + QString(junk)
                  .remove(QLatin1Char('='))
                  .remove(QLatin1Char(':'))
                  .remove(QLatin1Char('\n')) << "";
    QTest::newRow("a long key twice") << "[s]\n" + megabyte + " = 1\n" + megabyte + " = 2\n"
                                      << "";
    QTest::newRow("a long section twice") << "[" + megabyte + "]\n[" + megabyte + "]\n"
                                          << "";
    QTest::newRow("a long value with a bad percent") << "[s]\nk = " + megabyte + "%\n"
                                                     << "k";
    QTest::newRow("a long value with a reference to nothing")
        << "[s]\nk = " + megabyte + "%(none)s\n"
        << "k";
    // The text parses and the value resolves; it fails just because it is no boolean word.
    QTest::newRow("a long boolean") << "[s]\nk = " + megabyte + "\n"
                                    << "k";
}

void TestConfig::errors_quote_short_printable_excerpts()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    auto check = [](const QString &message) {
        // Four quotes of about 80 characters at the most, and the words around them.
        QVERIFY2(message.size() < 500, qPrintable(message.left(500)));
        // Control characters in a message could garble a terminal or split a log line, so none may
        // be quoted as they are.
        for (const QChar c : message)
            QVERIFY2(
                c.isPrint(),
                qPrintable(QStringLiteral("U+%1 in: %2").arg(c.unicode(), 4, 16).arg(message)));
    };
    IniFile ini;
    QStringList problems;
    // Given a list, the reader collects its problems instead of throwing, so these messages are
    // checked apart from the exception below.
    ini.read_string(text, &problems);
    for (const QString &problem : problems)
        check(problem);
    try {
        IniFile strict;
        strict.read_string(text);
        // Reached when the text parses. The row must then name a key, whose reading has to fail.
        QVERIFY(!key.isEmpty());
        // One call covers both kinds of failure: a value that cannot be resolved and one that is
        // no boolean. Both are caught as ConfigError.
        strict.get_boolean(QStringLiteral("s"), key);
        QFAIL("no error");
    } catch (const ConfigError &e) {
        check(e.message());
    }
}

void TestConfig::boolean_words_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("value");
    for (const char *word : {"1", "yes", "YES", "true", "True", "on", "oN"})
        QTest::newRow(word) << word << true << true;
    for (const char *word : {"0", "no", "No", "false", "False", "FALSE", "off", "Off"})
        QTest::newRow(word) << word << true << false;
    // Abbreviations, other numbers and words with something added are refused rather than guessed,
    // and an empty value does not count as false.
    for (const char *word : {"", "2", "y", "n", "enabled", "truee", "yes please"})
        QTest::newRow(qPrintable(QStringLiteral("invalid '%1'").arg(QLatin1String(word))))
            << word << false << false;
}

void TestConfig::boolean_words()
{
    QFETCH(QString, word);
    QFETCH(bool, valid);
    QFETCH(bool, value);
    IniFile ini;
    // The word goes through the reader, as it would from a file edited by hand.
    ini.read_string(QStringLiteral("[general]\nuse_cache = ") + word + QLatin1Char('\n'));
    if (valid)
        QCOMPARE(ini.get_boolean(QStringLiteral("general"), QStringLiteral("use_cache")), value);
    else
        QVERIFY_THROWS_EXCEPTION(
            BooleanValueError,
            ini.get_boolean(QStringLiteral("general"), QStringLiteral("use_cache")));
}

void TestConfig::boolean_written_by_settings_reads_back()
{
    test::TempHome home(true);
    QVERIFY(config().get_boolean(QStringLiteral("general"), QStringLiteral("use_cache")));
    // Written with a capital letter, as in the fresh file's "True"; get_boolean() must take both.
    config().set(QStringLiteral("general"), QStringLiteral("use_cache"), QStringLiteral("False"));
    save_config();
    config().clear();
    load_config();
    QVERIFY(!config().get_boolean(QStringLiteral("general"), QStringLiteral("use_cache")));
    // The fresh file spells this one "no": the two styles stand side by side in one file.
    QVERIFY(!config().get_boolean(QStringLiteral("meta"), QStringLiteral("initialized")));
}

void TestConfig::round_trip_keeps_document_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("fresh") << QString::fromUtf8(FRESH_TEXT);
    // Holds a comment, a colon as delimiter and empty lines inside a value. Comments and
    // delimiters need not survive a write; the values must.
    QTest::newRow("hand-edited") << "# c\n[a]\nK : v\n  w\n\n\n  x\n[DEFAULT]\nd = 1\n[b]\n";
    // Names and values made of the characters that otherwise mark headers and delimiters. The
    // writer must put them down so that the reader splits them in the same places.
    QTest::newRow("odd names") << "[a]b]\n[x = y\nk = ]\n[ s ]\nk = = v\n";
}

void TestConfig::round_trip_keeps_document()
{
    QFETCH(QString, text);
    IniFile first;
    first.read_string(text);
    IniFile second;
    second.read_string(first.to_string());
    QCOMPARE(dump(second), dump(first));
    // Writing what was read back gives the same text again, so repeated saves do not slowly change
    // a file.
    QCOMPARE(second.to_string(), first.to_string());
}

// Writers change and save their own pairs of keys while readers reload the file over and over.
// Three things must hold at all times: a pair matches, no writer finds an older value than its
// last one, and the file on disk is complete.
void TestConfig::concurrent_loads_and_saves()
{
    test::TempHome home(true);
    constexpr int WRITERS = 3;
    constexpr int READERS = 3;
    constexpr int ROUNDS = 60;
    const QString section = QStringLiteral("general");
    // key(1, 'a') is "w1_a"; each writer has an "a" and a "b" of its own.
    auto key = [](int writer, char part) {
        return QStringLiteral("w%1_%2").arg(writer).arg(QLatin1Char(part));
    };
    for (int w = 0; w < WRITERS; ++w) {
        // Starts at "0", which is the value that each writer expects to find in its first round.
        config().set(section, key(w, 'a'), QStringLiteral("0"));
        config().set(section, key(w, 'b'), QStringLiteral("0"));
    }
    save_config();

    QMutex failures_mutex;
    QStringList failures;
    // The threads note their failures in a list, and the main thread judges it after they have
    // ended. Ten entries are enough to see what went wrong.
    auto fail = [&](const QString &what) {
        QMutexLocker lock(&failures_mutex);
        if (failures.size() < 10)
            failures << what;
    };
    // Every pair in a document must match: a writer changes both in one step.
    auto check_pairs = [&](const IniFile &ini, const QString &who) {
        for (int w = 0; w < WRITERS; ++w) {
            // The fallback stands for a lost key. Without it get() would throw, and an exception
            // that leaves a thread ends the whole program.
            const QString a = ini.get(section, key(w, 'a'), QStringLiteral("missing"));
            const QString b = ini.get(section, key(w, 'b'), QStringLiteral("missing"));
            if (a != b || a == QLatin1String("missing"))
                fail(who + QStringLiteral(": pair %1 is %2/%3").arg(w).arg(a, b));
        }
    };
    auto check_file = [&](const QString &who) {
        IniFile on_disk;
        try {
            on_disk.read_file(CONFIG_PATH());
        } catch (const ConfigError &e) {
            fail(who + QStringLiteral(": file unreadable: ") + e.message());
            return;
        }
        // The five sections of a fresh file. Fewer would mean that a reader had seen a file
        // written just in part.
        if (on_disk.sections().size() != 5)
            fail(who + QStringLiteral(": file has sections ")
                 + on_disk.sections().join(QLatin1Char(',')));
        check_pairs(on_disk, who);
    };

    std::atomic<int> writers_left {WRITERS};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        // The number w is copied because the loop goes on changing it. The rest is taken by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            for (int round = 1; round <= ROUNDS; ++round) {
                // Reading the old value, setting both keys and saving form one step, so no reload
                // or other writer can come between them.
                config().transaction([&](IniFile &c) {
                    // Only this writer changes its pair: a reload must never have
                    // brought back an older value.
                    const QString mine = c.get(section, key(w, 'a'));
                    // Round 1 must find "0", round 2 "1", and so on. A reload that took in an
                    // older file would show up here as a smaller number.
                    if (mine != QString::number(round - 1))
                        fail(QStringLiteral("writer %1 round %2 found %3")
                                 .arg(w)
                                 .arg(round)
                                 .arg(mine));
                    c.set(section, key(w, 'a'), QString::number(round));
                    c.set(section, key(w, 'b'), QString::number(round));
                    save_config();
                });
                check_file(QStringLiteral("writer"));
            }
            // Tells the readers when to stop: they run for as long as any writer is still at work.
            --writers_left;
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&] {
            while (writers_left > 0) {
                try {
                    load_config();
                } catch (const ConfigError &e) {
                    fail(QStringLiteral("reader: load failed: ") + e.message());
                }
                // Checked inside a transaction, since otherwise a writer could change the pair
                // between the reading of "a" and of "b".
                config().transaction(
                    [&](IniFile &c) { check_pairs(c, QStringLiteral("reader memory")); });
                check_file(QStringLiteral("reader"));
            }
        });
    }
    // After this no thread is left that could touch the list of failures, so it is read without
    // the lock.
    for (std::thread &t : threads)
        t.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    IniFile final_file;
    QVERIFY(final_file.read_file(CONFIG_PATH()));
    // The last round of each writer must be on disk: no save may have put back an older state of
    // another writer's pair.
    for (int w = 0; w < WRITERS; ++w)
        QCOMPARE(final_file.get(section, key(w, 'a')), QString::number(ROUNDS));
}

// Holds a save in the middle, with two semaphores, and uses the configuration meanwhile. "writing"
// tells the test that the save has got that far, and "go_on" lets it finish.
void TestConfig::save_on_its_way_holds_up_no_reader()
{
    test::TempHome home(true);
    const QString general = QStringLiteral("general");
    const QString language = QStringLiteral("language");
    QSemaphore writing;
    QSemaphore go_on;
    std::atomic<bool> saved {false};
    // The save stops just before its file takes the old one's place, as a slow
    // disk would keep it.
    set_file_replacer([&](const QString &from, const QString &to, QString *error) {
        writing.release();
        // Waits a minute at the most, so that a test that failed does not hang for good. If the
        // main thread were blocked by the save, this wait would run out and the save would finish
        // first.
        go_on.tryAcquire(1, 60000);
        // Then the real replacement takes place, so the file does change in the end.
        return replace_file(from, to, error);
    });
    std::thread saver([&] {
        config().transaction([&](IniFile &c) {
            c.set(general, language, QStringLiteral("de"));
            save_config();
        });
        // Set once the transaction has returned, that is, after the file was replaced.
        saved = true;
    });
    // From here on the save is known to be on hold: memory has "de", while config.ini still has
    // the old language.
    QVERIFY(writing.tryAcquire(1, 60000));
    // Readers and the reload go on meanwhile: none of them waits for the disk...
    QCOMPARE(config().get(general, language), QStringLiteral("de"));
    load_config();
    // Noted before the save is let go. Had the reads above waited for the disk, the save would
    // have been over by now.
    const bool read_before_saved = !saved;
    // ...and the reload, finding the file older than memory, kept memory as it was.
    QCOMPARE(config().get(general, language), QStringLiteral("de"));
    go_on.release();
    saver.join();
    // The replacer refers to local variables of this test, so it must be taken out before they go,
    // and after the thread that uses it has ended.
    set_file_replacer({});
    QVERIFY(read_before_saved);
    IniFile on_disk;
    QVERIFY(on_disk.read_file(CONFIG_PATH()));
    QCOMPARE(on_disk.get(general, language), QStringLiteral("de"));
    // Once the file has caught up, reloads pick up what others write again.
    IniFile edited = on_disk;
    // Written through a separate IniFile, so config() knows nothing of it, as if another process
    // had changed the file. The reload must take "fr", which shows that keeping memory over an
    // older file ends with the save.
    edited.set(general, language, QStringLiteral("fr"));
    edited.write_file(CONFIG_PATH());
    load_config();
    QCOMPARE(config().get(general, language), QStringLiteral("fr"));
}

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
