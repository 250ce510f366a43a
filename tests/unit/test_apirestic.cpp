// Command lines and the child's environment, for every platform.

#include "core/apirestic.h"
#include "core/paths.h"
#include "core/util.h"
#include "tests/support/temphome.h"

#include <QJsonDocument>
#include <QtTest>

using namespace corvane;
using namespace corvane::apirestic;

// Checks how the command lines for the engine are put together and which variables its child
// process receives, with the platform passed in as a value so that one machine can test them all.
// The fixture first pins the asset root and SYSTEMROOT, because expected paths and variables are
// written as literals. Two tables then drive the work: one stores finished argument lists next to
// the expected ones, the other stores JSON inputs whose environment is built only when a row runs.
// Both end in whole-value comparisons, so an extra, missing or reordered argument fails just as a
// wrong one does.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(corvane::Platform)

namespace {

// Must stay above ENGINE: globals in one source file are initialised in the order they are
// written, and ENGINE is built from this value.
const QString ROOT = QStringLiteral("/opt/assets");
const QString ENGINE = ROOT + QStringLiteral("/bin/corvane.exe");

// Gives the empty optional its full type. A bare std::nullopt streamed into a test row would not
// match the type of the "threads" column.
const std::optional<QString> NONE = std::nullopt;

} // namespace

// QtTest pairs slots by name: command_lines_data fills the table and command_lines then runs once
// per row, and likewise for environment. Renaming one of a pair without the other breaks the link.
class TestApirestic : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Has to happen before any row is built, since command_lines_data calls the command
        // builders itself and their results already contain the program path.
        set_asset_root(ROOT);
        // The Windows rows expect exactly this value, so setting it here makes them give the same
        // result on a host that has no SYSTEMROOT.
        qputenv("SYSTEMROOT", "C:\\Windows");
    }
    void cleanupTestCase()
    {
        set_asset_root(QString());
        qunsetenv("SYSTEMROOT");
    }

    // Only Windows restores with a separate program; the other platforms checked here reuse the
    // main engine.
    void executables_per_platform()
    {
        QCOMPARE(RESTIC_PATH(), ENGINE);
        QCOMPARE(RESTIC_RESTORE_PATH(Platform::Windows),
                 ROOT + QStringLiteral("/bin/corvane_restore.exe"));
        QCOMPARE(RESTIC_RESTORE_PATH(Platform::Mac), ENGINE);
        QCOMPARE(RESTIC_RESTORE_PATH(Platform::Other), ENGINE);
    }

    void command_lines_data()
    {
        // The backup builder takes no list-file paths and finds them itself, so the two paths
        // below and the builder calls must be evaluated while the same home object is alive. The
        // rows keep the finished strings and do not need it afterwards.
        test::TempHome home;
        const QString inc = INCLUSIONS_FILE_PATH();
        const QString exc = EXCLUSIONS_FILE_PATH();
        // Ends with an option that still lacks its value, so the tail added by each backup row
        // must begin with the upload limit.
        const QStringList backup_head {ENGINE,
                                       QStringLiteral("backup"),
                                       QStringLiteral("--json"),
                                       QStringLiteral("--files-from"),
                                       inc,
                                       QStringLiteral("--iexclude-file"),
                                       exc,
                                       QStringLiteral("--limit-upload")};
        QTest::addColumn<CommandLine>("actual");
        QTest::addColumn<CommandLine>("expected");

        QTest::newRow("init") << _get_restic_init_command() << CommandLine {ENGINE, "init"};
        // The arguments are limit, connected file systems, cache allowed and platform. "250" fills
        // the open --limit-upload, false adds --no-cache, and "No" on the Mac adds
        // --one-file-system, in that order.
        QTest::newRow("backup mac, no cache, no connected file systems")
            << _get_restic_backup_command("250", "No", false, Platform::Mac)
            << (backup_head + QStringList {"250", "--no-cache", "--one-file-system"});
        QTest::newRow("backup mac with cache")
            << _get_restic_backup_command("0", "No", true, Platform::Mac)
            << (backup_head + QStringList {"0", "--one-file-system"});
        QTest::newRow("backup mac, connected file systems")
            << _get_restic_backup_command("0", "Yes", false, Platform::Mac)
            << (backup_head + QStringList {"0", "--no-cache"});
        // With "No" and false the Mac would get both flags; here only --no-cache may appear.
        QTest::newRow("backup windows ignores the file-system setting")
            << _get_restic_backup_command("0", "No", false, Platform::Windows)
            << (backup_head + QStringList {"0", "--no-cache"});
        // An empty limit is still passed as an empty argument. Dropping it would leave
        // --limit-upload without a value.
        QTest::newRow("backup linux ignores the file-system setting")
            << _get_restic_backup_command("", "No", true, Platform::Other)
            << (backup_head + QStringList {""});
        QTest::newRow("snapshots")
            << _get_restic_snapshots_command(true) << CommandLine {ENGINE, "snapshots", "--json"};
        QTest::newRow("snapshots no cache")
            << _get_restic_snapshots_command(false)
            << CommandLine {ENGINE, "snapshots", "--json", "--no-cache"};
        QTest::newRow("tag") << _get_restic_add_tag_command("initial", "abc123")
                             << CommandLine {ENGINE, "tag", "--add", "initial", "abc123"};
        QTest::newRow("ls") << _get_restic_ls_command("abc", true)
                            << CommandLine {ENGINE, "ls", "abc", "--json"};
        QTest::newRow("ls no cache") << _get_restic_ls_command("abc", false)
                                     << CommandLine {ENGINE, "ls", "abc", "--json", "--no-cache"};
        // An empty path list adds no --include at all, and the snapshot id stays last, after all
        // options.
        QTest::newRow("restore no paths")
            << _get_restic_restore_command("abc", "/t", {}, true, Platform::Other)
            << CommandLine {ENGINE, "restore", "--target", "/t", "--verbose", "--json", "abc"};
        // Each path gets its own --include. The path with a space remains one list element without
        // quotes, because arguments are kept as a list and not as one string.
        QTest::newRow("restore two paths, no cache, windows engine")
            << _get_restic_restore_command("abc", "C:/t", {"/a b", "/c"}, false, Platform::Windows)
            << CommandLine {ROOT + "/bin/corvane_restore.exe",
                            "restore",
                            "--target",
                            "C:/t",
                            "--verbose",
                            "--json",
                            "--no-cache",
                            "--include",
                            "/a b",
                            "--include",
                            "/c",
                            "abc"};
        QTest::newRow("restore mac uses the main engine")
            << _get_restic_restore_command("abc", "/t", {"/x"}, true, Platform::Mac)
            << CommandLine {ENGINE,   "restore",   "--target", "/t", "--verbose",
                            "--json", "--include", "/x",       "abc"};
        // Both tags are expected under every policy, even when no other keep rule is given.
        const QStringList forget_head {ENGINE,    "forget",     "--keep-tag",
                                       "initial", "--keep-tag", "paths_change"};
        // The first three arguments become the last, hourly and daily rules. An absent value drops
        // the option together with its value.
        QTest::newRow("forget policy")
            << _get_restic_forget_keep_within_snapshots_policy_command("10", "7d", "50y", NONE,
                                                                       NONE, NONE)
            << (forget_head
                + QStringList {"--keep-last", "10", "--keep-within-hourly", "7d",
                               "--keep-within-daily", "50y"});
        QTest::newRow("forget none") << _get_restic_forget_keep_within_snapshots_policy_command(
            NONE, NONE, NONE, NONE, NONE, NONE)
                                     << forget_head;
        // QString() and "" arrive as optionals that do hold a value, yet must be treated like
        // NONE. Checking only for presence would emit --keep-last followed by an empty argument.
        // This differs from the upload limit, where empty text is kept.
        QTest::newRow("forget empty texts left out, order kept")
            << _get_restic_forget_keep_within_snapshots_policy_command(QString(), NONE, "", "1w",
                                                                       "2m", "3y")
            << (forget_head
                + QStringList {"--keep-within-weekly", "1w", "--keep-within-monthly", "2m",
                               "--keep-within-yearly", "3y"});
        QTest::newRow("prune") << _get_restic_prune_command()
                               << CommandLine {ENGINE, "prune", "--no-cache"};
        QTest::newRow("unlock") << _get_restic_unlock_command()
                                << CommandLine {ENGINE, "unlock", "--remove-all"};
        QTest::newRow("cache clean default")
            << _get_restic_cache_clean_command()
            << CommandLine {ENGINE, "cache", "--max-age", "30", "--cleanup"};
        // "0" is a real age and must not be mistaken for "not given", which would yield the
        // default of 30.
        QTest::newRow("cache clean 0")
            << _get_restic_cache_clean_command("0")
            << CommandLine {ENGINE, "cache", "--max-age", "0", "--cleanup"};
    }
    void command_lines()
    {
        QFETCH(CommandLine, actual);
        QFETCH(CommandLine, expected);
        QCOMPARE(actual, expected);
    }

    // Rows hold inputs only. The cache, temporary and home folders belong to the home object
    // created for each run, so they are not known yet and are written as placeholders.
    void environment_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<QString>>("threads");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<Environment>("expected"); // %C, %T and %H stand for cache, tmp and HOME

        const QByteArray s3
            = "{'id': 42, 'user_id': 7, 'uuid': 'alice/Office-PC', 'restic_username': 'alice', "
              "'restic_password': 'repo-pw', 'storage': [{'type': 'backup_ceph', 'upload_url': "
              "'https://s3.example', 's3_key': 'KEY', 's3_secret': 'SECRET'}, {'type': 'backup', "
              "'upload_url': 'https://other'}]}";
        const QByteArray rest
            = "{'id': 42, 'user_id': 7, 'uuid': 'alice/Office-PC', 'restic_username': 'alice', "
              "'restic_password': 'repo-pw', 'storage': [{'type': 'backup', 'upload_url': "
              "'https://rest.example'}]}";
        // These two variables are expected in every row, whatever the storage looks like.
        const Environment base {{"RESTIC_PASSWORD", "repo-pw"}, {"RESTIC_CACHE_DIR", "%C"}};
        // Takes the first environment by value, so base and the other shared sets stay unchanged
        // when rows extend them.
        auto with = [](Environment env, const Environment &more) {
            for (auto it = more.begin(); it != more.end(); ++it)
                env.insert(it.key(), it.value());
            return env;
        };
        // The repository is the upload URL followed by user id and computer id: user_id 7 and id
        // 42 give "/7-42".
        const Environment s3_env = with(base,
                                        {{"RESTIC_REPOSITORY", "s3:https://s3.example/7-42"},
                                         {"AWS_ACCESS_KEY_ID", "KEY"},
                                         {"AWS_SECRET_ACCESS_KEY", "SECRET"}});
        // Here the uuid forms the path, its slash included, with a closing slash added. The REST
        // login reuses the repository password.
        const Environment rest_env
            = with(base,
                   {{"RESTIC_REPOSITORY", "rest:https://rest.example/alice/Office-PC/"},
                    {"RESTIC_REST_USERNAME", "alice"},
                    {"RESTIC_REST_PASSWORD", "repo-pw"}});
        const Environment windows {{"SYSTEMROOT", "C:\\Windows"}, {"TMP", "%T"}, {"TEMP", "%T"}};
        const Environment mac {{"HOME", "%H"}, {"TMPDIR", "%T"}};

        QTest::newRow("s3 linux") << s3 << NONE << Platform::Other << s3_env;
        // The whole map is compared, so any further variable carried over from the parent process
        // would fail the row.
        QTest::newRow("s3 windows, exactly")
            << s3 << NONE << Platform::Windows << with(s3_env, windows);
        QTest::newRow("rest mac, exactly") << rest << NONE << Platform::Mac << with(rest_env, mac);
        // Linux gets TMPDIR but no HOME, while the Mac gets both and Platform::Other neither.
        QTest::newRow("rest linux: temporary files in the program's folder")
            << rest << NONE << Platform::Linux << with(rest_env, {{"TMPDIR", "%T"}});
        // Text "0" counts as a given thread count; the next row shows that empty text does not.
        QTest::newRow("threads 0 kept") << rest << std::optional<QString>("0") << Platform::Other
                                        << with(rest_env, {{"GOMAXPROCS", "0"}});
        QTest::newRow("threads empty left out")
            << rest << std::optional<QString>("") << Platform::Other << rest_env;
        // An unrecognised type is no error: repository and credentials are simply absent, while
        // password and cache folder are still set.
        QTest::newRow("unknown storage type")
            << QByteArray(
                   "{'restic_password': 'pw', 'storage': [{'type': 'ftp', 'upload_url': 'x'}]}")
            << NONE << Platform::Other
            << Environment {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", "%C"}};
        // The platform variables do not depend on a storage entry being found.
        QTest::newRow("empty storage array")
            << QByteArray("{'restic_password': 'pw', 'storage': []}") << NONE << Platform::Windows
            << with({{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", "%C"}}, windows);
        // The number 42.0 must be written as "42" and the text '7' taken as it is, giving "7-42"
        // and not "7-42.0".
        QTest::newRow("ids as text and as whole doubles")
            << QByteArray(
                   "{'id': 42.0, 'user_id': '7', 'restic_password': 'pw', 'storage': [{'type': "
                   "'backup_ceph', 'upload_url': 'A', 's3_key': 'k', 's3_secret': 's'}]}")
            << NONE << Platform::Other
            << Environment {{"RESTIC_PASSWORD", "pw"},
                            {"RESTIC_CACHE_DIR", "%C"},
                            {"RESTIC_REPOSITORY", "s3:A/7-42"},
                            {"AWS_ACCESS_KEY_ID", "k"},
                            {"AWS_SECRET_ACCESS_KEY", "s"}};
        // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through double would
        // give ...992 and so name another repository. The missing S3 keys become empty variables
        // and are not left out.
        QTest::newRow("large id stays exact")
            << QByteArray("{'id': 9007199254740993, 'user_id': 1, 'restic_password': 'pw', "
                          "'storage': [{'type': 'backup_ceph', 'upload_url': 'A'}]}")
            << NONE << Platform::Other
            << Environment {{"RESTIC_PASSWORD", "pw"},
                            {"RESTIC_CACHE_DIR", "%C"},
                            {"RESTIC_REPOSITORY", "s3:A/1-9007199254740993"},
                            {"AWS_ACCESS_KEY_ID", ""},
                            {"AWS_SECRET_ACCESS_KEY", ""}};
        // The null password and the array URL become empty text, while the number 5 becomes "5".
        // The repository is therefore "rest:" + "" + "/" + "5" + "/", which is "rest:/5/".
        QTest::newRow("fields missing or of the wrong type")
            << QByteArray("{'restic_password': null, 'uuid': 5, 'storage': [{'type': 'backup', "
                          "'upload_url': []}]}")
            << NONE << Platform::Other
            << Environment {{"RESTIC_PASSWORD", ""},
                            {"RESTIC_CACHE_DIR", "%C"},
                            {"RESTIC_REPOSITORY", "rest:/5/"},
                            {"RESTIC_REST_USERNAME", ""},
                            {"RESTIC_REST_PASSWORD", ""}};
        // An object with a valid type inside is not accepted in place of a one-element array.
        QTest::newRow("storage not an array")
            << QByteArray("{'restic_password': 'pw', 'storage': {'type': 'backup'}}") << NONE
            << Platform::Other
            << Environment {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", "%C"}};
        QTest::newRow("storage element not an object")
            << QByteArray("{'restic_password': 'pw', 'storage': ['backup']}") << NONE
            << Platform::Mac << with({{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", "%C"}}, mac);
    }
    void environment()
    {
        // This is a local copy, so the quotes can be replaced in place below. Every single quote
        // is replaced, so no value in a row may contain an apostrophe.
        QFETCH(QByteArray, json);
        QFETCH(std::optional<QString>, threads);
        QFETCH(Platform, platform);
        QFETCH(Environment, expected);
        // Must exist before the placeholders are resolved and stay alive through the call under
        // test, so that both sides see the same folders.
        test::TempHome home;
        // A placeholder is replaced only when it is the entire value; "%T" inside a longer text
        // would stay as it is.
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (it.value() == QLatin1String("%C"))
                it.value() = CACHE_PATH();
            else if (it.value() == QLatin1String("%T"))
                it.value() = TMP_PATH();
            else if (it.value() == QLatin1String("%H"))
                it.value() = home.user_home();
        }
        // The rows write JSON with single quotes for legibility.
        const QJsonObject computer = QJsonDocument::fromJson(json.replace('\'', '"')).object();
        // JSON that fails to parse gives an empty object. Stopping here shows a typing error in a
        // row as such, and not as a puzzling difference in the environment.
        QVERIFY(!computer.isEmpty());
        // The password argument never enters the environment.
        const Environment env
            = _get_restic_env(computer, QStringLiteral("account-pw"), threads, platform);
        QCOMPARE(env, expected);
        // "account-pw" occurs in no row's input, so finding it could only mean that the argument
        // was copied. The check also catches a row whose expected values wrongly include it.
        QVERIFY(!env.values().contains(QStringLiteral("account-pw")));
    }
};

// Runs without a GUI, so no display is needed. The moc file is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestApirestic)
#include "test_apirestic.moc"
