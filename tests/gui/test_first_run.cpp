// The program's start-up in one process: the first run from sign-in to the
// main window against the development service and the real engine, the
// full-disk request on macOS, the ways the start-up ends early, a computer
// that is set up already, and the relaunch after a logout.
#include "core/agents.h"
#include "core/api.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/instance.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/program.h"
#include "gui/requestfulldiskdialog.h"
#include "gui/welcomedialog.h"
#include "tests/support/crashreports.h"
#include "tests/support/devservice_runner.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"
#include "tests/support/smalldisk.h"
#include "tests/support/temphome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace corvane;

// The data tables below hand Platform values to QTest through addColumn and QFETCH, which carry
// them by meta type. The macro specialises a Qt template, so it has to stand at global scope,
// outside the anonymous namespace.
Q_DECLARE_METATYPE(corvane::Platform)

namespace {

// One account serves both sides: start_service registers it at the development service, and
// sign_in types it into the dialog. The tests then look for the same name in the saved
// configuration and the same password in the keyring.
const QString DEMO_USER = QStringLiteral("demo");
const QString DEMO_PASSWORD = QStringLiteral("demo-password-7");
// Three minutes, for the drivers of the tests that start the service. Tests that expect no dialog
// and start no service use the driver's own default.
constexpr int FLOW_MS = 180000;

// What start-up did to the outside world.
struct Record
{
    QList<bool> main_windows; // first_time of each main window made
    // Filled from a timer of the main window, so it stays empty when the event loop never ran.
    QList<bool> shown; // whether it was shown once the event loop ran
    // Program and arguments of each start_process call. The list below grows in the same call, so
    // equal indexes belong together.
    QList<QPair<QString, QStringList>> started;
    // Whether the instance lock was free when the relaunch started its program.
    QList<bool> lock_free_at_start;
};

// Finds out by taking the lock itself and giving it straight back. The answer holds only for the
// moment of the call, and the probe must not run while a start-up is about to take the lock.
bool instance_lock_free()
{
    QLockFile probe(INSTANCE_LOCK_PATH());
    // Zero means that a lock never counts as stale by its age. QLockFile still clears away a lock
    // whose process has died, so false here means a living holder.
    probe.setStaleLockTime(0);
    if (!probe.tryLock(0))
        return false;
    probe.unlock();
    return true;
}

// Seams that record, a main window that ends the event loop with exit_code at
// once, and no crash-report set-up of its own (a test may have pointed the
// client at a recording server).
ProgramSeams recording_seams(Record &record, Platform platform = Platform::Other, int exit_code = 0,
                             bool full_disk = true)
{
    // The lambdas run later, inside run_program. They copy the plain values but hold the Record by
    // reference, so the caller's Record has to outlive the run. Seams not set here keep their
    // defaults; relaunch adds executable_path itself.
    ProgramSeams seams;
    seams.platform = platform;
    seams.full_disk_access = [full_disk] { return full_disk; };
    seams.init_crash_reports = [] {};
    seams.make_main_window = [&record, exit_code](bool first_time) {
        record.main_windows << first_time;
        auto *window = new QMainWindow;
        // A timer of zero fires only once the event loop runs, and by then start-up has decided
        // whether to show the window. Asked at creation, isVisible would be false in every case.
        // With the window as context, the timer dies with it.
        QTimer::singleShot(0, window, [&record, window, exit_code] {
            record.shown << window->isVisible();
            // Something the crash reports of this run will carry the user with.
            crash::capture_message(QStringLiteral("main window up"), QStringLiteral("info"));
            // Without this the event loop, and with it run_program, would not return. The code is
            // what start-up compares with APPLICATION_RESTART_CODE; run_program itself still
            // returns 0.
            QCoreApplication::exit(exit_code);
        });
        return window;
    };
    seams.start_process
        = [&record](const QString &program, const QStringList &arguments, qint64 *pid) {
              // No process is started. The call is written down and answered as a success with a
              // made-up process id, so a relaunch can be checked for platforms other than the one
              // the test runs on.
              record.started << qMakePair(program, arguments);
              // Probed here and not after the run: once run_program has returned the lock is free
              // anyway, which would say nothing about what a new instance would have met.
              record.lock_free_at_start << instance_lock_free();
              *pid = 4242;
              return true;
          };
    return seams;
}

// The debug messages of today's log, without time and level.
QStringList debug_lines()
{
    // Depends on the debug level that init sets. The section from field 1 to the end keeps
    // everything after the first " DEBUG ", so a line ending in " DEBUG Before login dialog" gives
    // "Before login dialog", and a message that contains the word again stays whole.
    QStringList lines;
    for (const QString &line : test::read_text(get_logger().file_path()).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String(" DEBUG ")))
            lines << line.section(QLatin1String(" DEBUG "), 1);
    return lines;
}

// True when `expected` occurs in `lines` in this order (other lines between).
bool in_order(const QStringList &lines, const QStringList &expected, QString *missing)
{
    // Index where the next search begins. It moves past each match, so a text expected twice must
    // occur twice. With lines A, B, A the list A, A matches at 0 and 2, while B, A, B fails and
    // reports the second B. On success `missing` is left alone.
    qsizetype at = 0;
    for (const QString &want : expected) {
        at = lines.indexOf(want, at);
        if (at < 0) {
            *missing = want;
            return false;
        }
        ++at;
    }
    return true;
}

// Only queues a step: the lambda runs when the sign-in dialog is up inside run_program, so this
// has to be called before it. User and password are copied for that reason. The button gets a
// press without a release, and the dialog has to act on the press alone.
void sign_in(test::ModalDriver &driver, const QString &user, const QString &password)
{
    driver.then<LoginDialog>([user, password](LoginDialog *login) {
        login->login_line_edit->setText(user);
        login->password_line_edit->setText(password);
        QTest::mousePress(login->sign_in_button, Qt::LeftButton);
    });
}

} // namespace

// QTest runs each private slot as a test, once for each row of the slot with the same name and
// "_data", and calls init and cleanup around every row. The rows thus start from a new home folder
// and keyring entry, while the Application made in main lives through them all.
class TestFirstRun : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void first_run_sets_up_and_opens_the_main_window();
    void failed_set_up_ends_with_0_data();
    void failed_set_up_ends_with_0();
    void returning_user_keeps_the_computer();
    void closed_dialog_ends_with_0_data();
    void closed_dialog_ends_with_0();
    void full_disk_request_comes_first_data();
    void full_disk_request_comes_first();
    void set_up_computer_starts_the_main_window_data();
    void set_up_computer_starts_the_main_window();
    void hand_edited_value_does_not_stop_the_start();
    void refused_start_data();
    void refused_start();
    void heartbeat_without_an_instance_does_not_stop_the_start_data();
    void heartbeat_without_an_instance_does_not_stop_the_start();
    void relaunch_data();
    void relaunch();
    void read_only_home_says_so_and_runs_nothing_data();
    void read_only_home_says_so_and_runs_nothing();
    void read_only_home_without_a_display();

private:
    // On false the reason is in m_service->error(). Tests that never reach the sign-in do without
    // the service.
    bool start_service();

    // Start-up as under the most common umask, which leaves new files readable by all.
    std::unique_ptr<test::Umask> m_umask;
    std::unique_ptr<test::TempHome> m_home;
    // Null in tests that start no service.
    std::unique_ptr<test::DevService> m_service;
};

void TestFirstRun::init()
{
    // With 022 a file created with mode 0666 ends up as 0644, readable by others. Files in the
    // home folder are then private only if the program restricts them itself, which the first test
    // checks. Set before the home folder is made, so that everything in it falls under the same
    // mask.
    m_umask = std::make_unique<test::Umask>(022);
    m_home = std::make_unique<test::TempHome>(true);
    set_asset_root(QString());
    // debug_lines finds nothing unless debug messages are written, so the level goes into the
    // configuration before init_log_level applies it. The home folder has to exist by now, as
    // save_config writes into it.
    config().set(QStringLiteral("maintenance"), QStringLiteral("debug_level"),
                 QStringLiteral("debug"));
    save_config();
    init_log_level();
    // The tests compare titles and messages with their English wording.
    test::use_language(QStringLiteral("en"));
    // The keyring of the machine stays untouched. The entry stored next marks the state before a
    // run: a finished set-up must replace it, a failed one must leave it.
    set_keyring_backend(KeyringBackend::Memory);
    save_password_in_keyring(QStringLiteral("stored before"));
}

void TestFirstRun::cleanup()
{
    // Taken down in the reverse order of the set-up, so the service ends while the home folder is
    // still there. Resetting a null pointer does nothing, which covers tests without a service.
    m_service.reset();
    m_home.reset();
    m_umask.reset();
}

bool TestFirstRun::start_service()
{
    test::DevServiceOptions options;
    options.users = {{DEMO_USER, DEMO_PASSWORD}};
    // Kept in the member even when the start fails, so that the caller can still read its error.
    m_service = std::make_unique<test::DevService>(options);
    if (!m_service->start())
        return false;
    // Only after a successful start: from here on the client code in this process talks to this
    // service.
    m_service->set_client_env();
    return true;
}

// All steps are queued first, because run_program blocks through both dialogs and the event loop
// until the main window's timer ends it. The checks after it look at what the run left on disk, on
// the service, in the keyring, in the crash reports and in the log.
void TestFirstRun::first_run_sets_up_and_opens_the_main_window()
{
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    // Must be in place before the run. The init_crash_reports seam does nothing, so start-up does
    // not point the client away from this recorder.
    test::CrashReports reports;
    dialogs::Script script;
    Record record;
    test::ModalDriver driver(FLOW_MS);
    sign_in(driver, DEMO_USER, DEMO_PASSWORD);
    driver.then<WelcomeDialog>([](WelcomeDialog *welcome) {
        QCOMPARE(welcome->label_3->text(), QStringLiteral("Welcome!"));
        QCOMPARE(welcome->account_label->text(), QStringLiteral("Account: demo"));
        // A new account has no computer to restore from. The test of a returning user expects the
        // opposite.
        QVERIFY(welcome->restore_files_label->isHidden());
        QTest::mousePress(welcome->start_backing_up_button, Qt::LeftButton);
    });

    QCOMPARE(run_program({}, recording_seams(record)), 0);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(driver.seen(), (QStringList {"corvane::LoginDialog", "corvane::WelcomeDialog"}));
    QVERIFY(script.boxes.isEmpty());
    QCOMPARE(record.main_windows, QList<bool> {true});
    QCOMPARE(record.shown, QList<bool> {true});
    QVERIFY(record.started.isEmpty());

    // The computer is set up: record, repository, configuration, password.
    IniFile saved;
    // Read back from disk into a separate object, because config() would also show values that
    // were never saved.
    QVERIFY(saved.read_file(CONFIG_PATH()));
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("initialized")),
             QStringLiteral("yes"));
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("username")), DEMO_USER);
    const QString computer_id = saved.get(QStringLiteral("meta"), QStringLiteral("computer_id"));
    // The service is asked with the saved id, so this fails if the id on disk is not that of a
    // computer the service knows.
    const api::ComputerResult fetched = api::get_computer(computer_id);
    QCOMPARE(fetched.status, 200);
    QVERIFY(fetched.computer);
    // A restic repository has a file named config at its root, so its presence shows that the
    // repository was initialised and not just its folder made.
    QVERIFY(QFile::exists(m_service->data_dir() + QStringLiteral("/repos/") + computer_id
                          + QStringLiteral("/config")));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(DEMO_PASSWORD));
    QVERIFY(client_initialized());

    // What the run left in the home folder (the token, the logs) is the user's
    // alone; the autostart entry, outside it, has the usual mode.
    QCOMPARE(test::not_private(HOME_PATH()), QStringList());
    QVERIFY(QFileInfo(CONFIG_PATH()).isFile());
    QVERIFY(QFileInfo(get_logger().file_path()).isFile());
    // Printed in base 8 to read like a file mode: 0644 is 420 in decimal.
    QCOMPARE(QString::number(test::mode_of(AUTOSTART_ENTRY_PATH()), 8), QStringLiteral("644"));

    // Crash reports name the user and the computer from then on.
    const QByteArrayList sent = reports.received();
    QVERIFY(!sent.isEmpty());
    const QByteArray last = sent.last();
    QVERIFY2(last.contains("main window up"), last.constData());
    QVERIFY2(last.contains("\"username\":\"demo\""), last.constData());
    // The closing quote belongs to the search text: without it the id 12 would also be found in a
    // report for 123.
    const QByteArray backup_id = "\"backup_id\":\"" + computer_id.toUtf8() + '"';
    QVERIFY2(last.contains(backup_id), last.constData());

    QString missing;
    const QStringList lines = debug_lines();
    // Whole messages are compared, so these texts have to match the program's log calls letter for
    // letter, spelling included. "True" is a message of its own, logged after "Reload scripts:".
    QVERIFY2(
        in_order(lines,
                 {"Application started.", "Before login dialog", "After login dialog",
                  "Login successfull?: 1", "Before welcome dialog", "After welcome dialog",
                  "Reload scripts:", "True", "After reload_scripts", "Before application.exec",
                  "After application.exec"},
                 &missing),
        qPrintable(missing + QStringLiteral(" missing in:\n") + lines.join(QLatin1Char('\n'))));
}

void TestFirstRun::failed_set_up_ends_with_0_data()
{
    // `body` is what the service answers with status 500, and `shown` is the text expected in the
    // message box. A body is repeated after the prefix; an empty one is replaced by a sentence
    // that names the status.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the service's words")
        << QByteArray("storage is closed") << "Backup Creation Failed: storage is closed";
    // Once an empty text read as success, and the main window opened on a
    // computer that was never set up.
    QTest::newRow("empty body")
        << QByteArray()
        << "Backup Creation Failed: the service answered with status 500 and no message";
}

void TestFirstRun::failed_set_up_ends_with_0()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    // Just one call fails. The second run further down sends the same request and has to get
    // through.
    QVERIFY(m_service->fail_next(QStringLiteral("/api/v1/backups/create"), 500, 1, body));
    dialogs::Script script;
    Record record;
    {
        // The block ends the life of this driver before the second one is made, so the two never
        // watch for dialogs at the same time.
        test::ModalDriver driver(FLOW_MS);
        sign_in(driver, DEMO_USER, DEMO_PASSWORD);
        driver.then<WelcomeDialog>([](WelcomeDialog *welcome) {
            QTest::mousePress(welcome->start_backing_up_button, Qt::LeftButton);
        });
        const int status = run_program({}, recording_seams(record));
        QVERIFY2(driver.done(), qPrintable(driver.failure()));
        // This run and the one below share the single Application from main, so the end of the
        // first is settled before the second begins.
        test::settle_application_exit();
        QCOMPARE(status, 0);
    }

    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.first().icon, dialogs::BoxIcon::Critical);
    QCOMPARE(script.boxes.first().title, QStringLiteral("Backup Creation Failed"));
    QCOMPARE(script.boxes.first().text, shown);
    QVERIFY(record.main_windows.isEmpty());
    QVERIFY(!client_initialized());
    // Signing in worked, yet the old entry is still there: the password may reach the keyring only
    // when the whole set-up has succeeded. A version that stored it at sign-in would fail here.
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(QStringLiteral("stored before")));
    QVERIFY(!debug_lines().contains(QStringLiteral("Before application.exec")));
    QCOMPARE(api::get_computers().value_or(QJsonArray()).size(), 0);

    // The next start goes the whole way and leaves one computer on the service.
    test::ModalDriver again(FLOW_MS);
    sign_in(again, DEMO_USER, DEMO_PASSWORD);
    again.then<WelcomeDialog>([](WelcomeDialog *welcome) {
        QTest::mousePress(welcome->start_backing_up_button, Qt::LeftButton);
    });
    QCOMPARE(run_program({}, recording_seams(record)), 0);
    QVERIFY2(again.done(), qPrintable(again.failure()));
    // The script has collected since the first run, so a count that is still 1 means that the
    // second run showed no box.
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(record.main_windows, QList<bool> {true});
    QVERIFY(client_initialized());
    // A listing that fails turns into an empty array, which the size check reports. QCOMPARE
    // leaves the test at that point, so first() is never called on an empty array.
    const QJsonArray computers = api::get_computers().value_or(QJsonArray());
    QCOMPARE(computers.size(), 1);
    QCOMPARE(api::record_id(computers.first().toObject()), test::meta("computer_id"));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(DEMO_PASSWORD));
}

void TestFirstRun::returning_user_keeps_the_computer()
{
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    // Earlier on this computer: the user's computer with its repository, and
    // the configuration set aside at logout.
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"),
                 m_service->login(DEMO_USER, DEMO_PASSWORD));
    const api::CreateResult created = api::create_new_computer(
        DEMO_USER, DEMO_PASSWORD, QStringLiteral("old-desk"), QStringLiteral("Test-OS"));
    QVERIFY(created.computer);
    QCOMPARE(apirestic::init_repo(*created.computer, DEMO_PASSWORD).exit_code, 0);
    const QString old_id = api::record_id(*created.computer);
    // The copy stands for what a logout leaves behind. The schedule is in it so that the test can
    // see these settings arrive in config() after the run.
    IniFile copy = fresh_config();
    copy.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    copy.set(QStringLiteral("meta"), QStringLiteral("username"), DEMO_USER);
    copy.set(QStringLiteral("meta"), QStringLiteral("computer_id"), old_id);
    copy.set(QStringLiteral("general"), QStringLiteral("backup_schedule"),
             QStringLiteral("Manual"));
    copy.write_file(user_config_path(DEMO_USER));
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), QString());
    save_config();

    dialogs::Script script;
    Record record;
    test::ModalDriver driver(FLOW_MS);
    sign_in(driver, DEMO_USER, DEMO_PASSWORD);
    driver.then<WelcomeDialog>([](WelcomeDialog *welcome) {
        QCOMPARE(welcome->label_3->text(), QStringLiteral("Welcome back!"));
        // The account has a computer to restore from.
        QVERIFY(!welcome->restore_files_label->isHidden());
        QTest::mousePress(welcome->start_backing_up_button, Qt::LeftButton);
    });
    QCOMPARE(run_program({}, recording_seams(record)), 0);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QVERIFY(script.boxes.isEmpty());
    QCOMPARE(record.main_windows, QList<bool> {true});
    QCOMPARE(test::meta("computer_id"), old_id);
    QCOMPARE(test::meta("username"), DEMO_USER);
    QCOMPARE(config().get(QStringLiteral("general"), QStringLiteral("backup_schedule")),
             QStringLiteral("Manual"));
    // Still one: the old computer was taken up again and no second one was created beside it. The
    // copy must be gone too, as its content now lives in the active configuration.
    QCOMPARE(api::get_computers().value_or(QJsonArray()).size(), 1);
    QVERIFY(!QFile::exists(user_config_path(DEMO_USER)));
}

void TestFirstRun::closed_dialog_ends_with_0_data()
{
    // `closed` selects the dialog and the way it ends, `seen` lists the dialogs up to that point,
    // and an empty `opened` means that no address may be opened.
    QTest::addColumn<QString>("closed");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("opened");
    QTest::newRow("sign-in closed") << "login" << QStringList {"corvane::LoginDialog"} << "";
    QTest::newRow("welcome closed")
        << "welcome" << QStringList {"corvane::LoginDialog", "corvane::WelcomeDialog"} << "";
    QTest::newRow("full-disk request: system preferences opened")
        << "open preferences" << QStringList {"corvane::RequestFullDiskDialog"}
        << "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
    QTest::newRow("full-disk request closed")
        << "full disk" << QStringList {"corvane::RequestFullDiskDialog"} << "";
}

void TestFirstRun::closed_dialog_ends_with_0()
{
    QFETCH(QString, closed);
    QFETCH(QStringList, seen);
    QFETCH(QString, opened);
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    // A run that ends before a successful sign-in must leave config.ini as it was, byte for byte.
    // The row that closes the welcome dialog is exempt from the comparison below, since it has
    // signed in by then.
    const QByteArray config_before = test::read_bytes(CONFIG_PATH());
    dialogs::Script script;
    Record record;
    test::ModalDriver driver(FLOW_MS);
    if (closed == QLatin1String("open preferences"))
        driver.then<RequestFullDiskDialog>([](RequestFullDiskDialog *request) {
            // Going to the system preferences also ends the start-up: `seen` holds no sign-in
            // after it, and the run returns 0 without a main window.
            QTest::mousePress(request->open_button, Qt::LeftButton);
        });
    else if (closed == QLatin1String("full disk"))
        driver.then<RequestFullDiskDialog>(
            [](RequestFullDiskDialog *request) { request->close(); });
    else if (closed == QLatin1String("login"))
        driver.then<LoginDialog>([](LoginDialog *login) { login->close(); });
    else {
        sign_in(driver, DEMO_USER, DEMO_PASSWORD);
        driver.then<WelcomeDialog>([](WelcomeDialog *welcome) { welcome->close(); });
    }
    // The platform follows from the first dialog expected. Full-disk access is reported as missing
    // in every row, so the sign-in rows also show that a platform other than macOS does not ask
    // for it.
    const Platform platform
        = seen.first().contains(QLatin1String("FullDisk")) ? Platform::Mac : Platform::Other;
    QCOMPARE(run_program({}, recording_seams(record, platform, 0, false)), 0);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(driver.seen(), seen);
    QVERIFY(record.main_windows.isEmpty());
    QVERIFY(script.boxes.isEmpty());
    // The script keeps the addresses that were to be opened, so the macOS one can be checked on
    // any system.
    QCOMPARE(script.opened_urls, opened.isEmpty() ? QList<QUrl>() : QList<QUrl> {QUrl(opened)});
    QVERIFY(!client_initialized());
    if (closed != QLatin1String("welcome"))
        QCOMPARE(test::read_bytes(CONFIG_PATH()), config_before);
    if (closed == QLatin1String("login"))
        QVERIFY(debug_lines().contains(QStringLiteral("Login successfull?: 0")));
}

void TestFirstRun::full_disk_request_comes_first_data()
{
    // `full_disk` is what the access check reports, and `set_up` says whether the computer was
    // initialised before. The request depends on platform and access alone, so a computer that is
    // set up gets it as well.
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<bool>("full_disk");
    QTest::addColumn<bool>("set_up");
    QTest::addColumn<QStringList>("seen");
    const QString request = QStringLiteral("corvane::RequestFullDiskDialog");
    const QString login = QStringLiteral("corvane::LoginDialog");
    QTest::newRow("macOS without access: request, then sign-in")
        << Platform::Mac << false << false << QStringList {request, login};
    QTest::newRow("macOS with access: sign-in only")
        << Platform::Mac << true << false << QStringList {login};
    QTest::newRow("Windows: never asked")
        << Platform::Windows << false << false << QStringList {login};
    QTest::newRow("macOS without access, set up: request, then the main window")
        << Platform::Mac << false << true << QStringList {request};
}

void TestFirstRun::full_disk_request_comes_first()
{
    QFETCH(Platform, platform);
    QFETCH(bool, full_disk);
    QFETCH(bool, set_up);
    QFETCH(QStringList, seen);
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    if (set_up) {
        // This flag alone makes start-up skip sign-in and set-up. Other tests that need a computer
        // already set up use it in the same way.
        config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
        save_config();
    }
    dialogs::Script script;
    Record record;
    test::ModalDriver driver(FLOW_MS);
    if (seen.first().contains(QLatin1String("FullDisk")))
        driver.then<RequestFullDiskDialog>([](RequestFullDiskDialog *request) {
            // The skip control is a link in a label, so the test emits its signal instead of
            // pressing a button. Unlike closing the dialog, skipping lets the start-up go on to
            // the next step.
            emit request->skip_button->linkActivated(QStringLiteral("#"));
        });
    // Rejecting the sign-in ends the run early, which is enough here: the order of the dialogs is
    // known by then. Rows that are set up go on to a main window made with first_time false.
    if (!set_up)
        driver.then<LoginDialog>([](LoginDialog *login) { login->reject(); });
    QCOMPARE(run_program({}, recording_seams(record, platform, 0, full_disk)), 0);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(driver.seen(), seen);
    QCOMPARE(record.main_windows, set_up ? QList<bool> {false} : QList<bool>());
}

void TestFirstRun::set_up_computer_starts_the_main_window_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shown");
    // The word logged after "Reload scripts:". Nothing else is expected to change with the option.
    QTest::addColumn<QString>("reload_scripts");
    QTest::newRow("no options") << QStringList() << true << "True";
    QTest::newRow("minimised: made, not shown")
        << QStringList {"--open-minimized"} << false << "True";
    QTest::newRow("no reload scripts: logged only")
        << QStringList {"--no-reload-scripts"} << true << "False";
    QTest::newRow("as the agents start it")
        << QStringList {"--open-minimized", "--no-reload-scripts"} << false << "False";
}

void TestFirstRun::set_up_computer_starts_the_main_window()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, shown);
    QFETCH(QString, reload_scripts);
    config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    save_config();
    Record record;
    // No steps are queued, because no dialog may come up. A sign-in or a full-disk request would
    // appear in seen() and fail the test.
    test::ModalDriver driver;
    QCOMPARE(run_program(arguments, recording_seams(record, Platform::Mac, 0, true)), 0);
    QVERIFY(driver.seen().isEmpty());
    QCOMPARE(record.main_windows, QList<bool> {false});
    QCOMPARE(record.shown, QList<bool> {shown});
    QString missing;
    const QStringList lines = debug_lines();
    QVERIFY2(
        in_order(lines,
                 {"Application started.", "Reload scripts:", reload_scripts, "After reload_scripts",
                  "Before application.exec", "After application.exec"},
                 &missing),
        qPrintable(missing + QStringLiteral(" missing in:\n") + lines.join(QLatin1Char('\n'))));
    QVERIFY(!lines.contains(QStringLiteral("Before login dialog")));
}

void TestFirstRun::hand_edited_value_does_not_stop_the_start()
{
    // A stray "%" typed into config.ini by hand cannot be resolved; start-up
    // reads it for the crash reports and must go on rather than abort.
    config().read_string(QStringLiteral("[meta]\ninitialized = yes\nusername = 50%off\n"));
    Record record;
    test::ModalDriver driver;
    QCOMPARE(run_program({}, recording_seams(record, Platform::Mac, 0, true)), 0);
    QCOMPARE(record.main_windows, QList<bool> {false});
}

void TestFirstRun::refused_start_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("running");
    // A bad command line gives 2. Finding another instance is no error and gives 0.
    QTest::addColumn<int>("status");
    QTest::newRow("unknown option") << QStringList {"--open-minimized", "--verbose"} << false << 2;
    QTest::newRow("another instance is running") << QStringList() << true << 0;
    QTest::newRow("another instance is running, started minimised")
        << QStringList {"--open-minimized", "--no-reload-scripts"} << true << 0;
}

void TestFirstRun::refused_start()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, running);
    QFETCH(int, status);
    // The other instance: the holder of the lock, a live process.
    QLockFile other(INSTANCE_LOCK_PATH());
    // Age must not make this lock stale. Two QLockFile objects on one path exclude each other even
    // within one process, so the test can play the other instance itself.
    other.setStaleLockTime(0);
    if (running)
        QVERIFY(other.tryLock(0));
    Record record;
    test::ModalDriver driver;
    QCOMPARE(run_program(arguments, recording_seams(record)), status);
    QVERIFY(driver.seen().isEmpty());
    QVERIFY(record.main_windows.isEmpty());
    const QStringList lines = debug_lines();
    QVERIFY(!lines.contains(QStringLiteral("Application started.")));
    // Holds in both directions: the row with the unknown option must not log this message, as
    // nothing else is running there.
    QCOMPARE(lines.contains(QStringLiteral("Application not started (already running).")), running);
    // Only a start by hand knocks at the running instance; there is none to
    // answer here.
    const bool knocked = running && !arguments.contains(QStringLiteral("--open-minimized"));
    // Searched in the whole log and not through debug_lines, so the level of the message does not
    // matter.
    QCOMPARE(test::read_text(get_logger().file_path())
                 .contains(QLatin1String("The running instance could not be asked")),
             knocked);
    if (running)
        QVERIFY(other.isLocked());
}

void TestFirstRun::heartbeat_without_an_instance_does_not_stop_the_start_data()
{
    // Added to the current time to give the time in the heartbeat file. 3600000 ms is one hour
    // ahead.
    QTest::addColumn<qint64>("offset_ms");
    // An instance killed a moment ago left its heartbeat, not its lock.
    QTest::newRow("just written") << qint64(0);
    // The clock was set back, or an instance was killed while it ran ahead.
    QTest::newRow("an hour in the future") << qint64(3600000);
}

void TestFirstRun::heartbeat_without_an_instance_does_not_stop_the_start()
{
    QFETCH(qint64, offset_ms);
    config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    save_config();
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() + offset_ms;
    // Seconds, a dot and three digits of milliseconds. 1700000000042 becomes "1700000000.042";
    // without the padding it would read ".42", which is 420 ms and not 42.
    test::write_text(HEARTBEAT_PATH(),
                     QString::number(ms / 1000) + QLatin1Char('.')
                         + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0')));
    Record record;
    test::ModalDriver driver;
    // Only the lock tells whether an instance is running. A fresh or future heartbeat without it
    // must not hold back the start.
    QCOMPARE(run_program({}, recording_seams(record, Platform::Other, 0, true)), 0);
    QCOMPARE(record.main_windows, QList<bool> {false});
    QVERIFY(!debug_lines().contains(QStringLiteral("Application not started (already running).")));
    // The lock went with the end of the run.
    QVERIFY(instance_lock_free());
}

void TestFirstRun::relaunch_data()
{
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("bundle"); // macOS: "present" or "absent"
    QTest::addColumn<QString>("program"); // empty: nothing started
    QTest::addColumn<QStringList>("program_arguments");
    // The same options that relaunch() passes to run_program. Windows and Linux hand them on to
    // the new process, so the two lists have to stay equal.
    const QStringList options = {"--open-minimized", "--no-reload-scripts"};
    const QString windows_exe = QStringLiteral("C:/Program Files/Corvane/corvane.exe");
    QTest::newRow("Windows, logout: the same options")
        << Platform::Windows << APPLICATION_RESTART_CODE << "" << windows_exe << options;
    QTest::newRow("Windows, any other code") << Platform::Windows << 0 << ""
                                             << "" << QStringList();
    // Only the exact code asks for a relaunch; one above it is an ordinary exit.
    QTest::newRow("Windows, code near the restart code")
        << Platform::Windows << APPLICATION_RESTART_CODE + 1 << ""
        << "" << QStringList();
    // The bundle lies in a temporary folder whose path is not known yet, so "<bundle>" stands in
    // for it until the test runs. On macOS `open -n` starts a new instance even if one is still
    // running.
    QTest::newRow("macOS, logout, bundle present: open -n, no options")
        << Platform::Mac << APPLICATION_RESTART_CODE << "present"
        << "open" << QStringList {"-n", "<bundle>"};
    QTest::newRow("macOS, logout, bundle absent")
        << Platform::Mac << APPLICATION_RESTART_CODE << "absent"
        << "" << QStringList();
    QTest::newRow("macOS, any other code") << Platform::Mac << 1 << "present"
                                           << "" << QStringList();
    const QString linux_exe = QStringLiteral("/usr/lib/corvane/corvane");
    QTest::newRow("Linux, logout: the same options")
        << Platform::Linux << APPLICATION_RESTART_CODE << "" << linux_exe << options;
    QTest::newRow("Linux, any other code") << Platform::Linux << 0 << ""
                                           << "" << QStringList();
    QTest::newRow("other platform, logout: nothing yet")
        << Platform::Other << APPLICATION_RESTART_CODE << ""
        << "" << QStringList();
}

void TestFirstRun::relaunch()
{
    QFETCH(Platform, platform);
    QFETCH(int, exit_code);
    QFETCH(QString, bundle);
    QFETCH(QString, program);
    QFETCH(QStringList, program_arguments);
    config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    save_config();
    const QStringList options = {"--open-minimized", "--no-reload-scripts"};
    Record record;
    // The exit code goes to the recording main window, which ends the event loop with it. That is
    // how a logout looks to start-up.
    ProgramSeams seams = recording_seams(record, platform, exit_code, true);
    QTemporaryDir folder;
    const QString bundle_path = folder.path() + QStringLiteral("/Corvane.app");
    if (platform == Platform::Windows) {
        seams.executable_path = QStringLiteral("C:/Program Files/Corvane/corvane.exe");
    } else if (platform == Platform::Linux) {
        seams.executable_path = QStringLiteral("/usr/lib/corvane/corvane");
    } else {
        // The layout of a macOS bundle: the bundle folder is three levels above the executable.
        // Only folders are created, and only for "present", so it is the existence of the bundle
        // that decides. The other platform passes through here too, with nothing created.
        seams.executable_path = bundle_path + QStringLiteral("/Contents/MacOS/corvane");
        if (bundle == QLatin1String("present"))
            QVERIFY(QDir().mkpath(QFileInfo(seams.executable_path).path()));
    }
    // Changes the test's own copy of the row. Lists without the marker stay as they are.
    program_arguments.replaceInStrings(QStringLiteral("<bundle>"), bundle_path);

    // Always 0: the exit code only decides the relaunch.
    QCOMPARE(run_program(options, seams), 0);
    QCOMPARE(record.main_windows.size(), 1);
    if (program.isEmpty()) {
        QVERIFY(record.started.isEmpty());
    } else {
        QCOMPARE(record.started.size(), 1);
        QCOMPARE(record.started.first().first, program);
        QCOMPARE(record.started.first().second, program_arguments);
        // The new instance may take the lock at once: no wait for a stale heartbeat.
        QCOMPARE(record.lock_free_at_start, QList<bool> {true});
    }
    const QStringList lines = debug_lines();
    // Depends on the exit code alone, so the message is also logged where nothing is started, as
    // with an absent bundle or on the other platform.
    QCOMPARE(lines.contains(QStringLiteral("Restarting application...")),
             exit_code == APPLICATION_RESTART_CODE);
    // Nothing is logged at debug level after this, so the restart message, where there is one,
    // stands before it.
    QCOMPARE(lines.last(), QStringLiteral("After application.exec"));
}

void TestFirstRun::read_only_home_says_so_and_runs_nothing_data()
{
    // Whether the computer is set up and how it was started must make no difference: all rows
    // expect the same single box and exit code.
    QTest::addColumn<bool>("set_up");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("first run") << false << QStringList();
    // Once such a start sat in the tray, writing nothing and backing nothing up.
    QTest::newRow("set up") << true << QStringList();
    QTest::newRow("set up, started minimised") << true << QStringList {"--open-minimized"};
}

void TestFirstRun::read_only_home_says_so_and_runs_nothing()
{
    QFETCH(bool, set_up);
    QFETCH(QStringList, arguments);
    QVERIFY2(start_service(), qPrintable(m_service->error()));
    if (set_up) {
        config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
        save_config();
    }
    // Mounted only after the configuration is saved, since nothing can be written to the folder
    // from here on. The object ends with the test and so before cleanup drops the home folder.
    test::ReadOnlyMount read_only(HOME_PATH());
    // A machine that does not permit the mount skips the test instead of failing it.
    if (!read_only.mounted())
        QSKIP(qPrintable(QStringLiteral("no read-only mount (needs root): ") + read_only.error()));
    dialogs::Script script;
    Record record;
    test::ModalDriver driver(FLOW_MS);

    // Decided before sign-in and before any window: the service is up and the driver has no steps,
    // so a run that went further would show a dialog or make a main window.
    QCOMPARE(run_program(arguments, recording_seams(record)), HOME_UNWRITABLE_EXIT_CODE);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(driver.seen(), QStringList());
    QVERIFY(record.main_windows.isEmpty());
    QCOMPARE(script.boxes.size(), 1);
    const dialogs::ShownBox box = script.boxes.first();
    QCOMPARE(box.icon, dialogs::BoxIcon::Warning);
    QCOMPARE(box.title, QStringLiteral("Backups Cannot Run"));
    // Only the text around the brackets is fixed. The reason between them is left open here; the
    // test without a display checks it.
    QVERIFY2(box.text.startsWith(QStringLiteral("Corvane cannot write to its folder ") + HOME_PATH()
                                 + QStringLiteral(" (")),
             qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QStringLiteral("); backups cannot run.")), qPrintable(box.text));
    QVERIFY(!QFile::exists(HEARTBEAT_PATH()));
}

// Runs the real program as a separate process, because this one already has an Application and so
// cannot show what happens when none can be created. The message then has to go to standard error
// instead of a box.
void TestFirstRun::read_only_home_without_a_display()
{
    config().set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    save_config();
    test::ReadOnlyMount read_only(HOME_PATH());
    if (!read_only.mounted())
        QSKIP(qPrintable(QStringLiteral("no read-only mount (needs root): ") + read_only.error()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A platform chosen for the tests or a display of the desktop would be inherited, and the
    // program would then find a way to show its box.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QLatin1String(name));
    // Leads the new process to the same temporary home folder, which is now read-only. With the
    // inherited value it would look at the real user's folder.
    environment.insert(QStringLiteral("HOME"), m_home->user_home());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(CORVANE_APP_DIR "/corvane"), {QStringLiteral("--open-minimized")});
    QVERIFY(program.waitForFinished(60000));
    // Qt aborts the process when no display platform can be loaded, which would count as a crash.
    // A normal exit shows that the program noticed the folder before it came to that.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), HOME_UNWRITABLE_EXIT_CODE);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    // One line, with the folder and the reason.
    const QString said = QString::fromUtf8(program.readAllStandardError());
    // One line break in all, and the last check puts it at the very end, so nothing else was
    // printed before or after the message.
    QCOMPARE(said.count(QLatin1Char('\n')), 1);
    QVERIFY2(said.startsWith(QStringLiteral("Corvane cannot write to its folder ") + HOME_PATH()
                             + QStringLiteral(" (Read-only file system)")),
             qPrintable(said));
    QVERIFY2(said.endsWith(QStringLiteral("; backups cannot run.\n")), qPrintable(said));
}

// Written out instead of using a QtTest macro, because the runs need the program's own Application
// class. Qt allows one application object per process, so all tests share this one. The arguments
// go to QTest, which lets single tests be named on the command line.
int main(int argc, char **argv)
{
    Application app;
    TestFirstRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_first_run.moc"
