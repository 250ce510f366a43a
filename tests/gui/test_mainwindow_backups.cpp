// The control panel driving real workers against the development service,
// with the scripted engine (which notes any two invocations running at once)
// and the real one: Backup Now in each state of the worker, the stuck watch,
// logout, quit, the end on a signal, and the worker's failures.

#include "core/addresses.h"
#include "core/agents.h"
#include "core/apirestic.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/keyring.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/progressview.h"
#include "core/status.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/developerdialog.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/systemtrayicon.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"
#include "tests/support/shiftedelapsedclock.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QShortcut>

#include <chrono>
#include <csignal>
#include <unistd.h>

using namespace corvane;
using test::ClientFixture;
using test::TestWindow;

namespace {

const char STATUS_LINE[] = R"({"message_type":"status","percent_done":0.1,"files_done":1,)"
                           R"("bytes_done":100,"current_files":["/home/a/report.txt"]})";
const char SUMMARY_LINE[] = R"({"message_type":"summary","total_files_processed":3,)"
                            R"("total_bytes_processed":1536,"snapshot_id":"abcdef"})";

// Housekeeping after the backup: no snapshots to tag, a small cache.
QString quiet_housekeeping()
{
    return QStringLiteral("on snapshots\nout []\non cache\nout /cache/abc 1.5 KiB\n");
}

// A backup that finishes at once.
QString quick_backup()
{
    return QStringLiteral("on backup\nout %1\nout %2\n")
               .arg(QLatin1String(STATUS_LINE), QLatin1String(SUMMARY_LINE))
        + quiet_housekeeping();
}

// A backup that runs until it is interrupted (or `gate` exists).
QString endless_backup(const QString &gate)
{
    return QStringLiteral("on backup\nsigint exit 130\nout %1\nawait %2\nout %3\n")
        .arg(QLatin1String(STATUS_LINE), gate, QLatin1String(SUMMARY_LINE));
}

int invocations(test::FakeEngine *engine, const QString &subcommand)
{
    int n = 0;
    for (const auto &invocation : engine->invocations())
        n += !invocation.args.isEmpty() && invocation.args.first() == subcommand;
    return n;
}

// Records what the agents would do to the operating system.
class RecordingRunner : public SystemRunner
{
public:
    CommandResult run(const QString &program, const QStringList &arguments) override
    {
        commands << (QStringList {program} + arguments).join(QLatin1Char(' '));
        CommandResult result;
        result.started = true;
        result.exit_code = 0;
        return result;
    }
    bool set_registry_value(const QString &, const QString &, const QString &) override
    {
        return true;
    }
    std::optional<QString> registry_value(const QString &, const QString &) override
    {
        return std::nullopt;
    }
    void print(const QString &) override { }
    QStringList commands;
};

// The scripted engine's asset root has no pictures of its own; the window
// shows the built ones.
void link_images(test::FakeEngine *engine)
{
    const QString link = engine->asset_root() + QStringLiteral("/img");
    if (!QFile::exists(link))
        QFile::link(QStringLiteral(CORVANE_ASSET_DIR "/img"), link);
}

// A signed-in client with the scripted engine for the window: everything
// logged, the pictures at hand, the engine's script and the schedule set.
class ScriptedClient
{
public:
    bool start(const QString &script, const QString &schedule = QStringLiteral("Automatic"))
    {
        if (!fx.start_with_computer())
            return false;
        link_images(fx.engine());
        test::log_everything();
        fx.engine()->set_script(script);
        test::set_setting("general", "backup_schedule", schedule);
        return true;
    }
    // A file in the user's home (a gate that is opened by creating it).
    QString path(const char *name)
    {
        return fx.home().user_home() + QLatin1Char('/') + QLatin1String(name);
    }
    // A backup that runs until it is stopped, then quiet housekeeping.
    QString endless() { return endless_backup(path("never")) + quiet_housekeeping(); }
    test::FakeEngine *engine() { return fx.engine(); }

    ClientFixture fx {true};
};

bool all_workers_finished(const MainWindow &window)
{
    if (window.backup_thread && window.backup_thread->isRunning())
        return false;
    for (const BackupThread *worker : window.ending_workers()) {
        if (worker->isRunning())
            return false;
    }
    return true;
}

} // namespace

class TestMainWindowBackups : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void backup_now_while_sleeping();
    void backup_now_while_preparing();
    void stop_then_press_again_before_the_tick();
    void tray_entry_stops_and_starts_as_the_button_does();
    void stuck_watch_data();
    void stuck_watch();
    void stuck_watch_on_the_elapsed_clock_data();
    void stuck_watch_on_the_elapsed_clock();
    void worker_failures_reach_the_window_data();
    void worker_failures_reach_the_window();
    void developer_shortcut_stops_the_backup();
    void api_error_with_the_real_sign_in_data();
    void api_error_with_the_real_sign_in();

    void logout_answered_no_changes_nothing();
    void logout_stops_sets_aside_unloads_and_restarts();
    void logout_without_user_name_keeps_everything();
    void quit_leaves_no_lock_in_a_real_repository();
    void termination_signal_ends_cleanly_data();
    void termination_signal_ends_cleanly();
    void engine_commands_after_the_stop_are_interrupted();
};

void TestMainWindowBackups::cleanup()
{
    set_system_runner(nullptr);
    apirestic::set_stop_grace_period(std::chrono::milliseconds(5000));
}

void TestMainWindowBackups::backup_now_while_sleeping()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(quick_backup(), QStringLiteral("Manual")), qPrintable(fx.error()));
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    const QPointer<BackupThread> sleeping = w->backup_thread;

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mousePress(w->backup_now_button, Qt::LeftButton);
    // A forced worker replaces the sleeping one at once...
    QVERIFY(w->backup_thread != sleeping.data());
    // ...which ends without its hour's sleep and is deleted once it has.
    QTRY_VERIFY_WITH_TIMEOUT(sleeping.isNull(), 15000);
    QVERIFY(w->ending_workers().isEmpty());
    // The forced run backs up although the schedule is Manual.
    QTRY_VERIFY_WITH_TIMEOUT(
        get_last_backed_up().startsWith(QLatin1String("You are backed up as of")), 20000);
    QCOMPARE(invocations(fx.engine(), QStringLiteral("backup")), 1);
    QCOMPARE(fx.engine()->overlaps(), QStringList());
    // The pass is over once the worker has let its engine go.
    QTRY_VERIFY_WITH_TIMEOUT(!w->backup_thread->backup_running(), 15000);
    w->update_status();
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), QStringLiteral("Backup Now"));
}

void TestMainWindowBackups::backup_now_while_preparing()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    // The record is gone: preparing creates a new one and its repository,
    // whose init holds at a gate, so the worker stays busy without an engine
    // run of its own.
    const QString gate = c.path("gate");
    QVERIFY2(c.start(QStringLiteral("on init\nawait %1\n").arg(gate) + quick_backup()),
             qPrintable(fx.error()));
    QVERIFY(fx.service().delete_computer(fx.computer_id()));
    TestWindow w;
    QTRY_COMPARE_WITH_TIMEOUT(invocations(fx.engine(), QStringLiteral("init")), 1, 20000);
    QVERIFY(!w->backup_thread->backup_running());
    const QPointer<BackupThread> preparing = w->backup_thread;

    w->toggle_backup();
    QVERIFY(w->backup_thread != preparing.data());
    QCOMPARE(w->ending_workers(), QList<BackupThread *> {preparing.data()});
    // The new worker prepares too, and then waits for the old one before its
    // own engine commands.
    QTRY_COMPARE_WITH_TIMEOUT(
        test::log_count(QStringLiteral("Waiting for the previous backup worker to end.")), 1,
        20000);
    QCOMPARE(invocations(fx.engine(), QStringLiteral("init")), 1);
    test::write_text(gate, QStringLiteral("open"));
    QTRY_VERIFY_WITH_TIMEOUT(preparing.isNull(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        get_last_backed_up().startsWith(QLatin1String("You are backed up as of")), 30000);
    // The old worker finished its step and started no backup; the new one's
    // engine commands waited for it.
    QCOMPARE(invocations(fx.engine(), QStringLiteral("backup")), 1);
    QCOMPARE(fx.engine()->overlaps(), QStringList());
}

void TestMainWindowBackups::stop_then_press_again_before_the_tick()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    const QString cleaning_gate = c.path("cleaning");
    // After the stop the worker goes on to its housekeeping, which holds: the
    // worker is still ending its run.
    save_selected_files(QStringLiteral("7 files / 7.00 KB"));
    QVERIFY2(c.start(endless_backup(c.path("never"))
                     + QStringLiteral("on snapshots\nawait %1\nout []\n").arg(cleaning_gate)
                     + QStringLiteral("on cache\nout /cache/abc 1.5 KiB\n")),
             qPrintable(fx.error()));
    TestWindow w;
    BackupThread *worker = w->backup_thread;
    QTRY_VERIFY_WITH_TIMEOUT(worker->backup_running(), 20000);
    w->update_status();
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), QStringLiteral("Stop Backup"));
    QVERIFY(test::shows_image(w->arrow_label, ARROW_PATH(), QSize(50, 50)));

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mousePress(w->backup_now_button, Qt::LeftButton);
    QTest::mouseRelease(w->backup_now_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(fx.engine()->interrupts_received(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(invocations(fx.engine(), QStringLiteral("snapshots")), 1, 15000);
    QCOMPARE(w->backup_thread, worker);
    QVERIFY(worker->backup_running());

    // The second press comes before any tick: the button still reads "Stop
    // Backup", and the worker, still ending, is asked to stop again.
    save_selected_files(QStringLiteral("99 files / 9.00 MB"));
    QTest::mousePress(w->backup_now_button, Qt::LeftButton);
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), QStringLiteral("Stop Backup"));
    QCOMPARE(w->backup_thread, worker);
    QVERIFY(w->ending_workers().isEmpty());
    QCOMPARE(get_selected_files(), QStringLiteral("7 files / 7.00 KB"));

    test::write_text(cleaning_gate, QStringLiteral("open"));
    QTRY_VERIFY_WITH_TIMEOUT(!worker->backup_running(), 15000);
    w->update_status();
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), QStringLiteral("Backup Now"));
    QVERIFY(test::shows_image(w->arrow_label, CHECK_PATH(), QSize(20, 20)));
    QCOMPARE(invocations(fx.engine(), QStringLiteral("backup")), 1);
    QCOMPARE(fx.engine()->overlaps(), QStringList());
}

void TestMainWindowBackups::tray_entry_stops_and_starts_as_the_button_does()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    TestWindow w;
    BackupThread *worker = w->backup_thread;
    QTRY_VERIFY_WITH_TIMEOUT(worker->backup_running(), 20000);
    w->update_status();
    SystemTrayIcon *tray = w->tray;
    // The tray's entry is the button's own toggle, with the button's words.
    QCOMPARE(without_mnemonic(tray->backup_action->text()), QStringLiteral("Stop Backup"));
    QCOMPARE(tray->backup_action->text(), w->backup_now_button->text());
    QVERIFY(tray->state_action->text().startsWith(QLatin1String("Backing up")));
    QVERIFY(!tray->state_action->isEnabled());

    tray->backup_action->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(fx.engine()->interrupts_received(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!worker->backup_running(), 15000);
    // Recorded, and said until the next pass: in the status row, the
    // tooltip and the tray's state entry.
    QTRY_COMPARE_WITH_TIMEOUT(pass_outcome_state().last->result, PassResult::Stopped, 15000);
    w->update_status();
    const QString stopped = stopped_text(pass_outcome_state().last_success_at);
    QCOMPARE(w->current_status_label->text(), stopped);
    QVERIFY(w->current_status_label->wordWrap());
    QVERIFY(tray->toolTip().contains(stopped));
    QCOMPARE(tray->state_action->text(), QStringLiteral("Backup stopped"));
    QVERIFY(!w->backup_progress_bar->isVisible());
    QCOMPARE(without_mnemonic(tray->backup_action->text()), QStringLiteral("Backup Now"));

    // Backup Now from the tray replaces the worker by a forced one, as the
    // button does, and the stopped word goes with the new pass.
    tray->backup_action->trigger();
    QVERIFY(w->backup_thread != worker);
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    w->update_status();
    QVERIFY(w->current_status_label->text() != stopped);
    QCOMPARE(fx.engine()->overlaps(), QStringList());
}

void TestMainWindowBackups::stuck_watch_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<double>("unchanged_for");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("running, exactly 8 hours: not stuck") << true << 8 * 3600.0 << false;
    QTest::newRow("running, 8 hours and a second: restarted") << true << 8 * 3600.0 + 1 << true;
    QTest::newRow("idle for 9 hours: nothing to restart") << false << 9 * 3600.0 << false;
}

void TestMainWindowBackups::stuck_watch()
{
    QFETCH(bool, running);
    QFETCH(double, unchanged_for);
    QFETCH(bool, restarted);
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless(), running ? QStringLiteral("Automatic") : QStringLiteral("Manual")),
             qPrintable(fx.error()));
    TestWindow w;
    double now = 1.7e9;
    w->clock = [&now] { return now; };
    BackupThread *first = w->backup_thread;
    if (running)
        QTRY_VERIFY_WITH_TIMEOUT(first->backup_running(), 20000);
    else
        QVERIFY(test::wait_until_worker_skips());
    save_selected_files(QStringLiteral("1 files / 100.00 B"));
    w->update_status();
    QCOMPARE(*w->selected_files_updated_at, now);

    now += unchanged_for;
    w->update_status();
    // A tick after the restart starts the watch again from its own reading.
    w->update_status();
    QCOMPARE(w->backup_thread != first, restarted);
    QCOMPARE(test::log_count(QStringLiteral("Backup restarted.")), restarted ? 1 : 0);
    if (restarted) {
        // The stuck engine was stopped; the new run starts once the old
        // worker has ended, never beside it.
        QTRY_VERIFY_WITH_TIMEOUT(fx.engine()->interrupts_received() >= 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(w->ending_workers().isEmpty(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(invocations(fx.engine(), QStringLiteral("backup")), 2, 15000);
    }
    QCOMPARE(fx.engine()->overlaps(), QStringList());
}

void TestMainWindowBackups::stuck_watch_on_the_elapsed_clock_data()
{
    QTest::addColumn<int>("wall_clock_hours"); // the wall clock set forward or back
    QTest::addColumn<int>("elapsed_seconds");  // real time gone by
    QTest::addColumn<bool>("restarted");
    QTest::newRow("wall clock set forward 9 hours: nothing restarted") << 9 << 0 << false;
    QTest::newRow("wall clock set back 3 hours: nothing restarted") << -3 << 0 << false;
    QTest::newRow("8 hours and a second gone by, asleep or not: restarted")
        << 0 << 8 * 3600 + 1 << true;
}

void TestMainWindowBackups::stuck_watch_on_the_elapsed_clock()
{
    QFETCH(int, wall_clock_hours);
    QFETCH(int, elapsed_seconds);
    QFETCH(bool, restarted);
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    test::ShiftedElapsedClock elapsed;
    const auto restore = qScopeGuard([] { set_clock({}); });
    // The window's own clock, as the program has it.
    TestWindow w;
    BackupThread *first = w->backup_thread;
    QTRY_VERIFY_WITH_TIMEOUT(first->backup_running(), 20000);
    save_selected_files(QStringLiteral("1 files / 100.00 B"));
    w->update_status();

    const qint64 shift_ms = qint64(wall_clock_hours) * 3600 * 1000;
    set_clock([shift_ms] { return QDateTime::currentDateTime().addMSecs(shift_ms); });
    elapsed.advance(qint64(elapsed_seconds) * 1000);
    w->update_status();
    w->update_status();
    QCOMPARE(w->backup_thread != first, restarted);
    QCOMPARE(test::log_count(QStringLiteral("Backup restarted.")), restarted ? 1 : 0);
    if (!restarted) {
        QVERIFY(first->backup_running());
        QCOMPARE(fx.engine()->interrupts_received(), 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(fx.engine()->interrupts_received() >= 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(w->ending_workers().isEmpty(), 20000);
    }
}

void TestMainWindowBackups::worker_failures_reach_the_window_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<bool>("login_page");
    QTest::newRow("record refused: sign in again, refused") << "500" << 1 << false;
    QTest::newRow("storage full: box, login page") << "quota" << 0 << true;
}

void TestMainWindowBackups::worker_failures_reach_the_window()
{
    QFETCH(QString, fault);
    QFETCH(int, prompts);
    QFETCH(bool, login_page);
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(quick_backup()), qPrintable(fx.error()));
    if (fault == QLatin1String("500"))
        QVERIFY(fx.service().fail_next(QStringLiteral("/api/v1/backups/%1").arg(fx.computer_id()),
                                       500, 1, "oops", true, QStringLiteral("GET")));
    else
        QVERIFY(fx.service().set_quota(ClientFixture::USER, 0));
    dialogs::Script script;
    int asked = 0;
    TestWindow w;
    w->reauth_prompt = [&asked](QWidget *) {
        ++asked;
        return 0;
    };
    QTRY_COMPARE_WITH_TIMEOUT(w.ended, QList<int> {0}, 20000);
    QCOMPARE(asked, prompts);
    const QList<QUrl> opened = login_page ? QList<QUrl> {QUrl(LOGIN_URL())} : QList<QUrl> {};
    QCOMPARE(script.opened_urls, opened);
    QCOMPARE(script.boxes.size(), opened.size());
    QCOMPARE(invocations(fx.engine(), QStringLiteral("backup")), 0);
    QVERIFY(all_workers_finished(*w.get()));
}

void TestMainWindowBackups::developer_shortcut_stops_the_backup()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    TestWindow w;
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    QCOMPARE(w->developer_dialog_shortcut->key(), QKeySequence(QStringLiteral("Ctrl+Shift+D")));
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // The developer dialog opens over the window.
    test::ModalDriver driver;
    driver.then<DeveloperDialog>([&](DeveloperDialog *dialog) {
        QCOMPARE(dialog->opener(), w.get());
        dialog->reject();
    });
    QTest::keyClick(w.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QTRY_COMPARE_WITH_TIMEOUT(fx.engine()->interrupts_received(), 1, 15000);
    // The worker is not replaced; it goes on with its hourly cycle.
    QTRY_VERIFY_WITH_TIMEOUT(!w->backup_thread->backup_running(), 15000);
    QVERIFY(w->backup_thread->isRunning());
    QVERIFY(w->ending_workers().isEmpty());
}

void TestMainWindowBackups::api_error_with_the_real_sign_in_data()
{
    QTest::addColumn<bool>("sign_in");
    QTest::newRow("signed in as another user: stored, nothing ends") << true;
    QTest::newRow("closed: the program ends with 0") << false;
}

void TestMainWindowBackups::api_error_with_the_real_sign_in()
{
    QFETCH(bool, sign_in);
    test::DevServiceOptions options;
    options.users = {{ClientFixture::USER, ClientFixture::PASSWORD},
                     {QStringLiteral("bob"), QStringLiteral("bob-password")}};
    ClientFixture fx(true, options);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    link_images(fx.engine());
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    QString title;
    test::ModalDriver driver;
    driver.then<LoginDialog>([&](LoginDialog *dialog) {
        title = dialog->windowTitle();
        if (!sign_in) {
            dialog->reject();
            return;
        }
        dialog->login_line_edit->setText(QStringLiteral("bob"));
        dialog->password_line_edit->setText(QStringLiteral("bob-password"));
        QTest::mousePress(dialog->sign_in_button, Qt::LeftButton);
    });
    emit w->backup_thread->api_error();
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(title, QStringLiteral("Verification Required"));
    if (!sign_in) {
        QCOMPARE(w.ended, QList<int> {0});
        return;
    }
    QVERIFY(w.ended.isEmpty());
    IniFile saved;
    QVERIFY(saved.read_file(CONFIG_PATH()));
    QCOMPARE(saved.get(QStringLiteral("meta"), QStringLiteral("username")), QStringLiteral("bob"));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(QStringLiteral("bob-password")));
    // The next tick shows the account it signed in with.
    w->update_status();
    QVERIFY(w->login_label->text().contains(QLatin1String("Account: bob")));
}

void TestMainWindowBackups::logout_answered_no_changes_nothing()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    RecordingRunner runner;
    set_system_runner(&runner);
    TestWindow w(Platform::Windows);
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    dialogs::Script script;
    script.answer_box(QMessageBox::No);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mousePress(w->logout_button, Qt::LeftButton);
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.at(0).icon, dialogs::BoxIcon::Information);
    QCOMPARE(script.boxes.at(0).title, QStringLiteral("Logout"));
    QCOMPARE(script.boxes.at(0).text,
             QStringLiteral("Are you sure you want to logout from your account?"));
    QCOMPARE(script.boxes.at(0).buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(script.boxes.at(0).default_button, QMessageBox::No);
    QVERIFY(QFile::exists(CONFIG_PATH()));
    QVERIFY(!QFile::exists(user_config_path(ClientFixture::USER)));
    QVERIFY(w.ended.isEmpty());
    QVERIFY(runner.commands.isEmpty());
    QVERIFY(w->backup_thread->backup_running());
    QCOMPARE(fx.engine()->interrupts_received(), 0);
}

void TestMainWindowBackups::logout_stops_sets_aside_unloads_and_restarts()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    RecordingRunner runner;
    set_system_runner(&runner);
    TestWindow w(Platform::Windows);
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);

    // What holds at the moment the loop ends with the restart code.
    int interrupts_then = -1;
    bool workers_done_then = false;
    QStringList commands_then;
    w.on_end = [&](int) {
        interrupts_then = fx.engine()->interrupts_received();
        workers_done_then = all_workers_finished(*w.get());
        commands_then = runner.commands;
    };
    dialogs::Script script;
    script.answer_box(QMessageBox::Yes);
    w->logout();
    QCOMPARE(w.ended, QList<int> {APPLICATION_RESTART_CODE});
    QCOMPARE(interrupts_then, 1);
    QVERIFY(workers_done_then);
    QCOMPARE(commands_then,
             (QStringList {QStringLiteral("schtasks /delete /tn com.corvane.updater /f"),
                           QStringLiteral("schtasks /delete /tn com.corvane /f")}));
    // The configuration is set aside under the user's name, without the token.
    QVERIFY(!QFile::exists(CONFIG_PATH()));
    IniFile copy;
    QVERIFY(copy.read_file(user_config_path(ClientFixture::USER)));
    QCOMPARE(copy.get(QStringLiteral("meta"), QStringLiteral("auth_token")), QString());
    QCOMPARE(copy.get(QStringLiteral("meta"), QStringLiteral("username")), ClientFixture::USER);
    QCOMPARE(copy.get(QStringLiteral("meta"), QStringLiteral("computer_id")),
             QString::number(fx.computer_id()));
    QCOMPARE(test::log_count(QStringLiteral("Logout from account.")), 1);
    // The credential store is not touched.
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(ClientFixture::PASSWORD));
    QCOMPARE(fx.engine()->overlaps(), QStringList());
}

void TestMainWindowBackups::logout_without_user_name_keeps_everything()
{
    test::TempHome home(true);
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    RecordingRunner runner;
    set_system_runner(&runner);
    dialogs::Script script;
    script.answer_box(QMessageBox::Yes);
    w->logout();
    QCOMPARE(script.boxes.size(), 2);
    QCOMPARE(script.boxes.at(1).icon, dialogs::BoxIcon::Warning);
    QCOMPARE(script.boxes.at(1).text, QStringLiteral("Username is not set in config."));
    QVERIFY(QFile::exists(CONFIG_PATH()));
    QVERIFY(w.ended.isEmpty());
    QVERIFY(runner.commands.isEmpty());
    QVERIFY(w->backup_thread->isRunning());
}

void TestMainWindowBackups::quit_leaves_no_lock_in_a_real_repository()
{
    ClientFixture fx(false);
    QVERIFY2(test::prepare_slow_backup(fx), qPrintable(fx.error()));
    TestWindow w;
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!test::repository_locks(fx.computer()).isEmpty(), 60000);

    QStringList locks_then {QStringLiteral("not looked at")};
    bool workers_done_then = false;
    w.on_end = [&](int) {
        workers_done_then = all_workers_finished(*w.get());
        locks_then = test::repository_locks(fx.computer());
    };
    dialogs::Script script;
    script.answer_box(QMessageBox::Yes);
    w->tray->quit_action->trigger();
    QCOMPARE(w.ended, QList<int> {0});
    QVERIFY(workers_done_then);
    QCOMPARE(locks_then, QStringList());
    QVERIFY(!w->isVisible());
    QVERIFY(!w->tray->isVisible());
}

void TestMainWindowBackups::termination_signal_ends_cleanly_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM (a session's log-out)") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
}

void TestMainWindowBackups::termination_signal_ends_cleanly()
{
    QFETCH(int, signal_number);
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    QVERIFY2(c.start(c.endless()), qPrintable(fx.error()));
    TestWindow w;
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    int interrupts_then = -1;
    bool workers_done_then = false;
    w.on_end = [&](int) {
        interrupts_then = fx.engine()->interrupts_received();
        workers_done_then = all_workers_finished(*w.get());
    };
    // No question is asked: the session is ending.
    dialogs::Script script;
    ::kill(::getpid(), signal_number);
    QTRY_COMPARE_WITH_TIMEOUT(w.ended, QList<int> {0}, 20000);
    QCOMPARE(interrupts_then, 1);
    QVERIFY(workers_done_then);
    QVERIFY(script.boxes.isEmpty());
}

void TestMainWindowBackups::engine_commands_after_the_stop_are_interrupted()
{
    ScriptedClient c;
    ClientFixture &fx = c.fx;
    const QString never = c.path("never");
    // After the stop the housekeeping's snapshot listing would hang until it
    // too is interrupted.
    QVERIFY2(c.start(endless_backup(never)
                     + QStringLiteral("on snapshots\nsigint exit 1\nawait %1\n").arg(never)
                     + QStringLiteral("on cache\nout /cache/abc 1.5 KiB\n")),
             qPrintable(fx.error()));
    apirestic::set_stop_grace_period(std::chrono::milliseconds(1500));
    TestWindow w;
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    bool workers_done_then = false;
    int engines_then = -1;
    w.on_end = [&](int) {
        workers_done_then = all_workers_finished(*w.get());
        engines_then = apirestic::running_engines();
    };
    dialogs::Script script;
    script.answer_box(QMessageBox::Yes);
    w->quit_application();
    QCOMPARE(w.ended, QList<int> {0});
    QVERIFY(workers_done_then);
    QCOMPARE(engines_then, 0);
    // The worker's later engine commands are interrupted as they start: none
    // is left for the end to kill once its wait is over.
    QVERIFY(invocations(fx.engine(), QStringLiteral("snapshots")) <= 1);
    QVERIFY(!test::log_text().contains(QLatin1String("Engine work did not end in time")));
    // What the interrupted housekeeping left is no failure of the pass.
    QVERIFY(!test::log_text().contains(QLatin1String("ERROR corvane::BackupError")));
}

int main(int argc, char **argv)
{
    Application app;
    TestMainWindowBackups test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainwindow_backups.moc"
