// The restore dialog offscreen, against the development service and the
// scripted engine: its states, its please-wait dialogs, the answers it gives
// when something is missing, and closing it while a worker runs.

#include "core/apirestic.h"
#include "core/config.h"
#include "core/filemapcache.h"
#include "core/logger.h"
#include "core/paths.h"
#include "gui/dialogs.h"
#include "gui/restoredialog.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/temphome.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTreeWidgetItemIterator>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

constexpr int WAIT_MS = 60000;

const QString SNAPSHOTS = QStringLiteral(
    R"([{"id":"older","time":"2024-05-01T10:30:00.5+02:00"},{"id":"newer","time":"2024-05-01T09:15:00Z"}])");

QString ls_section(const QString &id, const QStringList &paths, const QString &gate = {})
{
    QString section
        = QStringLiteral("on ls %1\nsigint exit 130\nout {\"struct_type\":\"snapshot\"}\n").arg(id);
    if (!gate.isEmpty())
        section += QStringLiteral("await %1\n").arg(gate);
    for (const QString &path : paths)
        section += QStringLiteral("out {\"path\":\"%1\"}\n").arg(path);
    return section;
}

int invocations_of(test::FakeEngine *engine, const QString &command)
{
    int count = 0;
    for (const auto &inv : engine->invocations())
        count += !inv.args.isEmpty() && inv.args.first() == command;
    return count;
}

QStringList box_titles(const dialogs::Script &script)
{
    QStringList titles;
    for (const dialogs::ShownBox &box : script.boxes)
        titles << box.title;
    return titles;
}

QString log_text()
{
    return test::read_text(get_logger().file_path());
}

bool idle(const RestoreDialog &dialog)
{
    return dialog.restore_button->isEnabled() && dialog.snapshots_combo_box->isEnabled()
        && dialog.snapshot_tree_widget->isEnabled()
        && dialog.windowTitle() == QLatin1String("Restore Files - Corvane");
}

} // namespace

class TestRestoreDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void newest_loaded_first_and_another_chosen();
    void please_wait_wording_data();
    void please_wait_wording();
    void minimised_dialog_keeps_its_please_wait_dialog();
    void nothing_to_list_data();
    void nothing_to_list();
    void tree_failures_leave_an_idle_dialog_data();
    void tree_failures_leave_an_idle_dialog();
    void restore_through_the_seams();
    void restore_cancelled_changes_nothing_data();
    void restore_cancelled_changes_nothing();
    void restore_failure_keeps_the_ticks();
    void a_listed_snapshot_opens_without_the_engine();
    void closing_during_a_worker_data();
    void closing_during_a_worker();

private:
    // The two snapshots, the newest one's tree held until the answered gate opens.
    QString hold_newest_tree()
    {
        const QString gate_newer = gate(QStringLiteral("newer"));
        m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                                   + ls_section(QStringLiteral("newer"), {"/a"}, gate_newer));
        return gate_newer;
    }
    QString gate(const QString &name) const
    {
        return m_fx->home().user_home() + QLatin1Char('/') + name;
    }
    static void open_gate(const QString &path) { test::write_text(path, QStringLiteral("open")); }
    QString id() const { return QString::number(m_fx->computer_id()); }

    std::unique_ptr<ClientFixture> m_fx;
    std::unique_ptr<dialogs::Script> m_script;
};

void TestRestoreDialog::init()
{
    clear_file_map_cache();
    m_fx = std::make_unique<ClientFixture>(true);
    QVERIFY2(m_fx->start_with_computer(), qPrintable(m_fx->error()));
    test::use_language(QStringLiteral("en"));
    apirestic::set_stop_grace_period(std::chrono::milliseconds(3000));
    m_script = std::make_unique<dialogs::Script>();
}

void TestRestoreDialog::cleanup()
{
    // A failed check leaves its test early: whatever the engine still waits
    // for opens, so no worker outlives the test.
    for (const char *name : {"hold", "older", "newer", "restore"})
        open_gate(gate(QLatin1String(name)));
    m_script.reset();
    m_fx.reset();
    clear_file_map_cache();
}

void TestRestoreDialog::newest_loaded_first_and_another_chosen()
{
    const QString gate_older = gate(QStringLiteral("older"));
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/new.txt", "/both/x"})
                               + ls_section(QStringLiteral("older"), {"/old.txt"}, gate_older));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Loading Backups. Please Wait..."));
    QVERIFY(!dialog.restore_button->isEnabled());
    dialog.show();

    // 09:15 UTC is newer than 10:30+02:00 (08:30 UTC), though its text sorts first.
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QCOMPARE(dialog.snapshots_combo_box->count(), 2);
    QCOMPARE(dialog.snapshots_combo_box->itemText(0), QStringLiteral("May 01 2024 09:15:00 AM"));
    QCOMPARE(dialog.snapshots_combo_box->itemData(0).toString(), QStringLiteral("newer"));
    QCOMPARE(dialog.snapshots_combo_box->itemText(1), QStringLiteral("May 01 2024 10:30:00 AM"));
    QTreeWidgetItem *root = dialog.snapshot_tree_widget->topLevelItem(0);
    QVERIFY(root);
    QCOMPARE(root->text(0), QStringLiteral("desk"));
    QCOMPARE(root->childCount(), 2);
    QVERIFY(!dialog.loading_backup_dialog->isVisible());
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1);

    // Choosing the other empties the tree and disables everything until it comes.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(!dialog.restore_button->isEnabled());
    QVERIFY(!dialog.snapshots_combo_box->isEnabled());
    QVERIFY(!dialog.snapshot_tree_widget->isEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Loading File Tree. Please Wait..."));
    QVERIFY(dialog.loading_backup_dialog->isVisible());
    open_gate(gate_older);
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItem(0)->child(0)->whatsThis(0),
             QStringLiteral("/old.txt"));
    QVERIFY(!dialog.loading_backup_dialog->isVisible());
    QVERIFY(m_script->boxes.isEmpty());
}

void TestRestoreDialog::please_wait_wording_data()
{
    QTest::addColumn<bool>("cache_files");
    QTest::addColumn<QString>("use_cache");
    QTest::addColumn<bool>("long_message");
    QTest::newRow("first time here") << false << "True" << true;
    QTest::newRow("cache holds files") << true << "True" << false;
    QTest::newRow("cache switched off") << false << "False" << false;
}

void TestRestoreDialog::please_wait_wording()
{
    QFETCH(bool, cache_files);
    QFETCH(QString, use_cache);
    QFETCH(bool, long_message);
    QDir(CACHE_PATH()).removeRecursively();
    QDir().mkpath(CACHE_PATH());
    if (cache_files)
        test::write_text(CACHE_PATH() + QStringLiteral("/repo/index"), QStringLiteral("x"));
    config().set(QStringLiteral("general"), QStringLiteral("use_cache"), use_cache);
    const QString gate_newer = hold_newest_tree();
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.loading_backup_dialog->isVisible(), WAIT_MS);
    const QString title = long_message ? QStringLiteral("Retrieving Backups. Please Wait...")
                                       : QStringLiteral("Loading File Tree. Please Wait...");
    QCOMPARE(dialog.loading_backup_dialog->windowTitle(), title);
    QCOMPARE(dialog.loading_backup_dialog->message_label->text(),
             long_message
                 ? QStringLiteral("We're retrieving your backups for the first time on this "
                                  "computer. Depending on your backup size and internet "
                                  "speed, this may take up to an hour. Thanks for your "
                                  "patience :-)")
                 : title);

    // Once the engine has filled its cache, the next load is an ordinary one.
    test::write_text(CACHE_PATH() + QStringLiteral("/repo/index"), QStringLiteral("x"));
    open_gate(gate_newer);
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
             QStringLiteral("Loading File Tree. Please Wait..."));
}

void TestRestoreDialog::minimised_dialog_keeps_its_please_wait_dialog()
{
    const QString gate_newer = hold_newest_tree();
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.loading_backup_dialog->isVisible(), WAIT_MS);
    const QPointer<LoadingDialog> waiting = dialog.loading_backup_dialog;
    dialog.showMinimized();
    open_gate(gate_newer);
    // The tree arrives while minimised: idle, but the please-wait dialog stays.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 1);
    QVERIFY(waiting && waiting->isVisible());
    // Back from the task bar, it goes.
    dialog.showNormal();
    QTRY_VERIFY(!waiting || !waiting->isVisible());
    QVERIFY(dialog.loading_backup_dialog && !dialog.loading_backup_dialog->isVisible());
}

void TestRestoreDialog::nothing_to_list_data()
{
    QTest::addColumn<QString>("snapshots");
    QTest::addColumn<bool>("known_computer");
    QTest::addColumn<QString>("box_title");
    QTest::addColumn<QString>("box_text");
    QTest::newRow("no snapshots") << "[]" << true << "No Backups Found"
                                  << "Your first backup hasn't finished yet. You'll be able to "
                                     "restore files once that happens.";
    QTest::newRow("engine answer is no list")
        << "Fatal: repository does not exist" << true << "Load failed"
        << "Failed to load backups.";
    QTest::newRow("no computer record") << "[]" << false << "Load failed"
                                        << "Failed to load backups.";
}

void TestRestoreDialog::nothing_to_list()
{
    QFETCH(QString, snapshots);
    QFETCH(bool, known_computer);
    QFETCH(QString, box_title);
    QFETCH(QString, box_text);
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(snapshots));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                         known_computer ? id() : QStringLiteral("999999"));
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, box_title);
    QCOMPARE(m_script->boxes.first().text, box_text);
    QCOMPARE(m_script->boxes.first().icon,
             box_title == QLatin1String("Load failed") ? dialogs::BoxIcon::Warning
                                                       : dialogs::BoxIcon::Information);
    // The dialog closes rather than wait for something that cannot come.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 0);
}

void TestRestoreDialog::tree_failures_leave_an_idle_dialog_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("engine listing fails") << "engine";
    QTest::newRow("listing line without a path") << "line";
    QTest::newRow("record fetch fails when the tree arrives") << "record";
}

void TestRestoreDialog::tree_failures_leave_an_idle_dialog()
{
    QFETCH(QString, fault);
    const QString gate_newer = gate(QStringLiteral("newer"));
    QString newer = ls_section(QStringLiteral("newer"), {"/a"}, gate_newer);
    if (fault == QLatin1String("engine"))
        newer = QStringLiteral("on ls newer\nerr Fatal: tree not found\nexit 1\n");
    else if (fault == QLatin1String("line"))
        newer = QStringLiteral("on ls newer\nout {}\nout {\"name\":\"a\"}\n");
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS) + newer
                               + ls_section(QStringLiteral("older"), {"/old.txt"}));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    if (fault == QLatin1String("record")) {
        // The worker has its record by the time its engine runs; the
        // dialog's own fetch is the next one.
        QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1, WAIT_MS);
        QVERIFY(m_fx->service().fail_next(QStringLiteral("/api/v1/backups/") + id(), 500, 1, "down",
                                          true, QStringLiteral("GET")));
        open_gate(gate_newer);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, QStringLiteral("Load failed"));
    QCOMPARE(m_script->boxes.first().text, QStringLiteral("Failed to load backups."));
    QVERIFY(idle(dialog));
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(!dialog.loading_backup_dialog->isVisible());
    QVERIFY(dialog.isVisible());

    // Another entry can be chosen and loads.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog) && dialog.snapshot_tree_widget->topLevelItemCount() == 1,
                             WAIT_MS);
    QCOMPARE(m_script->boxes.size(), 1);
}

void TestRestoreDialog::restore_through_the_seams()
{
    const QString gate_restore = gate(QStringLiteral("restore"));
    m_fx->engine()->set_script(
        QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
        + ls_section(QStringLiteral("newer"), {"/D/a[1].txt", "/D/b.txt", "/E"})
        + QStringLiteral("on restore\nout {\"message_type\":\"status\",\"percent_done\":0.421}\n"
                         "await %1\nout {\"message_type\":\"summary\"}\n")
              .arg(gate_restore));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QTreeWidgetItem *root = dialog.snapshot_tree_widget->topLevelItem(0);
    dialog.snapshot_tree_widget->expandItem(root);
    QTreeWidgetItem *d = root->child(0);
    QCOMPARE(d->whatsThis(0), QStringLiteral("/D"));
    dialog.snapshot_tree_widget->expandItem(d);
    d->child(0)->setCheckState(0, Qt::Checked);

    const QString target = m_fx->home().user_home() + QStringLiteral("/Zurück geholt");
    m_script->answer_folder(target);
    m_script->answer_box(QMessageBox::Yes);
    QString message_at_completion;
    m_script->on_box = [&](const dialogs::ShownBox &box) {
        if (box.title == QLatin1String("Restore Complete"))
            message_at_completion = dialog.restoring_dialog->message_label->text();
    };
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QCOMPARE(m_script->folder_requests, 1);
    QCOMPARE(m_script->boxes.size(), 1);
    const dialogs::ShownBox question = m_script->boxes.first();
    QCOMPARE(question.title, QStringLiteral("Start Restore?"));
    QCOMPARE(question.text,
             QStringLiteral("You are about to restore to %1. Corvane will OVERWRITE any "
                            "conflicting files. Continue?")
                 .arg(target));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);

    // Restoring: disabled, its please-wait dialog up with the progress.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Restoring. Please Wait..."));
    QVERIFY(!dialog.restore_button->isEnabled());
    QVERIFY(dialog.restoring_dialog->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(dialog.restoring_dialog->message_label->text(),
                              QStringLiteral("In Progress ( 42.10 %)."), WAIT_MS);
    open_gate(gate_restore);
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 2, WAIT_MS);
    QCOMPARE(m_script->boxes.at(1).title, QStringLiteral("Restore Complete"));
    QCOMPARE(m_script->boxes.at(1).text,
             QStringLiteral("Your files have been restored to ") + target);
    QCOMPARE(message_at_completion, QStringLiteral("In Progress ( 100.00 %)."));
    QVERIFY(idle(dialog));
    QVERIFY(!dialog.restoring_dialog->isVisible());

    const auto restore = m_fx->engine()->invocations().last();
    QCOMPARE(restore.args,
             (QStringList {"restore", "--target", target, "--verbose", "--json", "--include",
                           "/D/a[[]1].txt", "newer"}));
}

void TestRestoreDialog::restore_cancelled_changes_nothing_data()
{
    QTest::addColumn<bool>("folder_chosen");
    QTest::newRow("folder chooser cancelled") << false;
    QTest::newRow("question answered No") << true;
}

void TestRestoreDialog::restore_cancelled_changes_nothing()
{
    QFETCH(bool, folder_chosen);
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/a"}));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    if (folder_chosen)
        m_script->answer_folder(m_fx->home().user_home());
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QCOMPARE(m_script->folder_requests, 1);
    QCOMPARE(box_titles(*m_script),
             folder_chosen ? QStringList {"Start Restore?"} : QStringList {});
    QVERIFY(idle(dialog));
    QVERIFY(!dialog.restore_thread);
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("restore")), 0);
}

void TestRestoreDialog::restore_failure_keeps_the_ticks()
{
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/a", "/b"})
                               + QStringLiteral("on restore\nerr Fatal: wrong password\nexit 1\n"));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    dialog.snapshot_tree_widget->topLevelItem(0)->child(1)->setCheckState(0, Qt::Checked);
    const QStringList ticked = get_selected_nodes(dialog.snapshot_tree_widget);
    QCOMPARE(ticked, QStringList {"/b"});
    m_script->answer_folder(m_fx->home().user_home());
    m_script->answer_box(QMessageBox::Yes);
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 2, WAIT_MS);
    QCOMPARE(m_script->boxes.at(1).title, QStringLiteral("Restore Failed"));
    QCOMPARE(m_script->boxes.at(1).text,
             QStringLiteral("Corvane was unable to restore your files."));
    QCOMPARE(m_script->boxes.at(1).icon, dialogs::BoxIcon::Information);
    QVERIFY(idle(dialog));
    QCOMPARE(get_selected_nodes(dialog.snapshot_tree_widget), ticked);
}

void TestRestoreDialog::a_listed_snapshot_opens_without_the_engine()
{
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/a", "/b/c"}));
    for (int round = 0; round < 2; ++round) {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
        QCOMPARE(dialog.snapshot_tree_widget->topLevelItem(0)->childCount(), 2);
    }
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1);
}

void TestRestoreDialog::closing_during_a_worker_data()
{
    QTest::addColumn<QString>("worker");
    QTest::addColumn<int>("interrupts");
    QTest::newRow("listing snapshots") << "snapshots" << 1;
    QTest::newRow("listing a snapshot's files") << "ls" << 1;
    QTest::newRow("restoring") << "restore" << 1;
}

void TestRestoreDialog::closing_during_a_worker()
{
    QFETCH(QString, worker);
    QFETCH(int, interrupts);
    const QString hold = gate(QStringLiteral("hold"));
    const QString held = QStringLiteral("sigint exit 130\nawait %1\n").arg(hold);
    m_fx->engine()->set_script(
        QStringLiteral("on snapshots\n") + (worker == QLatin1String("snapshots") ? held : QString())
        + QStringLiteral("out %1\n").arg(SNAPSHOTS) + QStringLiteral("on ls\nout {}\n")
        + (worker == QLatin1String("ls") ? held : QString())
        + QStringLiteral("out {\"path\":\"/a\"}\n")
        + QStringLiteral("on restore\nout {\"message_type\":\"status\",\"percent_done\":0.5}\n")
        + held + QStringLiteral("out {\"message_type\":\"summary\"}\n"));

    QPointer<QThread> running;
    {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
        dialog.show();
        if (worker == QLatin1String("snapshots")) {
            running = dialog.snapshots_thread;
            QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("snapshots")),
                                      1, WAIT_MS);
        } else if (worker == QLatin1String("ls")) {
            QTRY_VERIFY_WITH_TIMEOUT(dialog.snapshot_thread, WAIT_MS);
            running = dialog.snapshot_thread;
            QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1,
                                      WAIT_MS);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
            m_script->answer_folder(m_fx->home().user_home());
            m_script->answer_box(QMessageBox::Yes);
            QTest::mousePress(dialog.restore_button, Qt::LeftButton);
            running = dialog.restore_thread;
            QTRY_COMPARE_WITH_TIMEOUT(dialog.restoring_dialog->message_label->text(),
                                      QStringLiteral("In Progress ( 50.00 %)."), WAIT_MS);
        }
        QVERIFY(running && running->isRunning());
        // The close box, while the worker still runs; then the dialog goes.
        dialog.close();
        QVERIFY(!dialog.isVisible());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!running, WAIT_MS);
    QCOMPARE(m_fx->engine()->interrupts_received(), interrupts);
    const int boxes_before = int(m_script->boxes.size());
    QTest::qWait(200);
    QCOMPARE(int(m_script->boxes.size()), boxes_before);
    QCOMPARE(box_titles(*m_script).filter(QStringLiteral("Restore")),
             worker == QLatin1String("restore") ? QStringList {"Start Restore?"} : QStringList {});
    if (worker == QLatin1String("restore")) {
        QVERIFY(log_text().contains(QLatin1String("Restore stopped before it finished")));
        QVERIFY(!log_text().contains(QLatin1String("Restore successful.")));
    }
    open_gate(hold);
}

QTEST_MAIN(TestRestoreDialog)
#include "test_restoredialog.moc"
