/*
 * Drives the logger, the clean-up of old log files and the masking of secrets, and checks what
 * reaches the disk or the print sink. Before each test function or data row, init() catches
 * printed lines in m_printed and pins the clock to noon on 2024-06-01; cleanup() takes both away
 * again. Tests that write to disk first make a TempHome, then set the debug level or the clock,
 * then log, and read the day's file back through general_log() and log_lines(). The masking tests
 * need no files: they compare returned text with tables of rows, some of them from the shared
 * hostile bodies.
 */
#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/logger.h"
#include "core/paths.h"
#include "tests/support/hostile_bodies.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace corvane;

namespace {

QString general_log(const QDate &day)
{
    // LOGS_PATH() is asked on each call, so the path belongs to the log folder in force at that
    // moment. Tests call this after their TempHome exists.
    return LOGS_PATH() + QStringLiteral("/general-") + day.toString(Qt::ISODate)
        + QStringLiteral(".txt");
}

QStringList log_lines(const QString &path)
{
    // The newline that ends the last line yields one empty piece, which is dropped below: "a\nb\n"
    // splits into "a", "b" and "" and gives two lines. An empty file gives an empty list. Blank
    // lines elsewhere stay in, so a stray one fails the format check or the line count.
    QStringList lines = test::read_text(path).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Sets debug_level (absent when null) and takes the level from it, as start-up does.
void use_debug_level(const QString &level)
{
    // Null and empty are different cases here: a null QString removes the option, while "" stores
    // an empty value. The rows "absent" and "empty" depend on that difference.
    if (level.isNull())
        config().remove_option(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    else
        config().set_text(QStringLiteral("maintenance"), QStringLiteral("debug_level"), level);
    init_log_level();
}

const QRegularExpression &line_format()
{
    // Group 1 is the level and group 2 the message. Both ends are anchored, so two entries run
    // together cannot pass as a line whose message ends as expected.
    static const QRegularExpression re(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} "
                       "(DEBUG|INFO|WARNING|ERROR|CRITICAL) (.*)$"));
    return re;
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void level_from_configuration_data();
    void level_from_configuration();
    void line_format_and_text();
    void midnight_moves_to_new_file();
    void log_files_are_private_data();
    void log_files_are_private();
    void delete_old_logs_data();
    void delete_old_logs();
    void threads_write_whole_lines();
    void redact_secrets_data();
    void redact_secrets();
    void secret_keys_data();
    void secret_keys();
    void hostile_bodies_are_masked_on_meaning_data();
    void hostile_bodies_are_masked_on_meaning();

private:
    // Lines caught by the print sink during the present row; init() empties it, so counts start
    // from zero.
    QStringList m_printed;
    // Held by the sink while it appends, because the sink runs on whichever thread prints and one
    // test logs from several threads.
    QMutex m_printed_mutex;
};

void TestLogger::init()
{
    // Qt Test makes one TestLogger for the whole run, so without this the lines printed by one row
    // would be counted in the next.
    m_printed.clear();
    set_print_sink([this](const QString &line) {
        QMutexLocker lock(&m_printed_mutex);
        m_printed << line;
    });
    // Tests that look for general_log(2024-06-01) rely on this date. A test that needs another day
    // sets its own clock, which replaces this one.
    set_clock([] { return QDateTime(QDate(2024, 6, 1), QTime(12, 0)); });
}

void TestLogger::cleanup()
{
    // Runs after each row, also when a check has failed. The sink holds `this` and the midnight
    // test's clock refers to a local variable, so neither may stay installed for later callers.
    set_print_sink({});
    set_clock({});
}

void TestLogger::level_from_configuration_data()
{
    QTest::addColumn<QString>("debug_level");
    QTest::addColumn<QStringList>("written");
    // Both the result of "error" and the fallback: a missing, empty or unknown value still lets
    // errors through, but nothing milder.
    const QStringList from_error {"ERROR", "CRITICAL"};
    const QStringList all {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    QTest::newRow("absent") << QString() << from_error;
    QTest::newRow("empty") << "" << from_error;
    QTest::newRow("info") << "info" << QStringList {"INFO", "WARNING", "ERROR", "CRITICAL"};
    QTest::newRow("INFO") << "INFO" << QStringList {"INFO", "WARNING", "ERROR", "CRITICAL"};
    QTest::newRow("InFo") << "InFo" << QStringList {"INFO", "WARNING", "ERROR", "CRITICAL"};
    QTest::newRow("debug") << "debug" << all;
    QTest::newRow("warning") << "Warning" << QStringList {"WARNING", "ERROR", "CRITICAL"};
    // "warn" and, further down, "fatal" are second names for WARNING and CRITICAL. The file shows
    // the main name, whichever was configured.
    QTest::newRow("warn") << "warn" << QStringList {"WARNING", "ERROR", "CRITICAL"};
    QTest::newRow("error") << "error" << from_error;
    QTest::newRow("critical") << "CRITICAL" << QStringList {"CRITICAL"};
    QTest::newRow("fatal") << "fatal" << QStringList {"CRITICAL"};
    QTest::newRow("notset") << "NOTSET" << all;
    QTest::newRow("unknown word") << "verbose" << from_error;
    // Levels are accepted by name only. A number is treated like an unknown word and falls back to
    // ERROR.
    QTest::newRow("number") << "10" << from_error;
}

void TestLogger::level_from_configuration()
{
    QFETCH(QString, debug_level);
    QFETCH(QStringList, written);
    test::TempHome home(true);
    use_debug_level(debug_level);
    Logger &logger = get_logger();
    // One message per level, mildest first, the same order as in the expected lists. For "Warning"
    // the first two leave no line and the file holds WARNING, ERROR, CRITICAL. Comparing whole
    // lists catches a missing line, an extra one and a wrong order alike.
    logger.debug(QStringLiteral("a debug line"));
    logger.info(QStringLiteral("an info line"));
    logger.warning(QStringLiteral("a warning line"));
    logger.error(QStringLiteral("an error line"));
    logger.critical(QStringLiteral("a critical line"));
    QStringList levels;
    for (const QString &line : log_lines(general_log(QDate(2024, 6, 1)))) {
        const auto m = line_format().match(line);
        // Checked before the capture is used: without a match, captured(1) would be empty and the
        // final comparison would not show the offending line.
        QVERIFY2(m.hasMatch(), qPrintable(line));
        levels << m.captured(1);
    }
    QCOMPARE(levels, written);
}

void TestLogger::line_format_and_text()
{
    test::TempHome home(true);
    // Single-digit parts and 42 milliseconds show the zero padding: the line must say
    // 07:08:09,042, not 7:8:9,42.
    set_clock([] { return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 42)); });
    use_debug_level(QStringLiteral("debug"));
    // The umlaut, the dash and the Japanese characters must come back from the file unchanged.
    get_logger().error(QStringLiteral("Sicherung fehlgeschlagen: Büro – 東京"));
    get_logger().debug(QStringLiteral("Application started."));
    QCOMPARE(
        log_lines(general_log(QDate(2024, 3, 5))),
        (QStringList {
            QStringLiteral("2024-03-05 07:08:09,042 ERROR Sicherung fehlgeschlagen: Büro – 東京"),
            QStringLiteral("2024-03-05 07:08:09,042 DEBUG Application started.")}));
}

void TestLogger::midnight_moves_to_new_file()
{
    test::TempHome home(true);
    QDateTime now(QDate(2024, 12, 31), QTime(23, 59, 59, 900));
    // The clock refers to `now`, so assigning to `now` further down moves the logger's time
    // without installing another clock.
    set_clock([&now] { return now; });
    // With no level configured ERROR is the threshold, so the two error lines below are written.
    use_debug_level(QString());
    get_logger().error(QStringLiteral("last line of the year"));
    const QString old_file = general_log(QDate(2024, 12, 31));
    const QString before = test::read_text(old_file);
    QCOMPARE(before, QStringLiteral("2024-12-31 23:59:59,900 ERROR last line of the year\n"));

    // Only 200 ms later, but on another day. The same logger has to choose its file by the date of
    // each line, not by the date on which it first opened one.
    now = QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 100));
    get_logger().error(QStringLiteral("first line of the year"));
    QCOMPARE(test::read_text(general_log(QDate(2025, 1, 1))),
             QStringLiteral("2025-01-01 00:00:00,100 ERROR first line of the year\n"));
    // The old day's file must be exactly as it was: no line of the new year and no closing remark
    // is added to it.
    QCOMPARE(test::read_text(old_file), before);
    QCOMPARE(get_logger().file_path(), general_log(QDate(2025, 1, 1)));
}

void TestLogger::log_files_are_private_data()
{
    QTest::addColumn<bool>("folder_there");
    // Modes are written in octal: 0644 lets everybody read and 0660 lets the group read and write.
    // -1 cannot be a mode, so it can stand for "no file".
    QTest::addColumn<int>("existing"); // the day's file and its mode, -1 for none
    QTest::newRow("the log folder made by the logger") << false << -1;
    QTest::newRow("a new day's file") << true << -1;
    QTest::newRow("the day's file open to all") << true << 0644;
    QTest::newRow("the day's file open to the group") << true << 0660;
}

void TestLogger::log_files_are_private()
{
    QFETCH(bool, folder_there);
    QFETCH(int, existing);
    test::TempHome home(true);
    const QString file = general_log(QDate(2024, 6, 1));
    // With the folder gone, the first log line must create both the folder and the file, each with
    // its private mode.
    if (!folder_there)
        QVERIFY(QDir(LOGS_PATH()).removeRecursively());
    if (existing >= 0) {
        test::write_text(file, QStringLiteral("an older line\n"));
        // The mode is set after writing, since the mode of a newly created file also depends on
        // the umask. This way the row starts from exactly the mode it names.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(existing)) == 0);
    }
    {
        // Under this umask an ordinary create asking for 0666 ends up as 0644, and a folder asked
        // for as 0777 as 0755. The private modes checked below therefore cannot come from the
        // umask. The block limits it to the one log call.
        test::Umask umask(022);
        get_logger().error(QStringLiteral("a line"));
    }
    QCOMPARE(get_logger().file_path(), file);
    // An existing file is tightened and appended to, not replaced: the older line plus the new one
    // make two.
    QCOMPARE(log_lines(file).size(), existing >= 0 ? 2 : 1);
    // Compared as octal text so that a failure prints "644" against "600" instead of decimal
    // numbers such as 420 and 384.
    QCOMPARE(QString::number(test::mode_of(file), 8), QStringLiteral("600"));
    QCOMPARE(QString::number(test::mode_of(LOGS_PATH()), 8), QStringLiteral("700"));
}

void TestLogger::delete_old_logs_data()
{
    // Today is 2024-03-15, so the cut-off day is 2024-03-05.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fate"); // kept, deleted, skipped or ignored
    // The cut-off day itself is kept; deletion begins with the day before it, 2024-03-04.
    QTest::newRow("exactly ten days") << "general-2024-03-05.txt"
                                      << "kept";
    QTest::newRow("eleven days") << "general-2024-03-04.txt"
                                 << "deleted";
    QTest::newRow("years ago") << "general-2020-01-01.txt"
                               << "deleted";
    QTest::newRow("backup log") << "backup-2024-02-01.txt"
                                << "deleted";
    QTest::newRow("restore log") << "restore-2024-03-04.txt"
                                 << "deleted";
    QTest::newRow("today's backup log") << "backup-2024-03-15.txt"
                                        << "kept";
    QTest::newRow("future date") << "general-2030-01-01.txt"
                                 << "kept";
    // "skipped" means a .txt name with a hyphen whose remainder is not a real date: the file stays
    // and a warning is printed. "ignored", used further down, means that the name is passed over
    // without a word.
    QTest::newRow("no date") << "notes-old.txt"
                             << "skipped";
    // The right shape is not enough: 30 February has three numeric pieces but is no calendar day,
    // so the file must not be deleted as old.
    QTest::newRow("no real day") << "general-2021-02-30.txt"
                                 << "skipped";
    QTest::newRow("month 13") << "general-2024-13-01.txt"
                              << "skipped";
    QTest::newRow("two pieces") << "general-2024-03.txt"
                                << "skipped";
    QTest::newRow("four pieces") << "general-2024-03-01-old.txt"
                                 << "skipped";
    QTest::newRow("not a number") << "general-2024-xx-01.txt"
                                  << "skipped";
    QTest::newRow("no hyphen") << "general.txt"
                               << "ignored";
    QTest::newRow("other extension") << "general-2020-01-01.log"
                                     << "ignored";
}

void TestLogger::delete_old_logs()
{
    QFETCH(QString, name);
    QFETCH(QString, fate);
    test::TempHome home(true);
    set_clock([] { return QDateTime(QDate(2024, 3, 15), QTime(12, 0)); });
    const QString path = LOGS_PATH() + QLatin1Char('/') + name;
    test::write_text(path, QStringLiteral("old lines\n"));
    // The namespace is needed: inside the class the plain name finds the test slot itself, which
    // would call itself without end. The same holds for redact_secrets() further down.
    corvane::delete_old_logs();
    QCOMPARE(QFile::exists(path), fate != QLatin1String("deleted"));
    if (fate == QLatin1String("deleted")) {
        // The whole list is compared, so this also requires that nothing else was printed.
        QCOMPARE(m_printed, QStringList {QStringLiteral("Log deleted: ") + name});
    } else if (fate == QLatin1String("skipped")) {
        QCOMPARE(m_printed.size(), 1);
        const QString prefix = QStringLiteral("⚠️ Log skipped: ") + name + QStringLiteral(": ");
        QVERIFY2(m_printed.first().startsWith(prefix), qPrintable(m_printed.first()));
        // The reason after the prefix is left open, but there must be one.
        QVERIFY(m_printed.first().size() > prefix.size());
    } else {
        QVERIFY2(m_printed.isEmpty(), qPrintable(m_printed.join(QLatin1Char('\n'))));
    }
    // For files that stay, this also shows that they were not emptied; existence alone would not
    // tell.
    QCOMPARE(test::read_text(path).isEmpty(), fate == QLatin1String("deleted"));
}

void TestLogger::threads_write_whole_lines()
{
    test::TempHome home(true);
    use_debug_level(QStringLiteral("debug"));
    constexpr int THREADS = 8;
    constexpr int LINES = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // `t` is copied, since the loop changes it while earlier threads still run. LINES is a
        // compile-time constant and needs no capture.
        threads.emplace_back([t] {
            const QString padding(64, QLatin1Char('x'));
            for (int n = 0; n < LINES; ++n)
                get_logger().info(
                    QStringLiteral("thread %1 line %2 %3").arg(t).arg(n).arg(padding));
        });
    }
    // The file is read only after all 8 threads have ended, when their 3200 lines should be there.
    for (std::thread &thread : threads)
        thread.join();
    QSet<QString> seen;
    const QRegularExpression message(QStringLiteral("^thread \\d+ line \\d+ x{64}$"));
    for (const QString &line : log_lines(general_log(QDate(2024, 6, 1)))) {
        const auto m = line_format().match(line);
        // A torn or mixed line breaks either the line format or the message pattern, whose fixed
        // run of 64 x's makes a cut visible. A line written twice fails the next check.
        QVERIFY2(m.hasMatch() && message.match(m.captured(2)).hasMatch(), qPrintable(line));
        QVERIFY2(!seen.contains(m.captured(2)), qPrintable(line));
        seen.insert(m.captured(2));
    }
    // The loop above shows that what is in the file is whole and unique; this one shows that no
    // line was lost.
    for (int t = 0; t < THREADS; ++t)
        for (int n = 0; n < LINES; ++n)
            QVERIFY(seen.contains(QStringLiteral("thread %1 line %2 %3")
                                      .arg(t)
                                      .arg(n)
                                      .arg(QString(64, QLatin1Char('x')))));
}

void TestLogger::redact_secrets_data()
{
    // Free text as the program builds it for a crash report: the JSON in it
    // is read and written again (keys in order, compact), masked.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redacted");
    QTest::newRow("flat") << R"({"password": "hunter2", "username": "ann"})"
                          << R"({"password":"***","username":"ann"})";
    // Keys come out sorted, which is why access_token moves to the front. The plain id keeps its
    // value among the masked ones.
    QTest::newRow("every secret key")
        << R"({"restic_password":"r","s3_key":"k","s3_secret":"s","access_token":"t","id":5})"
        << R"({"access_token":"***","id":5,"restic_password":"***","s3_key":"***","s3_secret":"***"})";
    QTest::newRow("nested records")
        << R"({"backup": {"id": 3, "restic_password": "p1", "storage": {"s3_key": "AK", "s3_secret": "SK", "bucket": "b"}}})"
        << R"({"backup":{"id":3,"restic_password":"***","storage":{"bucket":"b","s3_key":"***","s3_secret":"***"}}})";
    QTest::newRow("array of records")
        << R"({"backups": [{"restic_password": "a"}, {"restic_password": "b", "name": "pc"}]})"
        << R"({"backups":[{"restic_password":"***"},{"name":"pc","restic_password":"***"}]})";
    QTest::newRow("escaped quotes") << R"({"password": "a\"b, c}\\", "name": "x"})"
                                    << R"({"name":"x","password":"***"})";
    QTest::newRow("number") << R"({"access_token": 123456789, "expires": 3600})"
                            << R"({"access_token":"***","expires":3600})";
    QTest::newRow("null") << R"({"password": null})"
                          << R"({"password":"***"})";
    // The value under a secret key is replaced as a whole, whatever its type. Nothing of its
    // structure is left, not even the inner names "old" and "new".
    QTest::newRow("object value") << R"({"password": {"old": "o", "new": "n"}, "id": 1})"
                                  << R"({"id":1,"password":"***"})";
    QTest::newRow("array value") << R"({"s3_key": ["k1", "k2"], "id": 1})"
                                 << R"({"id":1,"s3_key":"***"})";
    QTest::newRow("pretty printed") << "{\n    \"password\" : \"x y\",\n    \"id\": 1\n}"
                                    << R"({"id":1,"password":"***"})";
    // Text that opens like an object but cannot be parsed is withheld entirely, because a cut-off
    // value cannot be masked reliably. The number is the length of the withheld piece: this input
    // has 30 characters.
    QTest::newRow("cut off string") << R"({"id": 1, "password": "abc def)"
                                    << "(30 characters withheld)";
    QTest::newRow("cut off object") << R"({"id": 1, "storage": {"s3_secret": {"a": "b c)"
                                    << "(45 characters withheld)";
    // Only the key decides. "password" as a value stays, and so do keys that merely resemble a
    // secret one, such as restic_username and keyboard.
    QTest::newRow("other fields untouched")
        << R"({"username": "ann", "restic_username": "r", "user_id": 5, "keyboard": "k", "note": "password"})"
        << R"({"keyboard":"k","note":"password","restic_username":"r","user_id":5,"username":"ann"})";
    QTest::newRow("not JSON") << "Connection refused"
                              << "Connection refused";
    QTest::newRow("a message around a body")
        << R"(Computer is not created: {"restic_password": "p", "name": "pc"} (after 2 tries))"
        << R"(Computer is not created: {"name":"pc","restic_password":"***"} (after 2 tries))";
    QTest::newRow("escaped key") << R"(Failed: {"restic\u005fpassword": "p"})"
                                 << R"(Failed: {"restic_password":"***"})";
    // Brackets that do not hold JSON are ordinary text and stay as they are, unlike the cut-off
    // objects above.
    QTest::newRow("brackets around words") << "[3/4] Fatal: [no such file]"
                                           << "[3/4] Fatal: [no such file]";
    // Outside JSON the value ends at a space or semicolon, unless it is quoted: 'x y' is masked as
    // one value, quotes included.
    QTest::newRow("key=value")
        << "restic_password=hunter2 user=ann token: abc; RESTIC_PASSWORD='x y' size=5"
        << "restic_password=*** user=ann token: ***; RESTIC_PASSWORD=*** size=5";
    // Two words follow the key, the scheme and the token. Masking just the first would leave the
    // token readable, so each becomes ***.
    QTest::newRow("bearer token") << "sent Authorization: Bearer 41|abcdef to the service"
                                  << "sent Authorization: *** *** to the service";
}

void TestLogger::redact_secrets()
{
    QFETCH(QString, text);
    QFETCH(QString, redacted);
    QCOMPARE(corvane::redact_secrets(text), redacted);
}

void TestLogger::secret_keys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("secret");
    // The key also serves as the row's name. Case and separator must not matter: API-KEY,
    // private.key and apikey all count as secret.
    for (const char *key : {"password",
                            "restic_password",
                            "PASSWORD",
                            "Restic_Password",
                            "new_password",
                            "passwd",
                            "passphrase",
                            "old_password_hint",
                            "passwords",
                            "token",
                            "access_token",
                            "auth_token",
                            "refresh_token",
                            "accessToken",
                            "apiToken",
                            "token_name",
                            "secret",
                            "s3_secret",
                            "client_secret",
                            "auth",
                            "Authorization",
                            "x-auth-user",
                            "s3_key",
                            "api_key",
                            "apikey",
                            "API-KEY",
                            "private.key",
                            "credentials",
                            "cookie",
                            "dsn",
                            "pwd"})
        QTest::newRow(key) << QString::fromLatin1(key) << true;
    // Near misses that guard against plain substring matching: keyboard and monkey contain "key",
    // and passage begins like password.
    for (const char *key : {"id",
                            "name",
                            "uuid",
                            "user_id",
                            "username",
                            "restic_username",
                            "maintenance",
                            "storage",
                            "type",
                            "upload_url",
                            "operating_system",
                            "client_version",
                            "last_backed_up_at",
                            "available",
                            "used",
                            "message",
                            "keyboard",
                            "monkey",
                            "passage",
                            "note",
                            "backups"})
        QTest::newRow(key) << QString::fromLatin1(key) << false;
}

void TestLogger::secret_keys()
{
    QFETCH(QString, key);
    QFETCH(bool, secret);
    QCOMPARE(corvane::is_secret_key(key), secret);
}

void TestLogger::hostile_bodies_are_masked_on_meaning_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("under_a_key");
    // The bodies come from a shared table, so a body added there is tested here as well.
    for (const test::HostileBody &hostile : test::hostile_bodies())
        QTest::newRow(hostile.name)
            << hostile.body << hostile.secrets << hostile.shown << hostile.under_a_key;
}

void TestLogger::hostile_bodies_are_masked_on_meaning()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, secrets);
    QFETCH(QString, shown);
    QFETCH(bool, under_a_key);

    const QString described = describe_body(body);
    // Checked before anything else about the text: no secret may appear anywhere in the
    // description, even when the body is malformed.
    for (const QString &secret : secrets)
        QVERIFY2(!described.contains(secret), qPrintable(described.left(2000)));
    // With no expected text, just the beginning is pinned. The expected value is built from the
    // body's size and whatever follows the first comma: "(12 bytes, xyz)" is compared with "(12
    // bytes, " plus "xyz)". A description without that comma, or with another size, fails.
    if (shown.isEmpty())
        QCOMPARE(described,
                 QStringLiteral("(%1 bytes, ").arg(body.size())
                     + described.section(QStringLiteral(", "), 1));
    else
        QVERIFY2(described.contains(shown), qPrintable(described));
    // Cut short, with a note of the whole length at most.
    QVERIFY2(described.size() <= LOGGED_BODY_CHARS + 40, qPrintable(described.left(2000)));

    // The same body inside a message the program builds for a crash report.
    const QString message = QStringLiteral("Computer fetch failed: ") + QString::fromUtf8(body)
        + QStringLiteral(" (status 500)");
    const QString redacted = corvane::redact_secrets(message);
    // In free text the masking goes by keys, so the promise is checked just for bodies whose
    // secrets stand under one.
    if (under_a_key) {
        for (const QString &secret : secrets)
            QVERIFY2(!redacted.contains(secret), qPrintable(redacted.left(2000)));
    }
    // Whatever happens to the body, the words before it must survive, so that the report still
    // says what failed.
    QVERIFY(redacted.startsWith(QStringLiteral("Computer fetch failed: ")));
}

// Gives a main() with a QCoreApplication and no GUI. The moc include after it is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
