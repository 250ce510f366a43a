// Desktop notifications from the control panel, read from a real D-Bus
// notification server (python3-dbusmock's notification_daemon template) on
// a session bus of the test's own: one per failure spell, one on recovery,
// none for a stopped pass, "Not backed up since" at most every three days, a
// click that opens the panel, and the tray's message when no server answers.

#include "core/backupthread.h"
#include "core/clock.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/status.h"
#include "gui/application.h"
#include "gui/notifications.h"
#include "gui/systemtrayicon.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/clientfixture.h"
#include "tests/support/dbusmock.h"

#include <QFile>
#include <QScopeGuard>
#include <QUrl>

#include <memory>

using namespace corvane;
using test::ClientFixture;
using test::TestWindow;

namespace {

const char SUMMARY_LINE[] = R"({"message_type":"summary","total_files_processed":3,)"
                            R"("total_bytes_processed":1536,"snapshot_id":"abcdef"})";

QString quick_backup()
{
    return QStringLiteral("on backup\nout %1\non snapshots\nout []\non cache\nout x 1 B\n")
        .arg(QLatin1String(SUMMARY_LINE));
}

QString endless_backup(const QString &gate)
{
    return QStringLiteral("on backup\nsigint exit 130\nawait %1\nout %2\n"
                          "on snapshots\nout []\non cache\nout x 1 B\n")
        .arg(gate, QLatin1String(SUMMARY_LINE));
}

void link_images(test::FakeEngine *engine)
{
    const QString link = engine->asset_root() + QStringLiteral("/img");
    if (!QFile::exists(link))
        QFile::link(QStringLiteral(CORVANE_ASSET_DIR "/img"), link);
}

QString in_quotes(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString icon_uri(const QString &path)
{
    return QUrl::fromLocalFile(path).toString();
}

// How many passes the current workers have ended (each schedules the next).
int passes_ended()
{
    return test::log_count(QStringLiteral("Next backup pass due in 3600 s."))
        + test::log_count(
               QStringLiteral("Next backup pass due in 3600 s, or when the network is back."));
}

} // namespace

class TestMainWindowNotifications : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void one_notification_per_failure_spell();
    void click_opens_the_control_panel();
    void not_backed_up_told_once_in_three_days();
    void close_hint_through_the_desktop_service();
    void no_server_falls_back_to_the_tray();

private:
    bool start_mock(const QString &parameters = {});
    std::unique_ptr<test::DBusMock> m_mock;
};

void TestMainWindowNotifications::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "the test's own session bus did not start (see main)");
}

void TestMainWindowNotifications::cleanup()
{
    m_mock.reset();
    set_clock({});
}

bool TestMainWindowNotifications::start_mock(const QString &parameters)
{
    m_mock = std::make_unique<test::DBusMock>(
        test::DBusMock::Options {QStringLiteral("notification_daemon"), false, parameters});
    if (m_mock->start())
        return true;
    qWarning("%s", qPrintable(m_mock->error()));
    return false;
}

void TestMainWindowNotifications::one_notification_per_failure_spell()
{
    QVERIFY(start_mock());
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    link_images(fx.engine());
    fx.engine()->set_script(quick_backup());
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    const auto notifications = [this] { return m_mock->calls(QStringLiteral("Notify")); };
    // Backup Now, then the tick that follows the pass.
    const auto backup_now = [&w] {
        const int before = passes_ended();
        w->toggle_backup();
        const bool ended = QTest::qWaitFor([before] { return passes_ended() > before; }, 30000);
        w->update_status();
        return ended;
    };

    // The service goes away (its fault control closes it for ten minutes):
    // the first failure is told, with its reason.
    QVERIFY(fx.service().down_for(600));
    QVERIFY(backup_now());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, 10000);
    const QString first = notifications().at(0);
    QVERIFY2(first.startsWith(in_quotes(QStringLiteral("Corvane")) + QStringLiteral(" 0 ")
                              + in_quotes(icon_uri(WARNING_PATH()))),
             qPrintable(first));
    QVERIFY2(first.contains(
                 in_quotes(QStringLiteral("Backups are failing: the service cannot be reached"))),
             qPrintable(first));
    QVERIFY2(first.contains(in_quotes(QStringLiteral("Corvane will try again on its own."))),
             qPrintable(first));
    QCOMPARE(w->current_status_label->text(),
             QStringLiteral("Last backup failed: the service cannot be reached"));

    // The second failing pass of the spell says nothing more.
    QVERIFY(backup_now());
    w->update_status();
    QTest::qWait(500);
    QCOMPARE(notifications().size(), 1);

    // A pass the user stops says nothing either, and ends no spell.
    QVERIFY(fx.service().restart());
    fx.engine()->set_script(endless_backup(fx.home().user_home() + QStringLiteral("/never")));
    const int before_stop = passes_ended();
    w->toggle_backup();
    QTRY_VERIFY_WITH_TIMEOUT(w->backup_thread->backup_running(), 20000);
    w->toggle_backup();
    QTRY_VERIFY_WITH_TIMEOUT(passes_ended() > before_stop, 20000);
    QCOMPARE(pass_outcome_state().last->result, PassResult::Stopped);
    w->update_status();
    QTest::qWait(500);
    QCOMPARE(notifications().size(), 1);

    // Backups work again: told once.
    fx.engine()->set_script(quick_backup());
    QVERIFY(backup_now());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, 10000);
    const QString recovered = notifications().at(1);
    QVERIFY2(recovered.contains(in_quotes(icon_uri(LOGO_PATH()))), qPrintable(recovered));
    QVERIFY2(recovered.contains(in_quotes(QStringLiteral("Backups work again"))),
             qPrintable(recovered));
    QCOMPARE(w->current_status_label->text(), QStringLiteral("Idle"));
    QVERIFY(get_last_backed_up().startsWith(QStringLiteral("You are backed up as of ")));
    QCOMPARE(w->last_backed_up_label->text(), get_last_backed_up());

    // And a success after that is no news.
    QVERIFY(backup_now());
    w->update_status();
    QTest::qWait(500);
    QCOMPARE(notifications().size(), 2);
}

void TestMainWindowNotifications::click_opens_the_control_panel()
{
    // A server that offers actions: the notification carries the default one.
    QVERIFY(start_mock(QStringLiteral("{\"capabilities\": \"body actions\"}")));
    test::TempHome home(true);
    test::log_everything();
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    QTRY_COMPARE_WITH_TIMEOUT(m_mock->calls(QStringLiteral("GetCapabilities")).size(), 1, 10000);
    QVERIFY(record_pass_outcome(
        {PassResult::Failed, PassReason::EngineError, QDateTime::currentDateTime()}));
    w->hide();
    w->update_status();
    QTRY_COMPARE_WITH_TIMEOUT(m_mock->calls(QStringLiteral("Notify")).size(), 1, 10000);
    const QString sent = m_mock->calls(QStringLiteral("Notify")).at(0);
    QVERIFY2(sent.contains(QStringLiteral("[\"default\", \"Open Control Panel\"]")),
             qPrintable(sent));

    // Another program's notification clicked: nothing here.
    QVERIFY(m_mock->emit_signal(QStringLiteral("org.freedesktop.Notifications"),
                                QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                                QStringLiteral("[<uint32 77>, <'default'>]")));
    QTest::qWait(500);
    QVERIFY(!w->isVisible());
    // Ours (the mock numbers notifications from 1): the control panel comes up.
    QVERIFY(m_mock->emit_signal(QStringLiteral("org.freedesktop.Notifications"),
                                QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                                QStringLiteral("[<uint32 1>, <'default'>]")));
    QTRY_VERIFY_WITH_TIMEOUT(w->isVisible(), 10000);
}

void TestMainWindowNotifications::not_backed_up_told_once_in_three_days()
{
    QVERIFY(start_mock());
    test::TempHome home(true);
    test::log_everything();
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    const QDateTime start(QDate(2025, 3, 1), QTime(9, 0));
    QVERIFY(record_pass_outcome({PassResult::Succeeded, PassReason::None, start}));
    QDateTime now = start.addDays(NOT_BACKED_UP_DAYS).addSecs(-60);
    set_clock([&now] { return now; });
    const auto notifications = [this] { return m_mock->calls(QStringLiteral("Notify")); };
    w->update_status();
    now = now.addSecs(60);
    w->update_status();
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, 10000);
    QVERIFY2(notifications().at(0).contains(
                 in_quotes(QStringLiteral("Not backed up since 09:00 AM on Mar 01 2025"))),
             qPrintable(notifications().at(0)));
    // Every tick of the next three days says nothing more.
    for (const int hours : {1, 24, 71}) {
        now = start.addDays(NOT_BACKED_UP_DAYS).addSecs(3600 * hours);
        w->update_status();
    }
    QTest::qWait(500);
    QCOMPARE(notifications().size(), 1);
    now = start.addDays(2 * NOT_BACKED_UP_DAYS);
    w->update_status();
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, 10000);
}

void TestMainWindowNotifications::close_hint_through_the_desktop_service()
{
    QVERIFY(start_mock());
    test::TempHome home(true);
    TestWindow w(Platform::Linux);
    QVERIFY(test::wait_until_worker_skips());
    QStringList in_tray;
    w->notifications->show_in_tray = [&in_tray](const QString &summary, const QString &,
                                                const QString &) { in_tray << summary; };
    const auto notifications = [this] { return m_mock->calls(QStringLiteral("Notify")); };
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->close());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, 10000);
    const QString hint = notifications().at(0);
    QVERIFY2(hint.startsWith(in_quotes(QStringLiteral("Corvane")) + QStringLiteral(" 0 ")
                             + in_quotes(icon_uri(LOGO_PATH()))
                             + QStringLiteral(" \"Corvane is still running\" ")),
             qPrintable(hint));
    // Once, and told by the desktop alone. The next notification marks
    // where a second hint would have come.
    w->show();
    QVERIFY(w->close());
    w->notifications->notify(QStringLiteral("marker"), QString(), LOGO_PATH());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, 10000);
    QVERIFY2(notifications().at(1).contains(in_quotes(QStringLiteral("marker"))),
             qPrintable(notifications().at(1)));
    QVERIFY(in_tray.isEmpty());
}

void TestMainWindowNotifications::no_server_falls_back_to_the_tray()
{
    // No mock: nobody owns the service's name on this bus.
    Notifications notifications;
    QVERIFY(notifications.has_desktop_service());
    QStringList shown;
    notifications.show_in_tray
        = [&shown](const QString &summary, const QString &body, const QString &icon) {
              shown << summary + QLatin1Char('|') + body + QLatin1Char('|') + icon;
          };
    notifications.notify(QStringLiteral("Backups work again"), QStringLiteral("body"),
                         QStringLiteral("/x/logo.png"));
    QTRY_COMPARE_WITH_TIMEOUT(
        shown, QStringList {QStringLiteral("Backups work again|body|/x/logo.png")}, 10000);
}

int main(int argc, char **argv)
{
    // A session bus of this test's own: on the one the suite shares, every
    // other test's control panel would talk to this test's notification
    // server. Qt reads the address at its first use of the bus.
    test::PrivateBus session;
    if (!session.start()) {
        qWarning("%s", qPrintable(session.error()));
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", session.address().toUtf8());
    Application app;
    TestMainWindowNotifications test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainwindow_notifications.moc"
