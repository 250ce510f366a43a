// The service calls that windows make on the GUI thread, against a service
// that trickles its answer: each call ends at the client's deadline with the
// window's own failure path, and while it waits the please-wait window is up
// and the event loop keeps painting.

#include "core/api.h"
#include "core/config.h"
#include "core/filemap.h"
#include "core/logger.h"
#include "core/paths.h"
#include "gui/choosecomputerdialog.h"
#include "gui/dialogs.h"
#include "gui/loadingdialog.h"
#include "gui/restoredialog.h"
#include "gui/settingsdialog.h"
#include "gui/welcomedialog.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temphome.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace corvane;
using corvane::test::ClientFixture;
using corvane::test::ScriptedReply;
using corvane::test::ScriptedServer;

namespace {

constexpr int WAIT_MS = 60000;
constexpr int DEADLINE_MS = 1500;

enum class Call { WelcomeList, ChooserList, SettingsList, SettingsName, RestoreRecord };

// What the GUI thread did while a call waited, sampled by a timer that runs
// in the call's own event loop.
class WaitWatcher : public QObject
{
public:
    WaitWatcher()
    {
        qApp->installEventFilter(this);
        connect(&m_sampler, &QTimer::timeout, this, [this] {
            ++samples;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (qobject_cast<LoadingDialog *>(widget) && widget->isVisible())
                    ++samples_with_please_wait;
            }
        });
        m_sampler.start(20);
    }
    ~WaitWatcher() override { qApp->removeEventFilter(this); }

    int samples = 0;
    int samples_with_please_wait = 0;
    // Paints of a please-wait window's busy bar.
    int busy_bar_paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *bar = qobject_cast<QProgressBar *>(watched);
            if (bar && qobject_cast<LoadingDialog *>(bar->window()))
                ++busy_bar_paints;
        }
        return false;
    }

private:
    QTimer m_sampler;
};

bool any_please_wait_visible()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<LoadingDialog *>(widget) && widget->isVisible())
            return true;
    }
    return false;
}

QString log_text()
{
    return test::read_text(get_logger().file_path());
}

} // namespace

Q_DECLARE_METATYPE(Call)

class TestServiceWaits : public QObject
{
    Q_OBJECT

    std::unique_ptr<ClientFixture> m_fx;
    std::unique_ptr<dialogs::Script> m_script;
    std::unique_ptr<ScriptedServer> m_trickler;
    QByteArray m_devservice_url;

    // From here on every call goes to a service that trickles `answer`:
    // a byte every 40 ms, each one progress enough for the no-progress limit.
    void trickle(const QJsonObject &answer)
    {
        m_trickler = std::make_unique<ScriptedServer>();
        m_trickler->set_fallback(ScriptedReply::trickled(
            200, QJsonDocument(answer).toJson(QJsonDocument::Compact), 1, 40));
        qputenv("CORVANE_BASE_AUTH_URL", m_trickler->base_url().toUtf8());
        api::reset_connections();
    }

private slots:
    void init()
    {
        clear_file_map_cache();
        m_fx = std::make_unique<ClientFixture>(true);
        QVERIFY2(m_fx->start_with_computer(), qPrintable(m_fx->error()));
        m_devservice_url = qgetenv("CORVANE_BASE_AUTH_URL");
        test::use_language(QStringLiteral("en"));
        m_script = std::make_unique<dialogs::Script>();
        api::set_timeouts({10000, 60000, DEADLINE_MS});
    }

    void cleanup()
    {
        api::set_timeouts({});
        qputenv("CORVANE_BASE_AUTH_URL", m_devservice_url);
        m_trickler.reset();
        api::reset_connections();
        m_script.reset();
        m_fx.reset();
        clear_file_map_cache();
    }

    void calls_end_at_the_deadline_with_the_window_drawn_data()
    {
        QTest::addColumn<Call>("call");
        QTest::newRow("welcome dialog's computer list") << Call::WelcomeList;
        QTest::newRow("chooser's computer list") << Call::ChooserList;
        QTest::newRow("settings dialog's computer list") << Call::SettingsList;
        QTest::newRow("settings dialog's name update") << Call::SettingsName;
        QTest::newRow("restore dialog's record fetch") << Call::RestoreRecord;
    }

    void calls_end_at_the_deadline_with_the_window_drawn()
    {
        QFETCH(Call, call);
        const QJsonObject record = m_fx->computer();
        const QJsonObject list {{"backups", QJsonArray {record, record}}};
        std::unique_ptr<WaitWatcher> watcher;
        // The call under test, and afterwards what the window shows of its failure.
        std::function<void()> check;
        std::unique_ptr<QDialog> window;

        switch (call) {
        case Call::WelcomeList: {
            trickle(list);
            watcher = std::make_unique<WaitWatcher>();
            auto welcome
                = std::make_unique<WelcomeDialog>(ClientFixture::USER, ClientFixture::PASSWORD);
            check = [dialog = welcome.get()] { QVERIFY(dialog->restore_files_label->isHidden()); };
            window = std::move(welcome);
            break;
        }
        case Call::ChooserList: {
            trickle(list);
            watcher = std::make_unique<WaitWatcher>();
            auto chooser = std::make_unique<ChooseComputerDialog>(
                ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("Choose"));
            check = [dialog = chooser.get()] { QCOMPARE(dialog->computers_combo_box->count(), 0); };
            window = std::move(chooser);
            break;
        }
        case Call::SettingsList: {
            trickle(list);
            watcher = std::make_unique<WaitWatcher>();
            auto settings = std::make_unique<SettingsDialog>(nullptr);
            check = [dialog = settings.get()] {
                QVERIFY(dialog->restore_different_computer_label->isHidden());
            };
            window = std::move(settings);
            break;
        }
        case Call::SettingsName: {
            auto settings = std::make_unique<SettingsDialog>(nullptr);
            settings->show();
            QVERIFY(QTest::qWaitForWindowExposed(settings.get()));
            settings->computer_name_line_edit->setText(QStringLiteral("  renamed  "));
            trickle(QJsonObject {{"backup", record}});
            watcher = std::make_unique<WaitWatcher>();
            settings->accept();
            check = [dialog = settings.get()] {
                // The local save stands; nothing is shown of the failure.
                QCOMPARE(dialog->result(), int(QDialog::Accepted));
                QCOMPARE(test::read_text(CONFIG_PATH()).contains("computer_name = renamed"), true);
                QVERIFY(log_text().contains("ERROR Computer update connection error."));
            };
            window = std::move(settings);
            break;
        }
        case Call::RestoreRecord: {
            m_fx->engine()->set_script(QStringLiteral(
                "on snapshots\nout [{\"id\":\"only\",\"time\":\"2024-05-01T09:15:00Z\"}]\n"
                "on ls only\nout {\"struct_type\":\"snapshot\"}\nout {\"path\":\"/a\"}\n"));
            auto restore = std::make_unique<RestoreDialog>(
                ClientFixture::USER, ClientFixture::PASSWORD, QString::number(m_fx->computer_id()));
            restore->show();
            QTRY_VERIFY_WITH_TIMEOUT(restore->restore_button->isEnabled(), WAIT_MS);
            // A tree arrives again; its root needs the record, which now trickles.
            trickle(QJsonObject {{"backup", record}});
            restore->loading_backups_gui_state();
            watcher = std::make_unique<WaitWatcher>();
            restore->snapshot_loaded(std::make_shared<const FileMap>());
            check = [this, dialog = restore.get()] {
                QCOMPARE(m_script->boxes.size(), 1);
                QCOMPARE(m_script->boxes.first().title, QStringLiteral("Load failed"));
                QVERIFY(dialog->restore_button->isEnabled());
            };
            window = std::move(restore);
            break;
        }
        }

        // The call is over: it gave up at the deadline, not at the answer's end.
        QVERIFY2(
            log_text().contains(
                QStringLiteral("got no answer: no whole answer within %1 ms").arg(DEADLINE_MS)),
            qPrintable(log_text()));
        QTRY_COMPARE_WITH_TIMEOUT(m_trickler->cut_off_count(), 1, WAIT_MS);
        check();
        qInfo("%d samples, %d with the please-wait window up, %d paints of its busy bar",
              watcher->samples, watcher->samples_with_please_wait, watcher->busy_bar_paints);
        // While it waited, timers ran, the please-wait window was up and its
        // busy bar was painted again and again.
        QVERIFY2(watcher->samples_with_please_wait > 0,
                 qPrintable(QStringLiteral("%1 samples").arg(watcher->samples)));
        QVERIFY2(watcher->busy_bar_paints >= 2,
                 qPrintable(QString::number(watcher->busy_bar_paints)));
        QVERIFY(!any_please_wait_visible());
    }
};

QTEST_MAIN(TestServiceWaits)
#include "test_service_waits.moc"
