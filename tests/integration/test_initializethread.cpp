// Setting a computer up, against the development service and the scripted engine.

#include "core/config.h"
#include "core/initializethread.h"
#include "core/keyring.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/util.h"
#include "tests/support/clientfixture.h"
#include "tests/support/crashreports.h"
#include "tests/support/temphome.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QTest>

using namespace corvane;
using corvane::test::ClientFixture;

// Registers the enum with Qt's meta-type system, so that new_user_data can store a Platform in a
// test column and QFETCH can take it back out of a QVariant. The macro has to stand at global
// scope, outside the corvane namespace, and before the first use of the type in a column.
Q_DECLARE_METATYPE(corvane::Platform)

namespace {

// Finds the runs of one engine subcommand by looking at the first argument. value(0) yields an
// empty string for a run without arguments, so such a run is skipped instead of failing on a
// missing index.
int count_invocations(test::FakeEngine *engine, const QString &subcommand)
{
    int n = 0;
    // The comparison is a bool that is added to an int, so each match adds 1.
    for (const auto &inv : engine->invocations())
        n += inv.args.value(0) == subcommand;
    return n;
}

// Reads the configuration held in memory, not the file on disk; tests that check what was saved
// load CONFIG_PATH() into an IniFile of their own. In Qt a null and an empty string compare equal,
// so a check against QString() passes for both.
QString meta(const char *key) { return config().get(QStringLiteral("meta"), QLatin1String(key), QString()); }

// Asks the service directly, so the number does not depend on what the client believes it created.
// The request carries the token in config(), so a sign-in must have put one there first. A reply
// without a "backups" array counts as 0.
int computers_on_service(ClientFixture &fx)
{
    const auto reply = fx.service().request("GET", QStringLiteral("/api/v1/backups/get_my"), {},
                                            {{"Authorization", "Bearer " + meta("auth_token").toUtf8()},
                                             {"Accept", "application/json"}});
    return reply.json().value(QStringLiteral("backups")).toArray().size();
}

// A user who logged out earlier: their per-user copy, with settings of their own.
void write_user_copy(qint64 computer_id)
{
    // The copy starts from the defaults and then gets values that a new set-up would not write: 77
    // KiB/s, "Manual" and a single folder. returning_user can therefore tell kept settings from
    // new ones. No auth_token is set here, which the token checks of the two returning-user tests
    // rely on.
    IniFile copy = fresh_config();
    copy.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    copy.set(QStringLiteral("meta"), QStringLiteral("username"), ClientFixture::USER);
    copy.set(QStringLiteral("meta"), QStringLiteral("computer_id"), QString::number(computer_id));
    copy.set(QStringLiteral("general"), QStringLiteral("max_upload_kibs"), QStringLiteral("77"));
    copy.set(QStringLiteral("general"), QStringLiteral("backup_schedule"), QStringLiteral("Manual"));
    copy.set(QStringLiteral("inclusions"), QStringLiteral("paths"), QStringLiteral("/Users/alice/Documents"));
    // Writes to the per-user path and leaves both config() and CONFIG_PATH() as they were.
    copy.write_file(user_config_path(ClientFixture::USER));
}

// Collects the platform of each call to the load-scripts hook, so a test can check how often the
// hook ran as well as what it was given.
struct AgentCalls
{
    QList<Platform> platforms;
};

} // namespace

// Each test that sets a computer up starts its own ClientFixture, runs initialize_client directly
// or through InitializeThread, and then compares the traces left in several places: the
// configuration file, the service's records, the engine's recorded runs, the keyring and the
// hooks. Qt Test calls init before and cleanup after each test function, and for functions with a
// _data partner around each row, so no row sees the hook counts of another.
class TestInitializeThread : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void default_lists();
    void linux_default_lists();
    void new_user_data();
    void new_user();
    void returning_user_data();
    void returning_user();
    void returning_user_service_unreachable();
    void computer_creation_refused_data();
    void computer_creation_refused();
    void init_fails_twice_then_succeeds();
    void init_never_succeeds();
    void thread_signals_in_order();

private:
    AgentCalls m_agents;
    // Counts calls of the retry-wait hook. Since the hook does nothing but count, even a run with
    // 50 attempts has no pauses in it.
    int m_waits = 0;
};

// The hooks are set through free functions and outlive a single test, so all three are set again
// here together with the two records they feed.
void TestInitializeThread::init()
{
    m_agents = {};
    m_waits = 0;
    // Takes the place of the real load step, so a test run records the platform and leaves the
    // machine's own agents alone.
    set_load_scripts([this](Platform p) { m_agents.platforms << p; });
    set_repo_retry_wait([this] { ++m_waits; });
    // Starts without a drive provider; new_user installs one for its row.
    set_windows_drives_provider({});
}

// The hooks must be cleared after each test because their lambdas point at things that end sooner:
// all of them capture this test object, or, as in init_fails_twice_then_succeeds, also a local
// fixture by reference. By the time cleanup runs that fixture is already destroyed.
void TestInitializeThread::cleanup()
{
    set_load_scripts({});
    set_repo_retry_wait({});
    set_windows_drives_provider({});
}

// Pins down the layout of the default lists by position, so an entry that is added, dropped or
// moved shows up here. Neither service nor engine is needed, just a temporary home, because the
// last entry is the program's own folder.
void TestInitializeThread::default_lists()
{
    test::TempHome home;
    const QString own = home.program_home();
    // Each list is one comma-separated string, the form in which it is also stored in the
    // configuration. No entry may therefore contain a comma itself.
    const QStringList mac = DEFAULT_MAC_EXCLUSIONS().split(QLatin1Char(','));
    const QStringList win = DEFAULT_WIN_EXCLUSIONS().split(QLatin1Char(','));
    // 53 is made up of 11 entries for macOS alone (index 0 to 10), the 41 shared patterns (11 to
    // 51) and the program's home at index 52.
    QCOMPARE(mac.size(), 53);
    // 50 is 8 entries for Windows alone (index 0 to 7), the same 41 shared patterns (8 to 48) and
    // the program's home at index 49.
    QCOMPARE(win.size(), 50);
    QCOMPARE(mac.first(), QStringLiteral("/Applications"));
    QCOMPARE(mac.at(10), QStringLiteral("/home"));
    QCOMPARE(mac.at(11), QStringLiteral("*.wab~"));
    QCOMPARE(win.at(7), QStringLiteral("C:/Users/All Users/Microsoft Help"));
    QCOMPARE(win.at(8), QStringLiteral("*.wab~"));
    QCOMPARE(mac.last(), own);
    QCOMPARE(win.last(), own);
    // The 41 shared patterns are the same in both lists.
    QCOMPARE(mac.mid(11, 41), win.mid(8, 41));
    // The last shared pattern sits at 11 + 41 - 1 = 51, directly before the program's home.
    // Together with the check of index 11 this fixes both ends of the shared block.
    QCOMPARE(mac.at(51), QStringLiteral("*.hdd"));
    QCOMPARE(DEFAULT_MAC_INCLUSIONS(), QStringLiteral("/"));
    QCOMPARE(DEFAULT_WIN_INCLUSIONS(), QStringLiteral("C:/"));
    // Windows keeps its home folder with forward slashes.
    QVERIFY(!DEFAULT_WIN_EXCLUSIONS(Platform::Windows).contains(QLatin1Char('\\')));
}

// What the list holds is documented in the README; what the engine makes of
// it is tested against the real engine (test_backup_real_engine).
void TestInitializeThread::linux_default_lists()
{
    test::TempHome home;
    const QString user = home.user_home();
    // On Linux the default backup covers the user's home, where macOS starts from "/" and Windows
    // from "C:/".
    QCOMPARE(DEFAULT_LINUX_INCLUSIONS(), user);
    const QStringList linux_list = DEFAULT_LINUX_EXCLUSIONS().split(QLatin1Char(','));
    const QStringList mac = DEFAULT_MAC_EXCLUSIONS().split(QLatin1Char(','));
    // The first five entries are absolute paths below the user's home, so the expected values are
    // built from the temporary home and not written out.
    QCOMPARE(linux_list.mid(0, 5),
             QStringList({user + "/.cache", user + "/.local/share/Trash",
                          user + "/.local/share/containers", user + "/snap",
                          user + "/.var/app/*/cache"}));
    // Entries 5 to 13 are patterns without a home prefix.
    QCOMPARE(linux_list.mid(5, 9),
             QStringList({"node_modules", "__pycache__", ".venv", "*.tmp", "Steam/appcache",
                          "Steam/depotcache", "steamapps/shadercache", "steamapps/downloading",
                          "steamapps/temp"}));
    // The patterns shared with the other systems, then the program's own home folder.
    QCOMPARE(linux_list.mid(14, 41), mac.mid(11, 41));
    // 56 adds up from 5 paths below the home, 9 Linux patterns, 41 shared patterns and the
    // program's home.
    QCOMPARE(linux_list.size(), 56);
    QCOMPARE(linux_list.last(), home.program_home());
}

// The expected inclusions of the Linux row hold the placeholder "<home>", because the fixture that
// creates the temporary home does not exist yet when the rows are built; new_user puts the real
// path in.
void TestInitializeThread::new_user_data()
{
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<QStringList>("drives");
    QTest::addColumn<QString>("inclusions");
    // Chooses between the macOS and the Windows list. The Linux and Other rows are decided by
    // their platform before this flag is looked at, so its value has no effect there.
    QTest::addColumn<bool>("mac_exclusions");
    // With an empty drive list the set-up falls back to the default "C:/".
    QTest::newRow("windows, no drives listed") << Platform::Windows << QStringList() << "C:/" << false;
    // Listed drives are joined with a comma and keep the backslashes the provider returned, unlike
    // the default with its forward slash.
    QTest::newRow("windows, two drives") << Platform::Windows << QStringList {"C:\\", "E:\\"} << "C:\\,E:\\" << false;
    QTest::newRow("macOS") << Platform::Mac << QStringList() << "/" << true;
    QTest::newRow("Linux: the home folder")
        << Platform::Linux << QStringList() << "<home>" << false;
    QTest::newRow("other: lists untouched") << Platform::Other << QStringList() << "" << false;
}

// The platform is passed in as an argument, so the rows for all systems can run on one machine.
// The checks then follow the set-up from the saved file to the service's record, the engine run,
// the keyring and the status texts.
void TestInitializeThread::new_user()
{
    QFETCH(Platform, platform);
    QFETCH(QStringList, drives);
    QFETCH(QString, inclusions);
    QFETCH(bool, mac_exclusions);
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    // Captures the list by value, so the provider keeps its own copy however long it stays
    // installed.
    set_windows_drives_provider([drives] { return drives; });
    // An older password is stored first, so the keyring check near the end proves that the set-up
    // replaces an entry and does not merely fill an empty one.
    save_password_in_keyring(QStringLiteral("stale"));

    const InitializeResult result
        = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, platform);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.message, QString());

    // Loading the file into a separate IniFile shows that the values reached the disk; config()
    // would also show values that were set but not saved.
    IniFile saved;
    QVERIFY(saved.read_file(CONFIG_PATH()));
    // The computer name comes from the machine running the test, so the expected name, uuid and
    // repository address are computed from it.
    const QString host = QHostInfo::localHostName();
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("initialized")), QStringLiteral("yes"));
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("username")), ClientFixture::USER);
    QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("computer_name")), host);
    QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("backup_schedule")), QStringLiteral("Automatic"));
    QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("num_backup_threads")), QStringLiteral("3"));
    // Has an effect in the Linux row alone, as no other row contains the placeholder.
    inclusions.replace(QLatin1String("<home>"), fx.home().user_home());
    QCOMPARE(saved.get(QStringLiteral("inclusions"), QStringLiteral("paths")), inclusions);
    const QString exclusions = saved.get(QStringLiteral("exclusions"), QStringLiteral("paths"));
    // For Other both lists stay empty. The macOS and Windows defaults are requested with the row's
    // platform, not the platform of the machine, since the program's home is written differently
    // on Windows.
    if (platform == Platform::Other)
        QCOMPARE(exclusions, QString());
    else if (platform == Platform::Linux)
        QCOMPARE(exclusions, DEFAULT_LINUX_EXCLUSIONS());
    else
        QCOMPARE(exclusions, mac_exclusions ? DEFAULT_MAC_EXCLUSIONS(platform) : DEFAULT_WIN_EXCLUSIONS(platform));

    // The id saved on the client is used to fetch the record from the service, so a 200 shows that
    // both sides mean the same computer.
    const QString id = saved.get(QStringLiteral("meta"), QStringLiteral("computer_id"));
    const auto record = fx.service().request("GET", QStringLiteral("/api/v1/backups/") + id, {},
                                             {{"Authorization", "Bearer " + meta("auth_token").toUtf8()}});
    QCOMPARE(record.status, 200);
    const QJsonObject backup = record.json().value(QStringLiteral("backup")).toObject();
    QCOMPARE(backup.value(QStringLiteral("uuid")).toString(), ClientFixture::USER + QLatin1Char('/') + host);
    // The text depends on the machine, so just its shape is checked: three dashes mean at least
    // four parts, as in "a-b-c-d".
    QVERIFY(backup.value(QStringLiteral("operating_system")).toString().count(QLatin1Char('-')) >= 3);

    // One repository init against the new record's location.
    const auto invocations = fx.engine()->invocations();
    QCOMPARE(invocations.size(), 1);
    QCOMPARE(invocations.first().args, QStringList {QStringLiteral("init")});
    QCOMPARE(invocations.first().env.value(QStringLiteral("RESTIC_REPOSITORY")),
             QStringLiteral("rest:") + fx.service().url() + QStringLiteral("/repo/") + ClientFixture::USER + QLatin1Char('/') + host
                 + QLatin1Char('/'));

    QCOMPARE(get_password_from_keyring(), std::optional<QString>(ClientFixture::PASSWORD));
    // A new user is told about the first backup; a returning user gets a text without the word
    // "first", see returning_user.
    QCOMPARE(get_last_backed_up(), QStringLiteral("Creating your first backup. This window can be safely closed."));
    QCOMPARE(get_selected_files(), QStringLiteral("0 files / 0 B"));
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    QCOMPARE(m_agents.platforms, QList<Platform> {platform});
}

// The column fetch says how the service answers the request for the old computer. "exists" and
// "deleted" are handled by name, and other values are read as an HTTP status. Just the 404 case
// leads to a new computer; with 401 or 500 the client can't know that the record is gone, so it
// keeps the old id.
void TestInitializeThread::returning_user_data()
{
    QTest::addColumn<QString>("fetch");
    QTest::addColumn<bool>("creates");
    QTest::newRow("computer still there") << "exists" << false;
    QTest::newRow("computer gone (404)") << "deleted" << true;
    QTest::newRow("fetch refused (401)") << "401" << false;
    QTest::newRow("service error (500)") << "500" << false;
}

// Plays a user who signs in again while a per-user copy of earlier settings is waiting. The copy
// must become the active configuration, keep the new token, and lose its computer id and backup
// choices if the service no longer has the computer.
void TestInitializeThread::returning_user()
{
    QFETCH(QString, fetch);
    QFETCH(bool, creates);
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("old-desk"), false), qPrintable(fx.error()));
    const qint64 old_id = fx.computer_id();
    // Drops the engine runs recorded while the old computer was added, so the count of init runs
    // below covers initialize_client alone.
    fx.engine()->clear_records();
    write_user_copy(old_id);
    // The sign-in of this run left a fresh token in a fresh configuration.
    const QString token = meta("auth_token");
    // Replaces the whole configuration, which is why the token had to be read into a local
    // variable first.
    config() = fresh_config();
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), token);
    save_config();
    // The armed failure applies to one GET on this computer's own path, so the get_my request made
    // by computers_on_service does not use it up. A value of "401" becomes the number 401 through
    // toInt().
    if (fetch == QLatin1String("deleted"))
        QVERIFY(fx.service().delete_computer(old_id));
    else if (fetch != QLatin1String("exists"))
        QVERIFY(fx.service().fail_next(QStringLiteral("/api/v1/backups/%1").arg(old_id), fetch.toInt(), 1, "no",
                                       true, QStringLiteral("GET")));
    // Taken after the deletion, so the "deleted" row expects this number plus one, and the rows
    // that keep the computer expect it unchanged.
    const int before = computers_on_service(fx);

    const InitializeResult result
        = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, Platform::Mac);
    QVERIFY2(result.ok, qPrintable(result.message));

    // A successful run uses the per-user copy up: its content now lives in CONFIG_PATH().
    QVERIFY(!QFile::exists(user_config_path(ClientFixture::USER)));
    IniFile saved;
    QVERIFY(saved.read_file(CONFIG_PATH()));
    // The copy had no token, so this one must have been carried over from the configuration of the
    // current sign-in.
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("auth_token")), token);
    // The upload limit belongs to the user and survives in all rows, even when the computer itself
    // is created anew.
    QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("max_upload_kibs")), QStringLiteral("77"));
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), creates ? 1 : 0);
    QCOMPARE(computers_on_service(fx), creates ? before + 1 : before);
    // A recreated computer gets a new id and the default schedule and folders, so "Manual" turns
    // back into "Automatic" and the single folder into "/", the default for macOS.
    if (creates) {
        QVERIFY(saved.get(QStringLiteral("meta"), QStringLiteral("computer_id")) != QString::number(old_id));
        QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("backup_schedule")), QStringLiteral("Automatic"));
        QCOMPARE(saved.get(QStringLiteral("inclusions"), QStringLiteral("paths")), QStringLiteral("/"));
    } else {
        QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("computer_id")), QString::number(old_id));
        QCOMPARE(saved.get(QStringLiteral("general"), QStringLiteral("backup_schedule")), QStringLiteral("Manual"));
        QCOMPARE(saved.get(QStringLiteral("inclusions"), QStringLiteral("paths")), QStringLiteral("/Users/alice/Documents"));
    }
    QCOMPARE(get_last_backed_up(), QStringLiteral("Creating your backup. This window can be safely closed."));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(ClientFixture::PASSWORD));
    // The agents are loaded once whether the computer was kept or created.
    QCOMPARE(m_agents.platforms.size(), 1);
}

// With no answer at all the set-up has to stop before it changes anything that lasts: the copy
// goes back to its place, and keyring, status and agents stay untouched.
void TestInitializeThread::returning_user_service_unreachable()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("old-desk"), false), qPrintable(fx.error()));
    fx.engine()->clear_records();
    write_user_copy(fx.computer_id());
    // The backend must be chosen before the password is saved, because the check at the end reads
    // through the same backend.
    set_keyring_backend(KeyringBackend::Memory);
    // This password and the status below are marker values that the set-up would not write itself,
    // so any write by the failed run would show.
    save_password_in_keyring(QStringLiteral("kept"));
    save_current_status(QStringLiteral("untouched"));
    // The service goes down after the fixture has added the computer, which still needed it.
    QVERIFY(fx.service().down_for(30));

    const InitializeResult result
        = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, Platform::Mac);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, QStringLiteral("Computer fetch connection error."));
    QCOMPARE(fx.engine()->invocations().size(), 0);
    // The user's saved configuration is back as it was, ready for the next try.
    QVERIFY(!QFile::exists(CONFIG_PATH()));
    IniFile copy;
    QVERIFY(copy.read_file(user_config_path(ClientFixture::USER)));
    QCOMPARE(copy.get(QStringLiteral("general"), QStringLiteral("max_upload_kibs")), QStringLiteral("77"));
    // The token of the current sign-in must not stay behind in the copy that is put back.
    QCOMPARE(copy.get(QStringLiteral("meta"), QStringLiteral("auth_token")), QString());
    QCOMPARE(get_current_status(), QStringLiteral("untouched"));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(QStringLiteral("kept")));
    QVERIFY(m_agents.platforms.isEmpty());
}

// Each row pairs an answer of the service with the message the user must see. The message may not
// be empty, so an answer without text is replaced by one that names its status.
void TestInitializeThread::computer_creation_refused_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("uuid_taken_first");
    QTest::addColumn<QString>("message");
    QTest::newRow("the service's words")
        << 500 << QByteArray("storage is closed") << false << "storage is closed";
    // An empty text once read as success: the main window opened on a computer
    // that was never set up.
    QTest::newRow("empty 500 body")
        << 500 << QByteArray() << false << "the service answered with status 500 and no message";
    // A body of nothing but white space counts as no message, just like an empty one.
    QTest::newRow("blank 503 body") << 503 << QByteArray(" \r\n") << false
                                    << "the service answered with status 503 and no message";
    // Two refusals in one run: the 400 about the uuid makes the client try once more, and the
    // message then comes from the second answer, not the first.
    QTest::newRow("uuid taken, the second try answered empty")
        << 500 << QByteArray() << true << "the service answered with status 500 and no message";
}

// Refuses the creation, checks that nothing was left half done, and then calls initialize_client
// again in the same fixture to show that a failed try does not block the next.
void TestInitializeThread::computer_creation_refused()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, uuid_taken_first);
    QFETCH(QString, message);
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    // Set up before the run, so that reports sent during it are collected.
    test::CrashReports reports;
    const QString create_path = QStringLiteral("/api/v1/backups/create");
    if (uuid_taken_first)
        QVERIFY(fx.service().fail_next(create_path, 400, 1,
                                       "{\"message\":\"The uuid has already been taken.\"}"));
    // Armed after the uuid refusal, so the service answers 400 first and this status second. Each
    // failure holds for one request, which lets the retry further down succeed.
    QVERIFY(fx.service().fail_next(create_path, status, 1, body));
    const InitializeResult failed
        = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, Platform::Mac);
    QVERIFY(!failed.ok);
    QCOMPARE(failed.message, message);
    const QByteArrayList sent = reports.received();
    // One report goes out per failed run, also in the row where two creation requests were
    // refused.
    QCOMPARE(sent.size(), 1);
    const QByteArray expected = "Computer is not created: " + ClientFixture::USER.toUtf8() + '/'
        + QHostInfo::localHostName().toUtf8();
    QVERIFY2(sent.first().contains(expected), sent.first().constData());
    // Without a computer there is no repository address, so the engine must not have been started.
    QCOMPARE(fx.engine()->invocations().size(), 0);
    // The flag holds the literal "no", not a missing key, while the computer id stays empty.
    QCOMPARE(meta("initialized"), QStringLiteral("no"));
    QCOMPARE(meta("computer_id"), QString());
    QVERIFY(m_agents.platforms.isEmpty());
    QCOMPARE(computers_on_service(fx), 0);

    // The next try of the same run sets the computer up, with one record.
    const InitializeResult retried
        = initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, Platform::Mac);
    QVERIFY2(retried.ok, qPrintable(retried.message));
    QCOMPARE(meta("initialized"), QStringLiteral("yes"));
    QCOMPARE(computers_on_service(fx), 1);
    // The count covers both calls, so a single init shows that it ran in the second one.
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), 1);
    QCOMPARE(m_agents.platforms.size(), 1);
}

// Shows that a failed repository init is repeated within one call and that a later success makes
// the whole set-up succeed.
void TestInitializeThread::init_fails_twice_then_succeeds()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    fx.engine()->set_script(QStringLiteral("on init\nerr repository not reachable\nexit 1\n"));
    // Replaces the hook from init(), so it has to count by itself. The script changes during the
    // second wait: runs 1 and 2 fail, run 3 succeeds, which gives 2 waits and 3 init runs. The
    // lambda refers to the local fixture and may not be called after this function ends.
    set_repo_retry_wait([this, &fx] {
        if (++m_waits == 2)
            fx.engine()->set_script(QStringLiteral("on init\nout created restic repository\n"));
    });
    QVERIFY(initialize_client(ClientFixture::USER, ClientFixture::PASSWORD, Platform::Mac).ok);
    QCOMPARE(m_waits, 2);
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), 3);
    QCOMPARE(meta("initialized"), QStringLiteral("yes"));
}

// Runs the set-up on its own thread with an engine that fails each time, and checks the limit on
// attempts, the one error text and the signals that reach a listener.
void TestInitializeThread::init_never_succeeds()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    // Writes to both output streams, so the message can be checked for keeping them apart.
    fx.engine()->set_script(QStringLiteral("on init\nout partial\nerr Fatal: create repository failed\nexit 1\n"));
    test::CrashReports reports;
    // The credentials are padded with spaces on purpose. The sign-in must still work, and the uuid
    // in the error below is expected to hold the plain user name.
    InitializeThread thread(QStringLiteral("  alice "), QStringLiteral(" alice-password  "));
    QStringList events;
    // With this object as context the lambda runs on the test's thread, where the object lives,
    // and not on the worker. Both lambdas can therefore append to events without a lock.
    connect(&thread, &InitializeThread::error_signal, this,
            [&events](const QString &message) { events << QStringLiteral("error: ") + message; });
    connect(&thread, &InitializeThread::initialized, this, [&events] { events << QStringLiteral("initialized"); });
    thread.start();
    QVERIFY(thread.wait(60000));
    // wait() blocks this thread without handling events, so the queued signals are still pending
    // when it returns. QTRY_COMPARE runs the event loop until both have arrived.
    QTRY_COMPARE(events.size(), 2);
    const QString uuid = ClientFixture::USER + QLatin1Char('/') + QHostInfo::localHostName();
    QCOMPARE(events.at(0), QStringLiteral("error: Repository is not created: ") + uuid
                               + QStringLiteral("; stdout: partial\n; stderr: Fatal: create repository failed\n"));
    // The signal follows the error as well, so it means that the thread is done, not that the
    // set-up worked. A listener has to look at the "initialized" setting or at the error signal.
    QCOMPARE(events.at(1), QStringLiteral("initialized"));
    // The client gives up after 50 attempts. The 50 waits checked below show that it also waits
    // after the last failed one.
    QCOMPARE(count_invocations(fx.engine(), QStringLiteral("init")), 50);
    const QByteArrayList sent = reports.received();
    // 50 failures lead to one report, sent when the client gives up.
    QCOMPARE(sent.size(), 1);
    const QByteArray expected = "Repository is not created: " + uuid.toUtf8() + "; stdout: partial";
    QVERIFY2(sent.first().contains(expected), sent.first().constData());
    QCOMPARE(m_waits, 50);
    QCOMPARE(meta("initialized"), QStringLiteral("no"));
    QVERIFY(m_agents.platforms.isEmpty());
}

// The counterpart with a working engine: one signal in all, and no error before it.
void TestInitializeThread::thread_signals_in_order()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    InitializeThread thread(ClientFixture::USER, ClientFixture::PASSWORD);
    QStringList events;
    connect(&thread, &InitializeThread::error_signal, this, [&events](const QString &) { events << QStringLiteral("error"); });
    connect(&thread, &InitializeThread::initialized, this, [&events] { events << QStringLiteral("initialized"); });
    thread.start();
    QVERIFY(thread.wait(60000));
    QTRY_COMPARE(events, QStringList {QStringLiteral("initialized")});
    QCOMPARE(meta("initialized"), QStringLiteral("yes"));
}

// Creates a QCoreApplication, so the tests need no display but still have the event loop that
// queued signals depend on.
QTEST_GUILESS_MAIN(TestInitializeThread)
#include "test_initializethread.moc"
