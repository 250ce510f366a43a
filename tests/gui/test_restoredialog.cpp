// The restore dialog offscreen, against the development service and the
// scripted engine: its states, its please-wait dialogs, the answers it gives
// when something is missing, closing it while a worker runs, finding files
// by name, the folders it opens at, what it says it will restore and the
// folder it opens afterwards.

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
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTreeWidgetItemIterator>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// The upper limit for waits on workers and the engine. The waiting macros return as soon as their
// condition holds, so the length is felt only when a check fails.
constexpr int WAIT_MS = 60000;

// The older snapshot stands first in the answer, so a dialog that kept the engine's order would
// load the wrong one.
const QString SNAPSHOTS = QStringLiteral(
    R"([{"id":"older","time":"2024-05-01T10:30:00.5+02:00"},{"id":"newer","time":"2024-05-01T09:15:00Z"}])");

// Script lines for listing one snapshot: a header, then one line per path. The paths are pasted
// into JSON as they are, so they must not contain quotes or backslashes.
QString ls_section(const QString &id, const QStringList &paths, const QString &gate = {})
{
    QString section
        = QStringLiteral("on ls %1\nsigint exit 130\nout {\"struct_type\":\"snapshot\"}\n").arg(id);
    // The wait comes after the header and before the first path, so a gated listing has started
    // but cannot finish until open_gate() writes that file.
    if (!gate.isEmpty())
        section += QStringLiteral("await %1\n").arg(gate);
    for (const QString &path : paths)
        section += QStringLiteral("out {\"path\":\"%1\"}\n").arg(path);
    return section;
}

// Counts the engine runs whose first argument is the command. Tests use it to prove that a step
// was run once or not at all.
int invocations_of(test::FakeEngine *engine, const QString &command)
{
    int count = 0;
    // The comparison adds 0 or 1. The emptiness check comes first because first() must not be
    // called on an empty list.
    for (const auto &inv : engine->invocations())
        count += !inv.args.isEmpty() && inv.args.first() == command;
    return count;
}

// Titles in the order the boxes were shown, so a test can compare the whole sequence and notice an
// extra box.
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

// One snapshot "newer" whose record names the folders it backed up (none:
// no "paths" at all).
QString snapshot_with_paths(const QStringList &paths)
{
    QJsonObject record {{"id", "newer"}, {"time", "2024-05-01T09:15:00Z"}};
    // The key is left out rather than written as an empty list, which is what sends the dialog to
    // this computer's inclusions.
    if (!paths.isEmpty())
        record.insert(QStringLiteral("paths"), QJsonArray::fromStringList(paths));
    // Compact JSON has no line breaks. The script gives each output on a single "out" line, so an
    // indented record would break it.
    return QString::fromUtf8(QJsonDocument(QJsonArray {record}).toJson(QJsonDocument::Compact));
}

// A listing line that names its type, as the engine's do.
QString typed_line(const QString &path)
{
    // The trailing slash is this helper's mark for a folder and is cut off: "/home/" becomes type
    // "dir" with path "/home".
    const bool folder = path.endsWith(QLatin1Char('/'));
    const QString clean = folder ? path.chopped(1) : path;
    // Both values are filled in by one arg() call, so a "%1" inside a path would not be replaced
    // by a later one. The name is the same "x" for every entry; the names the tests expect come
    // from the path.
    return QStringLiteral("out {\"name\":\"x\",\"type\":\"%1\",\"path\":\"%2\"}\n")
        .arg(folder ? QStringLiteral("dir") : QStringLiteral("file"), clean);
}

// The snapshot "newer" of `paths` ("/x/" for a folder), its record naming
// `backed_up`, and a restore that ends well.
QString snapshot_script(const QStringList &listing, const QStringList &backed_up = {})
{
    // The snapshots answer takes exactly the first two lines. The find test cuts those two off to
    // put its own snapshot list there, so their number must not change.
    QString script = QStringLiteral("on snapshots\nout %1\n").arg(snapshot_with_paths(backed_up))
        + QStringLiteral("on ls newer\nout {\"struct_type\":\"snapshot\"}\n");
    for (const QString &path : listing)
        script += typed_line(path);
    return script + QStringLiteral("on restore\nout {\"message_type\":\"summary\"}\n");
}

// /home/anna/empty has nothing below it and is a folder by its listed type alone, while docs holds
// two files. The restore question and the folder opened afterwards are both tested against this
// shape.
const QStringList HOME_LISTING
    = {"/home/",           "/home/anna/",           "/home/anna/a.txt",      "/home/anna/b.txt",
       "/home/anna/docs/", "/home/anna/docs/c.txt", "/home/anna/docs/d.txt", "/home/anna/empty/"};

// The items that are open, by path.
QStringList expanded_paths(QTreeWidget *tree)
{
    QStringList paths;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->isExpanded())
            paths << (*it)->whatsThis(0);
    // Sorted by path, so expected lists are written in that order: "/", "/home", "/home/anna".
    paths.sort();
    return paths;
}

// value() throws when the snapshot does not hold the path, so a mistyped path in a row stops the
// test instead of ticking something else.
FileMap::Node node_of(const RestoreDialog &dialog, const QString &path)
{
    return dialog.snapshot_tree_widget->tree->find(path.toUtf8()).value();
}

void tick(RestoreDialog &dialog, const QString &path)
{
    // Works for a node in a folder that was not opened, such as /home/anna/docs/c.txt in a tree
    // open down to /home/anna. The change goes through the item, as a user's tick does.
    dialog.snapshot_tree_widget->item_for(node_of(dialog, path))->setCheckState(0, Qt::Checked);
}

// Types into the search field as a person does, key by key, and waits for
// the last search's answer.
bool type_search(RestoreDialog &dialog, const QString &text)
{
    // All keys are sent before the wait begins, so what is awaited is the answer to the full text.
    QTest::keyClicks(dialog.search_line_edit, text);
    // Taken from the translations, so the wait also works in the German and Polish rows.
    const QString searching = translate(QStringLiteral("RestoreDialog"), "Searching...");
    return QTest::qWaitFor(
        [&] {
            // The search has ended when the label is hidden, as it is when every match is listed,
            // or shows anything other than the searching text. After the time limit the result is
            // false, which callers check with QVERIFY.
            return !dialog.search_status_label->isVisible()
                || dialog.search_status_label->text() != searching;
        },
        WAIT_MS);
}

// Each listed match as "name | folder | tick".
QStringList result_rows(const RestoreDialog &dialog)
{
    QStringList rows;
    QTreeWidget *list = dialog.search_results_widget;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        const Qt::CheckState state = item->checkState(0);
        // A row reads "letters | /home/anna/Documents | ~". An unticked match ends in a space, so
        // such rows end in two spaces after the last bar.
        rows << item->text(0) + QStringLiteral(" | ") + item->text(1) + QStringLiteral(" | ")
                + (state == Qt::Checked         ? "x"
                       : state == Qt::Unchecked ? " "
                                                : "~");
    }
    return rows;
}

// Returns the first match with that name, so the names a test toggles have to be unique in its
// list.
QTreeWidgetItem *result_item(const RestoreDialog &dialog, const QString &name)
{
    QTreeWidget *list = dialog.search_results_widget;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == name)
            return list->topLevelItem(i);
    return nullptr;
}

// Ticks or unticks a listed match with the space key, as a keyboard user does.
void toggle_result(RestoreDialog &dialog, const QString &name)
{
    QTreeWidgetItem *item = result_item(dialog, name);
    // A failed check returns from this helper and not from the test, which records the failure and
    // runs on.
    QVERIFY2(item, qPrintable(name));
    dialog.search_results_widget->setCurrentItem(item);
    // Space toggles the current row, so the same call ticks an empty box and clears a full one.
    QTest::keyClick(dialog.search_results_widget, Qt::Key_Space);
}

// Ready means enabled controls and the ordinary title together. The title is compared in English,
// so tests that switch the language wait for the restore button alone.
bool idle(const RestoreDialog &dialog)
{
    return dialog.restore_button->isEnabled() && dialog.snapshots_combo_box->isEnabled()
        && dialog.snapshot_tree_widget->isEnabled()
        && dialog.windowTitle() == QLatin1String("Restore Files - Corvane");
}

} // namespace

// Every test drives a real dialog. The engine's answers come from a script text, message boxes and
// folder choosers are answered by m_script, and files used as gates decide when the engine may go
// on.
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
    void find_ticks_the_tree_and_clearing_keeps_the_ticks();
    void find_lists_a_thousand_and_counts_the_rest_data();
    void find_lists_a_thousand_and_counts_the_rest();
    void tree_opens_at_the_backed_up_folders_data();
    void tree_opens_at_the_backed_up_folders();
    void start_restore_says_what_data();
    void start_restore_says_what();
    void open_folder_opens_where_the_files_landed_data();
    void open_folder_opens_where_the_files_landed();
    void chooser_starts_at_home_then_at_the_last_folder();
    void texts_fit_data();
    void texts_fit();

private:
    // The two snapshots, the newest one's tree held until the answered gate opens.
    QString hold_newest_tree()
    {
        // The gate's path is returned, so the caller can check the waiting state for as long as it
        // likes and then let the listing finish.
        const QString gate_newer = gate(QStringLiteral("newer"));
        m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                                   + ls_section(QStringLiteral("newer"), {"/a"}, gate_newer));
        return gate_newer;
    }
    // A file in the fixture's home folder that does not exist until open_gate() writes it.
    // cleanup() opens gates by name, so a new gate name has to be added to its list.
    QString gate(const QString &name) const
    {
        return m_fx->home().user_home() + QLatin1Char('/') + name;
    }
    static void open_gate(const QString &path) { test::write_text(path, QStringLiteral("open")); }
    QString id() const { return QString::number(m_fx->computer_id()); }

    // Made anew by init() for each test and row, so engine runs and interrupts are counted from
    // zero.
    std::unique_ptr<ClientFixture> m_fx;
    // Holds the prepared answers and records what was shown. It is not passed to the dialog; a
    // test only has to set its answers before the step that asks.
    std::unique_ptr<dialogs::Script> m_script;
};

// Puts back whatever outlives a single test: the cached listings, the language, the stop period
// and the remembered target folder.
void TestRestoreDialog::init()
{
    // A listing kept from an earlier test would open without running the engine, and gates and
    // counts of "ls" would mean nothing.
    clear_file_map_cache();
    m_fx = std::make_unique<ClientFixture>(true);
    QVERIFY2(m_fx->start_with_computer(), qPrintable(m_fx->error()));
    // Some rows switch to another language, while most expected texts are English.
    test::use_language(QStringLiteral("en"));
    apirestic::set_stop_grace_period(std::chrono::milliseconds(3000));
    // The folder is remembered for the whole run of the program, so without this the chooser test
    // would depend on the tests before it.
    forget_restore_target_folder();
    m_script = std::make_unique<dialogs::Script>();
}

void TestRestoreDialog::cleanup()
{
    // A failed check leaves its test early: whatever the engine still waits
    // for opens, so no worker outlives the test.
    for (const char *name : {"hold", "older", "newer", "restore"})
        open_gate(gate(QLatin1String(name)));
    // The scripted answers go before the fixture; both go after the gates were opened, since the
    // gate paths are taken from the fixture.
    m_script.reset();
    m_fx.reset();
    clear_file_map_cache();
}

void TestRestoreDialog::newest_loaded_first_and_another_chosen()
{
    // Only the older listing is held back: the first load runs through, and the second one can be
    // looked at while it waits.
    const QString gate_older = gate(QStringLiteral("older"));
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/new.txt", "/both/x"})
                               + ls_section(QStringLiteral("older"), {"/old.txt"}, gate_older));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    // Title and button are checked before show(), so the loading state is set by the constructor
    // already.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Loading Backups. Please Wait..."));
    QVERIFY(!dialog.restore_button->isEnabled());
    dialog.show();

    // 09:15 UTC is newer than 10:30+02:00 (08:30 UTC), though its text sorts first.
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QCOMPARE(dialog.snapshots_combo_box->count(), 2);
    QCOMPARE(dialog.snapshots_combo_box->itemText(0), QStringLiteral("May 01 2024 09:15:00 AM"));
    QCOMPARE(dialog.snapshots_combo_box->itemData(0).toString(), QStringLiteral("newer"));
    // The time is shown as written in the record, without turning 10:30+02:00 into 08:30, even
    // though the order of the entries follows the real moment.
    QCOMPARE(dialog.snapshots_combo_box->itemText(1), QStringLiteral("May 01 2024 10:30:00 AM"));
    QTreeWidgetItem *root = dialog.snapshot_tree_widget->topLevelItem(0);
    QVERIFY(root);
    QCOMPARE(root->text(0), QStringLiteral("desk"));
    // /new.txt and the folder /both; the file below /both is not made yet.
    QCOMPARE(root->childCount(), 2);
    QVERIFY(!dialog.loading_backup_dialog->isVisible());
    // Just the newest snapshot was listed. The older one is left until somebody chooses it.
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1);

    // Choosing the other empties the tree and disables everything until it comes.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    // No event loop runs between the choice and these checks, so the dialog must have emptied and
    // locked itself while handling the change. Nothing can be ticked or restored from the old tree
    // in between.
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(!dialog.restore_button->isEnabled());
    QVERIFY(!dialog.snapshots_combo_box->isEnabled());
    QVERIFY(!dialog.snapshot_tree_widget->isEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Loading File Tree. Please Wait..."));
    QVERIFY(dialog.loading_backup_dialog->isVisible());
    // Held until here, so the listing cannot arrive while the waiting state is being checked.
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
    // The long message needs both conditions: an empty cache and caching switched on. With either
    // missing, the short text is used, since the wait is no first filling of the cache.
    QTest::newRow("first time here") << false << "True" << true;
    QTest::newRow("cache holds files") << true << "True" << false;
    QTest::newRow("cache switched off") << false << "False" << false;
}

void TestRestoreDialog::please_wait_wording()
{
    QFETCH(bool, cache_files);
    QFETCH(QString, use_cache);
    QFETCH(bool, long_message);
    // Starts from an empty cache folder, so the row alone decides whether it holds a file.
    QDir(CACHE_PATH()).removeRecursively();
    QDir().mkpath(CACHE_PATH());
    if (cache_files)
        test::write_text(CACHE_PATH() + QStringLiteral("/repo/index"), QStringLiteral("x"));
    config().set(QStringLiteral("general"), QStringLiteral("use_cache"), use_cache);
    const QString gate_newer = hold_newest_tree();
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    // The gate keeps the listing open, so the please-wait dialog stays up while its texts are
    // compared.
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
    // The wording is prepared again after the load: with a file in the cache, even the first row
    // ends on the short title.
    QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
             QStringLiteral("Loading File Tree. Please Wait..."));
}

void TestRestoreDialog::minimised_dialog_keeps_its_please_wait_dialog()
{
    const QString gate_newer = hold_newest_tree();
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.loading_backup_dialog->isVisible(), WAIT_MS);
    // A guarded pointer, because the dialog may delete the please-wait dialog instead of hiding
    // it. The checks below accept either.
    const QPointer<LoadingDialog> waiting = dialog.loading_backup_dialog;
    dialog.showMinimized();
    open_gate(gate_newer);
    // The tree arrives while minimised: idle, but the please-wait dialog stays.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 1);
    // Still the same please-wait dialog object, and still visible, although the tree has already
    // been filled.
    QVERIFY(waiting && waiting->isVisible());
    // Back from the task bar, it goes.
    dialog.showNormal();
    QTRY_VERIFY(!waiting || !waiting->isVisible());
    // Whatever became of the old one, the dialog must have a hidden please-wait dialog ready for
    // the next load.
    QVERIFY(dialog.loading_backup_dialog && !dialog.loading_backup_dialog->isVisible());
}

void TestRestoreDialog::nothing_to_list_data()
{
    QTest::addColumn<QString>("snapshots");
    QTest::addColumn<bool>("known_computer");
    QTest::addColumn<QString>("box_title");
    QTest::addColumn<QString>("box_text");
    // An empty list is a proper answer and gets a friendly note. The two rows after it are
    // failures and get a warning.
    QTest::newRow("no snapshots") << "[]" << true << "No Backups Found"
                                  << "Your first backup hasn't finished yet. You'll be able to "
                                     "restore files once that happens.";
    // The engine's output is a plain error line instead of JSON, which must not be taken for an
    // empty list.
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
    // The last row asks for a computer the service has no record of, so the load fails although
    // the engine would answer.
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                         known_computer ? id() : QStringLiteral("999999"));
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, box_title);
    QCOMPARE(m_script->boxes.first().text, box_text);
    // The icon follows from the title: "Load failed" is a warning, "No Backups Found" mere
    // information.
    QCOMPARE(m_script->boxes.first().icon,
             box_title == QLatin1String("Load failed") ? dialogs::BoxIcon::Warning
                                                       : dialogs::BoxIcon::Information);
    // The dialog closes rather than wait for something that cannot come.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Without a snapshot to choose, no listing may be started.
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 0);
}

void TestRestoreDialog::tree_failures_leave_an_idle_dialog_data()
{
    // The three rows fail at different points: the engine itself, a line of its output, and the
    // dialog's own request after the listing was fine.
    QTest::addColumn<QString>("fault");
    QTest::newRow("engine listing fails") << "engine";
    QTest::newRow("listing line without a path") << "line";
    QTest::newRow("record fetch fails when the tree arrives") << "record";
}

void TestRestoreDialog::tree_failures_leave_an_idle_dialog()
{
    // Each fault hits the newest snapshot while the older one stays good, so the end of the test
    // can show that the dialog is still usable.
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
        // One failure is ordered, for a GET of this computer's record. It is set while the listing
        // waits at its gate, so the worker's own fetch is already over and the later load of the
        // older snapshot is not hit.
        QVERIFY(m_fx->service().fail_next(QStringLiteral("/api/v1/backups/") + id(), 500, 1, "down",
                                          true, QStringLiteral("GET")));
        open_gate(gate_newer);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, QStringLiteral("Load failed"));
    QCOMPARE(m_script->boxes.first().text, QStringLiteral("Failed to load backups."));
    // After a failure the controls are enabled again and the tree is empty, so nothing of the
    // failed snapshot can be restored.
    QVERIFY(idle(dialog));
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(!dialog.loading_backup_dialog->isVisible());
    QVERIFY(dialog.isVisible());

    // Another entry can be chosen and loads.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    // The choice locks the dialog at once, so idle() becomes true again only after this load has
    // ended. The item count tells a filled tree from a second failure.
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog) && dialog.snapshot_tree_widget->topLevelItemCount() == 1,
                             WAIT_MS);
    // Still the first box: the second load brought no message of its own.
    QCOMPARE(m_script->boxes.size(), 1);
}

void TestRestoreDialog::restore_through_the_seams()
{
    const QString gate_restore = gate(QStringLiteral("restore"));
    m_fx->engine()->set_script(
        QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
        + ls_section(QStringLiteral("newer"), {"/D/a[1].txt", "/D/b.txt", "/E"})
        + QStringLiteral("on restore\nout {\"message_type\":\"status\",\"percent_done\":0.421,\"total_files\":30,\"files_restored\":12,\"total_bytes\":4194304,\"bytes_restored\":1258291}\n"
                         "await %1\nout {\"message_type\":\"summary\"}\n")
              .arg(gate_restore));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QTreeWidgetItem *root = dialog.snapshot_tree_widget->topLevelItem(0);
    dialog.snapshot_tree_widget->expandItem(root);
    QTreeWidgetItem *d = root->child(0);
    // /D holds files and is sorted before /E, so it is the root's first child.
    QCOMPARE(d->whatsThis(0), QStringLiteral("/D"));
    dialog.snapshot_tree_widget->expandItem(d);
    // The first child is a[1].txt, a name with characters that have a meaning in the engine's
    // patterns; see the arguments at the end.
    d->child(0)->setCheckState(0, Qt::Checked);

    // A space and an umlaut in the target must reach both the question and the engine unchanged.
    const QString target = m_fx->home().user_home() + QStringLiteral("/Zurück geholt");
    // The answers are laid out beforehand, because the chooser and the question are both dealt
    // with before the mouse press returns.
    m_script->answer_folder(target);
    m_script->answer_box(QMessageBox::Yes);
    QString message_at_completion;
    // Reads the progress text at the moment the completion box appears, before the restoring
    // dialog is taken down.
    m_script->on_box = [&](const dialogs::ShownBox &box) {
        if (box.title == QLatin1String("Restore Complete"))
            message_at_completion = dialog.restoring_dialog->message_label->text();
    };
    // A press without a release is enough to start a restore. By the next line the folder was
    // chosen and the question answered.
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QCOMPARE(m_script->folder_requests, 1);
    QCOMPARE(m_script->boxes.size(), 1);
    // A copy, since the completion box is added to the same list later.
    const dialogs::ShownBox question = m_script->boxes.first();
    QCOMPARE(question.title, QStringLiteral("Start Restore?"));
    QCOMPARE(question.text,
             QStringLiteral("What will be restored: 1 file.\n\nYou are about to restore to %1. "
                            "Corvane will OVERWRITE any conflicting files. Continue?")
                 .arg(target));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // "No" is the default, so pressing Enter without reading does not overwrite files.
    QCOMPARE(question.default_button, QMessageBox::No);

    // Restoring: disabled, its please-wait dialog up with the progress.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Restoring. Please Wait..."));
    QVERIFY(!dialog.restore_button->isEnabled());
    QVERIFY(dialog.restoring_dialog->isVisible());
    // The fraction 0.421 becomes 42%. With 1 MB as 1,048,576 bytes, 1,258,291 bytes are shown as
    // 1.20 MB and 4,194,304 as 4.00 MB.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.restoring_dialog->message_label->text(),
                              QStringLiteral("In progress: 42%\n12 of 30 files · 1.20 MB of 4.00 MB"),
                              WAIT_MS);
    open_gate(gate_restore);
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 2, WAIT_MS);
    QCOMPARE(m_script->boxes.at(1).title, QStringLiteral("Restore Complete"));
    QCOMPARE(m_script->boxes.at(1).text,
             QStringLiteral("Your files have been restored to ") + target);
    // The summary: whole percent, and no count when the engine gives none.
    QCOMPARE(message_at_completion, QStringLiteral("In progress: 100%"));
    QVERIFY(idle(dialog));
    QVERIFY(!dialog.restoring_dialog->isVisible());

    // The restore is the last thing the engine was asked to do.
    const auto restore = m_fx->engine()->invocations().last();
    // The name a[1].txt is passed as a[[]1].txt. In a glob pattern "[[]" matches a literal
    // bracket, while the plain name would match a1.txt instead. The neighbour b.txt, not ticked,
    // must not appear.
    QCOMPARE(restore.args,
             (QStringList {"restore", "--target", target, "--verbose", "--json", "--include",
                           "/D/a[[]1].txt", "newer"}));
}

void TestRestoreDialog::restore_cancelled_changes_nothing_data()
{
    QTest::addColumn<bool>("folder_chosen");
    // The two places where a user can back out, before and after choosing a folder.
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
    // With no folder prepared, the scripted chooser behaves as if it had been cancelled, and the
    // question must not come up.
    if (folder_chosen)
        m_script->answer_folder(m_fx->home().user_home());
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QCOMPARE(m_script->folder_requests, 1);
    QCOMPARE(box_titles(*m_script),
             folder_chosen ? QStringList {"Start Restore?"} : QStringList {});
    QVERIFY(idle(dialog));
    // No worker was even created, so there is nothing to stop or wait for later.
    QVERIFY(!dialog.restore_thread);
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("restore")), 0);
}

// A failed restore should cost the user nothing but another press of the button: the dialog
// unlocks and the ticks stay.
void TestRestoreDialog::restore_failure_keeps_the_ticks()
{
    m_fx->engine()->set_script(QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
                               + ls_section(QStringLiteral("newer"), {"/a", "/b"})
                               + QStringLiteral("on restore\nerr Fatal: wrong password\nexit 1\n"));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The root's children are /a and /b, so index 1 is /b.
    dialog.snapshot_tree_widget->topLevelItem(0)->child(1)->setCheckState(0, Qt::Checked);
    const QStringList ticked = get_selected_nodes(dialog.snapshot_tree_widget);
    QCOMPARE(ticked, QStringList {"/b"});
    m_script->answer_folder(m_fx->home().user_home());
    m_script->answer_box(QMessageBox::Yes);
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    // The question is the first box and the failure message the second.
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
    // The first dialog is destroyed before the second is made, so the second can only get its tree
    // from something that outlives a dialog. The cache was emptied in init().
    for (int round = 0; round < 2; ++round) {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
        QCOMPARE(dialog.snapshot_tree_widget->topLevelItem(0)->childCount(), 2);
    }
    // One listing for two dialogs; the snapshot list itself may be asked for again.
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1);
}

// The dialog uses three workers, one at a time. Whichever is running when the dialog closes has to
// be stopped with one interrupt.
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
    // These lines stop the engine at a gate and make it exit with code 130 on an interrupt.
    const QString held = QStringLiteral("sigint exit 130\nawait %1\n").arg(hold);
    // The hold goes into the section of the worker under test, and the earlier sections run
    // through. The restore section always has it, after the 50% line, so that the test can see the
    // restore under way before closing.
    m_fx->engine()->set_script(
        QStringLiteral("on snapshots\n") + (worker == QLatin1String("snapshots") ? held : QString())
        + QStringLiteral("out %1\n").arg(SNAPSHOTS) + QStringLiteral("on ls\nout {}\n")
        + (worker == QLatin1String("ls") ? held : QString())
        + QStringLiteral("out {\"path\":\"/a\"}\n")
        + QStringLiteral("on restore\nout {\"message_type\":\"status\",\"percent_done\":0.5}\n")
        + held + QStringLiteral("out {\"message_type\":\"summary\"}\n"));

    // Lives outside the block below, so it can tell whether the thread object is gone after the
    // dialog is.
    QPointer<QThread> running;
    {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
        dialog.show();
        if (worker == QLatin1String("snapshots")) {
            running = dialog.snapshots_thread;
            QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("snapshots")),
                                      1, WAIT_MS);
        } else if (worker == QLatin1String("ls")) {
            // This thread starts after the snapshot list has arrived, so it has to be waited for.
            QTRY_VERIFY_WITH_TIMEOUT(dialog.snapshot_thread, WAIT_MS);
            running = dialog.snapshot_thread;
            // The engine must really be running before the dialog closes, or there would be
            // nothing to interrupt.
            QTRY_COMPARE_WITH_TIMEOUT(invocations_of(m_fx->engine(), QStringLiteral("ls")), 1,
                                      WAIT_MS);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
            m_script->answer_folder(m_fx->home().user_home());
            m_script->answer_box(QMessageBox::Yes);
            QTest::mousePress(dialog.restore_button, Qt::LeftButton);
            running = dialog.restore_thread;
            QTRY_COMPARE_WITH_TIMEOUT(dialog.restoring_dialog->message_label->text(),
                                      QStringLiteral("In progress: 50%"), WAIT_MS);
        }
        // Makes sure the close below comes while the worker is still at it; otherwise the test
        // would pass without testing anything.
        QVERIFY(running && running->isRunning());
        // The close box, while the worker still runs; then the dialog goes.
        dialog.close();
        QVERIFY(!dialog.isVisible());
    }
    // The guarded pointer becomes null when the thread object is deleted. The dialog is already
    // destroyed here, so the thread has to see to its own end.
    QTRY_VERIFY_WITH_TIMEOUT(!running, WAIT_MS);
    QCOMPARE(m_fx->engine()->interrupts_received(), interrupts);
    const int boxes_before = int(m_script->boxes.size());
    // Lets the event loop run a little longer, so that a late signal from the worker would still
    // show its box and be caught.
    QTest::qWait(200);
    QCOMPARE(int(m_script->boxes.size()), boxes_before);
    // The filter would also let "Restore Complete" and "Restore Failed" through; finding the
    // question alone proves that neither came.
    QCOMPARE(box_titles(*m_script).filter(QStringLiteral("Restore")),
             worker == QLatin1String("restore") ? QStringList {"Start Restore?"} : QStringList {});
    if (worker == QLatin1String("restore")) {
        // The log has to say that the restore was cut short and must not claim success.
        QVERIFY(log_text().contains(QLatin1String("Restore stopped before it finished")));
        QVERIFY(!log_text().contains(QLatin1String("Restore successful.")));
    }
    // Opened at the very end, so it was the interrupt and not the gate that ended the engine.
    open_gate(hold);
}

void TestRestoreDialog::find_ticks_the_tree_and_clearing_keeps_the_ticks()
{
    // snapshot_script() brings its own snapshot list in its first two lines. Those are cut off and
    // the two-entry list is put first, so there is an older snapshot to switch to at the end.
    m_fx->engine()->set_script(
        QStringLiteral("on snapshots\nout %1\n").arg(SNAPSHOTS)
        + snapshot_script(
              {"/home/", "/home/anna/", "/home/anna/Documents/", "/home/anna/Documents/letters/",
               "/home/anna/Documents/letters/letter.txt",
               "/home/anna/Documents/letters/Letter to Bob.odt", "/home/anna/Documents/notes.txt",
               "/home/anna/old letters/", "/home/anna/old letters/1999.txt"})
              .section(QLatin1Char('\n'), 2)
        + ls_section(QStringLiteral("older"), {"/home/anna/letter.txt"}));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The tree and the list of matches take turns: without a search text the tree is shown.
    QVERIFY(dialog.snapshot_tree_widget->isVisible());
    QVERIFY(!dialog.search_results_widget->isVisible());

    // Names, not the folders above them, in any case.
    QVERIFY(type_search(dialog, QStringLiteral("LETTER")));
    QVERIFY(!dialog.snapshot_tree_widget->isVisible());
    QVERIFY(dialog.search_results_widget->isVisible());
    // Four names contain the text. 1999.txt is missing although its folder is called "old
    // letters", because the path above a name is not searched.
    QCOMPARE(result_rows(dialog),
             (QStringList {"letters | /home/anna/Documents |  ",
                           "letter.txt | /home/anna/Documents/letters |  ",
                           "Letter to Bob.odt | /home/anna/Documents/letters |  ",
                           "old letters | /home/anna |  "}));
    // The line below the list is kept for messages; with every match listed there is nothing to
    // say.
    QVERIFY(!dialog.search_status_label->isVisible());

    // A file ticked in the list is ticked in the tree, whose folders above
    // show it; an untouched folder's content stays as it was.
    toggle_result(dialog, QStringLiteral("letter.txt"));
    QCOMPARE(get_selected_nodes(dialog.snapshot_tree_widget),
             QStringList {"/home/anna/Documents/letters/letter.txt"});
    QCOMPARE(dialog.snapshot_tree_widget->check_state_of(
                 node_of(dialog, QStringLiteral("/home/anna/Documents/letters"))),
             Qt::PartiallyChecked);
    // The list shows the same states as the tree: ticking the file also changed the row of its
    // folder to partly ticked.
    QCOMPARE(result_rows(dialog).at(0), QStringLiteral("letters | /home/anna/Documents | ~"));
    QCOMPARE(result_rows(dialog).at(1),
             QStringLiteral("letter.txt | /home/anna/Documents/letters | x"));

    // A folder ticked whole: what it holds is ticked with it, listed or not.
    toggle_result(dialog, QStringLiteral("old letters"));
    // The file inside, 1999.txt, does not match the search and has no row, but the folder's tick
    // covers it.
    QCOMPARE(result_rows(dialog).at(3), QStringLiteral("old letters | /home/anna | x"));
    QVERIFY(get_selected_nodes(dialog.snapshot_tree_widget)
                .contains(QStringLiteral("/home/anna/old letters")));

    // The partly ticked folder ticked in the list takes all it holds.
    toggle_result(dialog, QStringLiteral("letters"));
    // A partly ticked folder becomes fully ticked on the first toggle, not empty, and the rows of
    // its files follow.
    QCOMPARE(result_rows(dialog),
             (QStringList {"letters | /home/anna/Documents | x",
                           "letter.txt | /home/anna/Documents/letters | x",
                           "Letter to Bob.odt | /home/anna/Documents/letters | x",
                           "old letters | /home/anna | x"}));
    // Unticking a file inside it leaves the folder partly ticked.
    toggle_result(dialog, QStringLiteral("Letter to Bob.odt"));
    QCOMPARE(result_rows(dialog).at(0), QStringLiteral("letters | /home/anna/Documents | ~"));
    const QStringList ticked = get_selected_nodes(dialog.snapshot_tree_widget);
    // The folder ticked whole was never opened: it stands for its content.
    QCOMPARE(ticked,
             (QStringList {"/home/anna/Documents/letters/letter.txt", "/home/anna/old letters"}));

    // Escape empties the field: the tree is back, with every tick.
    QTest::keyClick(dialog.search_line_edit, Qt::Key_Escape);
    QVERIFY(dialog.search_line_edit->text().isEmpty());
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.snapshot_tree_widget->isVisible());
    QVERIFY(!dialog.search_results_widget->isVisible());
    // Compared with the selection taken before Escape, so leaving the search neither adds nor
    // loses a tick.
    QCOMPARE(get_selected_nodes(dialog.snapshot_tree_widget), ticked);

    // The ticks found by name are what the engine restores.
    m_script->answer_folder(m_fx->home().user_home());
    m_script->answer_box(QMessageBox::Yes);
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(box_titles(*m_script),
                              (QStringList {"Start Restore?", "Restore Complete"}), WAIT_MS);
    // letter.txt is the one file and "old letters" the one folder. The folder "letters" is partly
    // ticked and not counted itself.
    QVERIFY(m_script->boxes.first().text.startsWith(
        QLatin1String("What will be restored: 1 file and 1 folder.")));
    const QStringList args = m_fx->engine()->invocations().last().args;
    // Picks the included paths out of the engine's arguments. The same paths in the same order as
    // the ticks must appear there.
    QCOMPARE(args.filter(QStringLiteral("/home/")), ticked);

    // Typed again, then another snapshot chosen: the text stays and is looked
    // for in the new tree.
    QVERIFY(type_search(dialog, QStringLiteral("lett")));
    dialog.snapshots_combo_box->setCurrentIndex(1);
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The tree becomes idle first and the repeated search answers later, so the rows need a wait
    // of their own.
    QTRY_COMPARE_WITH_TIMEOUT(result_rows(dialog), QStringList {"letter.txt | /home/anna |  "},
                              WAIT_MS);
    QCOMPARE(dialog.search_line_edit->text(), QStringLiteral("lett"));
}

void TestRestoreDialog::find_lists_a_thousand_and_counts_the_rest_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("listed");
    QTest::addColumn<QString>("status");
    // 2,500 files match, 1,000 are listed, and the 1,500 left over are counted in the status line
    // with the language's own digit grouping: "1,500" here, "1.500" in German.
    QTest::newRow("beyond a thousand") << "en"
                                       << "file" << 1000 << "… and 1,500 more: type more letters";
    QTest::newRow("beyond a thousand, in German")
        << "de"
        << "file" << 1000 << "… und 1.500 weitere: geben Sie mehr Buchstaben ein";
    // Exactly at the limit nothing is left over, so no status line may appear. The "*" works as a
    // wildcard here.
    QTest::newRow("a thousand exactly") << "en"
                                        << "file 1*.txt" << 1000 << "";
    QTest::newRow("a few") << "en"
                           << "other" << 3 << "";
    QTest::newRow("none") << "en"
                          << "zzzq" << 0 << "No file or folder in this backup matches.";
    QTest::newRow("none, in Polish")
        << "pl"
        << "zzzq" << 0 << "Żaden plik ani folder w tej kopii zapasowej nie pasuje.";
}

void TestRestoreDialog::find_lists_a_thousand_and_counts_the_rest()
{
    QFETCH(QString, language);
    QFETCH(QString, typed);
    QFETCH(int, listed);
    QFETCH(QString, status);
    // Has to be set before the dialog is made, as the language in use then is what its texts are
    // taken from.
    test::use_language(language);
    // 2,500 files "file N.txt", N from 1000 to 2499 and from 3000 to 3999:
    // "file 1*.txt" are the 1,000 from 1000 to 1999.
    QString script = QStringLiteral("on snapshots\nout %1\n").arg(snapshot_with_paths({}))
        + QStringLiteral("on ls newer\nout {\"struct_type\":\"snapshot\"}\n");
    // The files with N from 3000 to 3999 are written first, and 100 files go into each of 25
    // folders. The first match for "file 1*.txt" is therefore far down the listing.
    for (int i = 0; i < 2500; ++i)
        script += QStringLiteral("out {\"path\":\"/data/d%1/file %2.txt\"}\n")
                      .arg(i / 100)
                      .arg(i < 1000 ? i + 3000 : i);
    // Three more names without "file" in them, so they do not change the count of 2,500.
    for (int i = 0; i < 3; ++i)
        script += QStringLiteral("out {\"path\":\"/data/other %1\"}\n").arg(i);
    m_fx->engine()->set_script(script);
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    // The button alone is checked, since idle() compares the English title.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
    QVERIFY(type_search(dialog, typed));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.search_status_label->text(), status, WAIT_MS);
    QCOMPARE(dialog.search_results_widget->topLevelItemCount(), listed);
    // An empty status and a hidden label belong together.
    QCOMPARE(dialog.search_status_label->isVisible(), !status.isEmpty());
    // Listed in the listing's order.
    if (typed == QLatin1String("file 1*.txt"))
        QCOMPARE(dialog.search_results_widget->topLevelItem(0)->text(0),
                 QStringLiteral("file 1000.txt"));
}

void TestRestoreDialog::tree_opens_at_the_backed_up_folders_data()
{
    QTest::addColumn<QStringList>("backed_up");
    QTest::addColumn<QString>("inclusions"); // this computer's, when the record has none
    QTest::addColumn<QStringList>("listing");
    QTest::addColumn<QStringList>("expanded");
    // Two separate branches, so a row can show that the one which was not backed up stays shut.
    const QStringList linux_listing
        = {"/home/anna/Documents/work/plan.txt", "/home/anna/Pictures/b.png", "/srv/www/index.html",
           "/srv/www/img/logo.png"};
    // clang-format off
    QTest::newRow("the home folder")
        << QStringList {"/home/anna"} << "" << linux_listing
        << QStringList {"/", "/home", "/home/anna"};
    // Every folder on the way down is opened too, not just the two that are named.
    QTest::newRow("a deep folder and one at the top")
        << QStringList {"/home/anna/Documents/work", "/srv"} << "" << linux_listing
        << QStringList {"/", "/home", "/home/anna", "/home/anna/Documents",
                        "/home/anna/Documents/work", "/srv"};
    // The record has Windows paths and the listing has slashes: "C:\Users\anna" is found as
    // /C/Users/anna and "D:\" as /D.
    QTest::newRow("Windows drives and folders")
        << QStringList {"C:\\Users\\anna", "D:\\"} << ""
        << QStringList {"/C/Users/anna/x.txt", "/C/Windows/y.dll", "/D/Projekte/z.txt"}
        << QStringList {"/", "/C", "/C/Users", "/C/Users/anna", "/D"};
    // A folder missing from the snapshot is passed over without harm to the next one, and a
    // trailing slash makes no difference.
    QTest::newRow("a folder the snapshot does not hold")
        << QStringList {"/gone", "/home/anna/"} << "" << linux_listing
        << QStringList {"/", "/home", "/home/anna"};
    // The inclusions are one text with commas between the paths. They count only because the
    // record names no folders.
    QTest::newRow("a record without paths: this computer's inclusions")
        << QStringList {} << "/home/anna/Pictures,/srv/www" << linux_listing
        << QStringList {"/", "/home", "/home/anna", "/home/anna/Pictures", "/srv", "/srv/www"};
    // With neither source the tree still opens its root, so the top level can be seen.
    QTest::newRow("nothing known: the root")
        << QStringList {} << "" << linux_listing << QStringList {"/"};
    // clang-format on
}

void TestRestoreDialog::tree_opens_at_the_backed_up_folders()
{
    QFETCH(QStringList, backed_up);
    QFETCH(QString, inclusions);
    QFETCH(QStringList, listing);
    QFETCH(QStringList, expanded);
    // Written in every row, even when empty, so that the row alone decides what the dialog finds
    // there.
    config().set(QStringLiteral("inclusions"), QStringLiteral("paths"), inclusions);
    m_fx->engine()->set_script(snapshot_script(listing, backed_up));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The complete list of open items is compared, so a folder opened by mistake fails as well as
    // a missing one.
    QCOMPARE(expanded_paths(dialog.snapshot_tree_widget), expanded);
    // Opened the way a person opens them: each filled once, nothing twice.
    for (const QString &path : expanded) {
        // May give null, and is checked for it: a folder that is open must already have its item.
        QTreeWidgetItem *item = dialog.snapshot_tree_widget->existing_item(node_of(dialog, path));
        QVERIFY(item && item->childCount() > 0);
        // A first child other than ".." shows that the real content has replaced the placeholder.
        QVERIFY(item->child(0)->text(0) != QLatin1String(".."));
    }
    // Opening folders for the user must not tick anything, or a restore would be narrowed without
    // being asked.
    QVERIFY(get_selected_nodes(dialog.snapshot_tree_widget).isEmpty());
}

void TestRestoreDialog::start_restore_says_what_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QString>("what");
    // Two files and a folder that is never opened, which is counted as one folder and not by its
    // content.
    const QStringList some = {"/home/anna/a.txt", "/home/anna/b.txt", "/home/anna/docs"};
    // clang-format off
    QTest::newRow("nothing ticked") << "en" << QStringList {}
        << "What will be restored: everything in this backup.";
    QTest::newRow("one file") << "en" << QStringList {"/home/anna/a.txt"}
        << "What will be restored: 1 file.";
    QTest::newRow("files and a folder") << "en" << some
        << "What will be restored: 2 files and 1 folder.";
    // Ticking c.txt after the folder makes the folder's items. From then on its two files are
    // counted one by one, and the folder itself no longer is.
    QTest::newRow("an opened folder: what it holds") << "en"
        << QStringList {"/home/anna/docs", "/home/anna/docs/c.txt"}
        << "What will be restored: 2 files.";
    // With both files ticked the folder is fully ticked too, but the answer must still speak of
    // files.
    QTest::newRow("every file of a folder: files still") << "en" << QStringList {"/home/anna/docs/c.txt",
                                                                      "/home/anna/docs/d.txt"}
        << "What will be restored: 2 files.";
    // Nothing is inside to count, so its listed type must decide that this is a folder and not a
    // file.
    QTest::newRow("an empty folder is a folder") << "en" << QStringList {"/home/anna/empty"}
        << "What will be restored: 1 folder.";
    QTest::newRow("two folders") << "en" << QStringList {"/home/anna/empty", "/home/anna/docs"}
        << "What will be restored: 2 folders.";
    // The same sentence as with no tick at all, since both restore the whole backup.
    QTest::newRow("the root ticked") << "en" << QStringList {"/"}
        << "What will be restored: everything in this backup.";
    QTest::newRow("German") << "de" << some
        << "Umfang der Wiederherstellung: 2 Dateien und 1 Ordner.";
    QTest::newRow("Russian") << "ru" << some
        << "Будет восстановлено: файлы (2), 1 папка.";
    QTest::newRow("French, everything") << "fr" << QStringList {}
        << "Ce qui sera restauré : tout le contenu de cette sauvegarde.";
    // clang-format on
}

void TestRestoreDialog::start_restore_says_what()
{
    QFETCH(QString, language);
    QFETCH(QStringList, ticked);
    QFETCH(QString, what);
    test::use_language(language);
    m_fx->engine()->set_script(snapshot_script(HOME_LISTING, {"/home/anna"}));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
    // Ticked in the row's order, which matters for the row that ticks a folder and then a file in
    // it.
    for (const QString &path : ticked)
        tick(dialog, path);
    const QString target = m_fx->home().user_home() + QStringLiteral("/back");
    m_script->answer_folder(target);
    // Only the question is looked at here; "No" ends it before the engine is started.
    m_script->answer_box(QMessageBox::No);
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QCOMPARE(m_script->boxes.size(), 1);
    // A blank line divides the question into what is restored and where to. A translation that
    // loses it fails the next check.
    const QStringList paragraphs = m_script->boxes.first().text.split(QStringLiteral("\n\n"));
    QCOMPARE(paragraphs.size(), 2);
    QCOMPARE(paragraphs.at(0), what);
    // The second paragraph is looked up through the translations, while the first is compared with
    // a fixed text from the row.
    QCOMPARE(paragraphs.at(1),
             translate(QStringLiteral("RestoreDialog"),
                       "You are about to restore to %{path}. Corvane will OVERWRITE any "
                       "conflicting files. Continue?",
                       {{QStringLiteral("path"), target}}));
    QCOMPARE(invocations_of(m_fx->engine(), QStringLiteral("restore")), 0);
}

void TestRestoreDialog::open_folder_opens_where_the_files_landed_data()
{
    // The folder to open is the deepest one that holds everything ticked, placed below the chosen
    // target.
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QString>("landed"); // below the target
    QTest::addColumn<bool>("made"); // the engine made that folder
    // clang-format off
    QTest::newRow("one file") << QStringList {"/home/anna/a.txt"} << "/home/anna" << true;
    // One file lies in /home/anna and one in its subfolder docs, so the folder they share is
    // /home/anna.
    QTest::newRow("files in two folders")
        << QStringList {"/home/anna/a.txt", "/home/anna/docs/c.txt"} << "/home/anna" << true;
    QTest::newRow("two files in one folder")
        << QStringList {"/home/anna/docs/c.txt", "/home/anna/docs/d.txt"} << "/home/anna/docs"
        << true;
    // A single ticked folder is opened itself, not the folder around it.
    QTest::newRow("one folder") << QStringList {"/home/anna/docs"} << "/home/anna/docs" << true;
    // Going down from the top, /home is the only entry and anna the only one in it. There are
    // several entries in /home/anna, so the way ends there.
    QTest::newRow("nothing ticked: the one folder at the top, down")
        << QStringList {} << "/home/anna" << true;
    // The expected folder does not exist on disk, and the target is opened in its place; the empty
    // text below it means the target itself.
    QTest::newRow("a folder the engine did not make: the target")
        << QStringList {"/home/anna/docs"} << "" << false;
    // clang-format on
}

void TestRestoreDialog::open_folder_opens_where_the_files_landed()
{
    QFETCH(QStringList, ticked);
    QFETCH(QString, landed);
    QFETCH(bool, made);
    m_fx->engine()->set_script(snapshot_script(HOME_LISTING, {"/home/anna"}));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    for (const QString &path : ticked)
        tick(dialog, path);
    const QString target = m_fx->home().user_home() + QStringLiteral("/Zurück geholt");
    QDir().mkpath(target);
    // The test makes the folder in the engine's place. Leaving it out is the case in which the
    // dialog has to fall back.
    if (made)
        QDir().mkpath(target + landed);
    m_script->answer_folder(target);
    m_script->answer_box(QMessageBox::Yes);
    // Chooses the extra button of the completion box; the "Yes" before it answers the question.
    m_script->answer_action();
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 2, WAIT_MS);
    const dialogs::ShownBox done = m_script->boxes.at(1);
    QCOMPARE(done.title, QStringLiteral("Restore Complete"));
    QCOMPARE(done.text, QStringLiteral("Your files have been restored to ") + target);
    // The button's text may carry an "&" for its keyboard shortcut, which is removed before
    // comparing.
    QCOMPARE(without_mnemonic(done.action), QStringLiteral("Open Folder"));
    // OK stays the default, so Enter closes the box without opening a folder.
    QCOMPARE(done.default_button, QMessageBox::Ok);
    QCOMPARE(m_script->opened_urls, QList<QUrl> {QUrl::fromLocalFile(target + landed)});

    // Closed with OK, nothing opens.
    m_script->answer_folder(target);
    // No action is prepared this time, so the completion box is closed as with OK.
    m_script->answer_box(QMessageBox::Yes);
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    // Two boxes for each of the two restores.
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 4, WAIT_MS);
    QCOMPARE(m_script->opened_urls.size(), 1);
}

void TestRestoreDialog::chooser_starts_at_home_then_at_the_last_folder()
{
    m_fx->engine()->set_script(snapshot_script(HOME_LISTING));
    const QString chosen = m_fx->home().user_home() + QStringLiteral("/chosen");
    // The folder has to exist, because a remembered folder that is missing is not used as a
    // starting point.
    QDir().mkpath(chosen);
    {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
        // Cancelled: nothing is remembered.
        QTest::mousePress(dialog.restore_button, Qt::LeftButton);
        // The earlier press was cancelled; this one chooses a folder and then refuses the restore,
        // which still counts as a choice.
        m_script->answer_folder(chosen);
        m_script->answer_box(QMessageBox::No);
        QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    }
    // Remembered for the next dialog of this run, even after a No.
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // No answer is prepared for this press, so it is cancelled again; only the starting folder is
    // of interest.
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    // A remembered folder that is gone: the home folder again.
    QDir(chosen).removeRecursively();
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    // Four openings: at home and cancelled, at home again since nothing was chosen yet, at the
    // chosen folder in the next dialog, and back at home once that folder is deleted.
    QCOMPARE(m_script->folder_starts,
             (QStringList {QDir::homePath(), QDir::homePath(), chosen, QDir::homePath()}));
    QCOMPARE(QDir::homePath(), m_fx->home().user_home());
    // If home and the working directory were the same, the check above could not tell which of the
    // two the chooser used.
    QVERIFY(QDir::homePath() != QDir::currentPath());
}

void TestRestoreDialog::texts_fit_data()
{
    QTest::addColumn<QString>("language");
    // One row for each language, named after it, so a text that is too long is reported with its
    // language.
    for (const char *language : {"en", "de", "es", "fr", "hu", "it", "pl", "ru"})
        QTest::newRow(language) << language;
}

void TestRestoreDialog::texts_fit()
{
    QFETCH(QString, language);
    test::use_language(language);
    QString script = QStringLiteral("on snapshots\nout %1\n").arg(snapshot_with_paths({}))
        + QStringLiteral("on ls newer\nout {\"struct_type\":\"snapshot\"}\n");
    // 13,345 files, all with an "f" in their name. With 1,000 listed, 12,345 are left, which gives
    // the status line a five-digit number to fit in.
    for (int i = 0; i < 12345 + 1000; ++i)
        script += QStringLiteral("out {\"path\":\"/d%1/f%2\"}\n").arg(i / 1000).arg(i);
    m_fx->engine()->set_script(script);
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
    // The widths below are only meaningful at the dialog's opening size; a larger window would
    // hide a text that is too long.
    QCOMPARE(dialog.size(), QSize(500, 350));

    // The hint in the empty field, beside its clear button.
    QLineEdit *field = dialog.search_line_edit;
    // Measured in the field's own font, in the language of the row.
    const int hint = field->fontMetrics().horizontalAdvance(field->placeholderText());
    QVERIFY2(hint + 40 <= field->width(),
             qPrintable(
                 QStringLiteral("the hint needs %1 pixels, has %2").arg(hint).arg(field->width())));

    QVERIFY(type_search(dialog, QStringLiteral("f")));
    // Waits for the number as this language writes it, "12,345" in English and "12.345" in German,
    // so the final text is measured and not the searching one.
    QTRY_VERIFY_WITH_TIMEOUT(
        dialog.search_status_label->text().contains(QLocale(language).toString(12345)), WAIT_MS);
    // Lets the layout take in the new status text before widths are read.
    QCoreApplication::processEvents();
    // A widget narrower than its size hint would cut off its text. The message names the widget
    // and both widths, to show how much a translation has to lose.
    for (QWidget *widget :
         std::initializer_list<QWidget *> {dialog.search_status_label, dialog.restore_button})
        QVERIFY2(widget->sizeHint().width() <= widget->width(),
                 qPrintable(QStringLiteral("%1 needs %2 pixels, has %3")
                                .arg(widget->objectName())
                                .arg(widget->sizeHint().width())
                                .arg(widget->width())));
    // The headings of the name and folder columns have to fit as well; sectionSizeHint() is the
    // width a heading asks for.
    QHeaderView *header = dialog.search_results_widget->header();
    for (int column = 0; column < 2; ++column)
        QVERIFY2(header->sectionSizeHint(column) <= header->sectionSize(column),
                 qPrintable(QStringLiteral("column %1").arg(column)));
}

// Creates the application object before the first slot runs; the dialogs could not be built
// without it.
QTEST_MAIN(TestRestoreDialog)
#include "test_restoredialog.moc"
