// The restore dialog offscreen with the real engine and the development
// service: two snapshots of a real folder, restores checked byte for byte
// (names with glob characters, quotes, backslashes, line breaks and bytes
// that are not UTF-8 among them, and files found by name), and the engine
// failing under it.

#include "core/apirestic.h"
#include "core/config.h"
#include "core/filemapcache.h"
#include "core/paths.h"
#include "gui/dialogs.h"
#include "gui/restoredialog.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// The limit for one wait on the engine, three minutes. The QTRY macros go on as soon as their
// condition holds, so only a wait that fails spends it all.
constexpr int WAIT_MS = 180000;

// Files are named and read by their bytes: one name is not UTF-8.
void write_bytes(const QByteArray &path, const QByteArray &data)
{
    // The folder above must exist already: an ofstream creates the file but no folders, which is
    // why initTestCase() makes docs/deep before it writes.
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    out.write(data.constData(), data.size());
}

// A file that cannot be opened answers nullopt and an empty file answers an empty array, so a
// caller can tell "not restored" from "restored empty".
std::optional<QByteArray> read_bytes(const QByteArray &path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return QByteArray::fromStdString(all.str());
}

// Both signs are needed by the callers: the button is usable again and the title is no longer a
// loading title. The title is compared in English, so this holds only after use_language("en"). It
// says nothing about a tree: after a failed listing the dialog is idle with no items.
bool idle(const RestoreDialog &dialog)
{
    return dialog.restore_button->isEnabled()
        && dialog.windowTitle() == QLatin1String("Restore Files - Corvane");
}

// Opens the folders down to `path` and answers its item.
QTreeWidgetItem *open_to(QLazyTreeWidget *tree, const QString &path)
{
    // The root item stands for the computer, not for a folder. For "/home/u/data" the walk
    // compares "/home", "/home/u" and "/home/u/data", one level of children each time.
    QTreeWidgetItem *item = tree->topLevelItem(0);
    if (!item)
        return nullptr;
    QString walked;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Expanding comes before the children are read. The item that is answered has not been
        // expanded itself, so callers who want its children expand it first.
        tree->expandItem(item);
        walked += QLatin1Char('/') + part;
        QTreeWidgetItem *next = nullptr;
        // Items are matched by the whole path in whatsThis, not by their text: the text can differ
        // from the name on disk, as with the line break shown as a symbol.
        for (int i = 0; i < item->childCount(); ++i)
            if (item->child(i)->whatsThis(0) == walked)
                next = item->child(i);
        if (!next)
            return nullptr;
        item = next;
    }
    return item;
}

// The names come in the order shown, so a comparison with a list checks the sorting too.
QStringList child_names(QTreeWidgetItem *folder)
{
    QStringList names;
    for (int i = 0; i < folder->childCount(); ++i)
        names << folder->child(i)->text(0);
    return names;
}

} // namespace

// The cases share one service, one account and the two snapshots made in initTestCase(), and Qt
// runs them in the order declared here. Each case gets a fresh script for its message boxes, and
// faults left by the case before are cleared in init(). The dialogs are built anew in each case.
class TestRestoreDialogRealEngine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void two_snapshots_restored_byte_for_byte();
    void matches_ticked_in_the_list_restore_byte_for_byte();
    void failed_listing_leaves_an_idle_dialog();
    void failed_restore_keeps_the_ticks();
    void first_opening_retrieves_the_backups();
    // This one stays last: it adds the computer "empty", and from then on id() names that
    // computer, which has no snapshots for the other cases to open.
    void no_snapshots_closes_the_dialog();

private:
    void backup(const QString &time);
    // Restores with the dialog into `target`; answers the completion box,
    // closed with Open Folder when asked.
    dialogs::ShownBox restore_to(RestoreDialog &dialog, const QString &target,
                                 bool open_folder = false);
    // Where the service is asked for the packs of the current computer's repository. Handed to
    // fail_next(), it makes the reading of packs fail while requests under other paths are still
    // answered.
    QString repo_data_path() const
    {
        return QStringLiteral("/repo/%1/data/")
            .arg(m_fx->computer().value(QStringLiteral("uuid")).toString());
    }
    QString id() const { return QString::number(m_fx->computer_id()); }

    std::unique_ptr<ClientFixture> m_fx;
    std::unique_ptr<dialogs::Script> m_script;
    QString m_data;
    // name (bytes) -> content in the first and in the second snapshot
    QMap<QByteArray, QByteArray> m_first;
    QMap<QByteArray, QByteArray> m_second;
};

void TestRestoreDialogRealEngine::initTestCase()
{
    m_fx = std::make_unique<ClientFixture>(false);
    QVERIFY2(m_fx->start(), qPrintable(m_fx->error()));
    QVERIFY2(m_fx->add_computer(QStringLiteral("desk"), true), qPrintable(m_fx->error()));
    // idle() and the texts compared in the cases are English.
    test::use_language(QStringLiteral("en"));

    m_data = m_fx->home().user_home() + QStringLiteral("/data");
    QDir().mkpath(m_data + QStringLiteral("/docs/deep"));
    // The names are raw bytes. A \x escape takes in all hex digits that follow it, so the
    // character after one must not be 0-9 or a-f; here "r" and "." end them. Single names can be
    // added freely, but the expected child list and the ticked subset must follow.
    const QList<QByteArray> names = {"docs/report.txt", "docs/deep/J\xc3\xbcrgen Gro\xc3\x9f.txt",
                                     "a[1]*?.txt",      "say \"hi\"",
                                     "back\\slash",     "new\nline",
                                     "bad\xff\xfe.bin", "plain.txt"};
    // Each file gets its own length and its own first byte, so contents that were swapped or cut
    // short show up. The first has 3000 bytes starting at 0, the second 3977 starting at 7, the
    // last 9839 starting at 49. As 131 is odd, any 256 bytes in a row hold all byte values.
    for (int i = 0; i < names.size(); ++i) {
        QByteArray content;
        for (int k = 0; k < 3000 + 977 * i; ++k)
            content += char((k * 131 + i * 7) & 0xff);
        m_first.insert(names.at(i), content);
    }
    for (auto it = m_first.cbegin(); it != m_first.cend(); ++it)
        write_bytes(m_data.toUtf8() + '/' + it.key(), it.value());
    // The first backup runs before the files change, or both snapshots would hold the second
    // state. The fixed times give known labels, and half past midnight and half past noon differ
    // only in AM and PM.
    backup(QStringLiteral("2021-01-21 00:30:00"));

    // The second state is the first with one file changed and one added, nine files against eight.
    // The disk is brought to the same state by writing just those two.
    m_second = m_first;
    m_second["docs/report.txt"] = "changed for the second snapshot";
    m_second.insert("later.txt", "only in the second snapshot");
    write_bytes(m_data.toUtf8() + "/docs/report.txt", m_second["docs/report.txt"]);
    write_bytes(m_data.toUtf8() + "/later.txt", m_second["later.txt"]);
    backup(QStringLiteral("2021-01-21 12:30:00"));
}

void TestRestoreDialogRealEngine::init()
{
    // A new script starts with no recorded boxes, so a case may count its boxes from zero.
    m_script = std::make_unique<dialogs::Script>();
    // The failing cases arm far more failures than they use up, and
    // failed_restore_keeps_the_ticks() ends with its fault still armed; without this the next case
    // would meet it.
    QVERIFY(m_fx->service().clear_faults());
}

void TestRestoreDialogRealEngine::cleanup()
{
    m_script.reset();
}

void TestRestoreDialogRealEngine::cleanupTestCase()
{
    m_script.reset();
    m_fx.reset();
    // The file map cache belongs to the process, not to the fixture, so it is emptied apart.
    clear_file_map_cache();
}

void TestRestoreDialogRealEngine::backup(const QString &time)
{
    apirestic::RunOptions options;
    // The output is captured so that a failed backup can report the engine's own message below.
    options.capture_output = true;
    const apirestic::FinishedRun run = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("backup"), QStringLiteral("--time"), time,
         m_data},
        apirestic::_get_restic_env(m_fx->computer(), ClientFixture::PASSWORD), options);
    // A failed check returns from this helper only; initTestCase() goes on, but the run is already
    // marked as failed.
    QVERIFY2(run.exit_code == 0, qPrintable(run.stderr_text()));
}

dialogs::ShownBox TestRestoreDialogRealEngine::restore_to(RestoreDialog &dialog,
                                                          const QString &target, bool open_folder)
{
    // The count is taken before the click because a case may restore more than once with the same
    // script, as the first case does.
    const qsizetype before = m_script->boxes.size();
    // The answers are queued before the click, since the folder chooser and the question come up
    // while the click is handled. The box answered Yes is the question before the restore.
    m_script->answer_folder(target);
    m_script->answer_box(QMessageBox::Yes);
    if (open_folder)
        m_script->answer_action();
    QTest::mousePress(dialog.restore_button, Qt::LeftButton);
    QTest::mouseRelease(dialog.restore_button, Qt::LeftButton);
    // Two more boxes are awaited, the question and the completion. The macro leaves its function
    // with a plain return when it fails, which a function with a result does not allow, so it runs
    // in a lambda of its own.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), before + 2, WAIT_MS); }();
    // After a wait that timed out, the last box may be the question, or there may be none; the
    // caller's check of the title then fails.
    return m_script->boxes.isEmpty() ? dialogs::ShownBox() : m_script->boxes.last();
}

void TestRestoreDialogRealEngine::two_snapshots_restored_byte_for_byte()
{
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QCOMPARE(dialog.snapshots_combo_box->count(), 2);
    QCOMPARE(dialog.snapshots_combo_box->itemText(0), QStringLiteral("Jan 21 2021 12:30:00 PM"));
    QCOMPARE(dialog.snapshots_combo_box->itemText(1), QStringLiteral("Jan 21 2021 12:30:00 AM"));
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItem(0)->text(0), QStringLiteral("desk"));

    // The newest is shown first; names show as text.
    QTreeWidgetItem *data = open_to(dialog.snapshot_tree_widget, m_data);
    QVERIFY(data);
    dialog.snapshot_tree_widget->expandItem(data);
    // The folder comes first, then the files in order. Each byte that is not UTF-8 shows as one
    // replacement character, so \xff\xfe gives two, and the line break shows as a visible symbol.
    // "later.txt" is there because this is the second snapshot.
    QCOMPARE(child_names(data),
             (QStringList {"docs", "a[1]*?.txt", QStringLiteral("back\\slash"),
                           QStringLiteral("bad\uFFFD\uFFFD.bin"), "later.txt",
                           QStringLiteral("new\u240Aline"), "plain.txt", "say \"hi\""}));

    // A ticked subset: an unopened folder, and files whose names the engine
    // would otherwise read as patterns or could not show as UTF-8.
    for (int i = 0; i < data->childCount(); ++i) {
        const QString name = data->child(i)->text(0);
        if (name == QLatin1String("docs") || name == QLatin1String("a[1]*?.txt")
            || name.startsWith(QLatin1String("bad")) || name == QLatin1String("say \"hi\""))
            data->child(i)->setCheckState(0, Qt::Checked);
    }
    const QString subset = m_fx->home().user_home() + QStringLiteral("/Zurück geholt");
    const dialogs::ShownBox done = restore_to(dialog, subset);
    QCOMPARE(done.title, QStringLiteral("Restore Complete"));
    QCOMPARE(done.text, QStringLiteral("Your files have been restored to ") + subset);
    // The engine rebuilds the full source path under the target: with the target /h/t and the data
    // in /h/data, plain.txt would land in /h/t/h/data/plain.txt.
    const QByteArray restored_data = subset.toUtf8() + m_data.toUtf8() + '/';
    // Checked both ways: the five files that were ticked, two of them through "docs", must be
    // there with their content, and the other four must be absent.
    for (auto it = m_second.cbegin(); it != m_second.cend(); ++it) {
        const bool ticked = it.key().startsWith("docs/") || it.key() == "a[1]*?.txt"
            || it.key().startsWith("bad") || it.key() == "say \"hi\"";
        const std::optional<QByteArray> restored = read_bytes(restored_data + it.key());
        QVERIFY2(restored.has_value() == ticked, it.key().constData());
        if (ticked)
            QCOMPARE(*restored, it.value());
    }

    // The older one: the tree empties and everything waits until it comes.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    // These three checks do not wait, so the dialog must have emptied and locked itself before
    // setCurrentIndex() returns, not at some later event.
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(!dialog.restore_button->isEnabled());
    QVERIFY(!dialog.snapshots_combo_box->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The item is looked up again: the old one went away when the tree was emptied.
    data = open_to(dialog.snapshot_tree_widget, m_data);
    QVERIFY(data);
    dialog.snapshot_tree_widget->expandItem(data);
    QVERIFY(!child_names(data).contains(QLatin1String("later.txt")));

    // Nothing ticked restores the whole snapshot.
    const QString everything = m_fx->home().user_home() + QStringLiteral("/everything");
    QCOMPARE(restore_to(dialog, everything).title, QStringLiteral("Restore Complete"));
    // Counted by bytes: Qt's listing cannot name a file that is not UTF-8.
    qsizetype files = 0;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(everything.toStdString()))
        files += entry.is_regular_file();
    // The count catches files that should not be there, which the loop over the known names below
    // would miss.
    QCOMPARE(files, m_first.size());
    for (auto it = m_first.cbegin(); it != m_first.cend(); ++it)
        QCOMPARE(
            read_bytes(everything.toUtf8() + m_data.toUtf8() + '/' + it.key()).value_or("missing"),
            it.value());
}

void TestRestoreDialogRealEngine::matches_ticked_in_the_list_restore_byte_for_byte()
{
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    // The snapshot's record names the folder it backed up: the tree opens there.
    QTreeWidgetItem *data = dialog.snapshot_tree_widget->existing_item(
        *dialog.snapshot_tree_widget->tree->find(m_data.toUtf8()));
    // The item was looked up without opening any folder, so if it is expanded the dialog did that
    // itself.
    QVERIFY(data && data->isExpanded());

    // Found by name, a folder and two levels away, and ticked in the list.
    const auto find_and_tick = [&](const QString &typed, const QString &name) {
        // Key clicks add to the text that is there, so the second search would otherwise run for
        // both texts joined.
        dialog.search_line_edit->clear();
        QTest::keyClicks(dialog.search_line_edit, typed);
        // Waiting for exactly one match also covers the second search, whose list must first lose
        // the match of the one before.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.search_results_widget->topLevelItemCount(), 1, WAIT_MS);
        QTreeWidgetItem *match = dialog.search_results_widget->topLevelItem(0);
        QCOMPARE(match->text(0), name);
        dialog.search_results_widget->setCurrentItem(match);
        QTest::keyClick(dialog.search_results_widget, Qt::Key_Space);
        QCOMPARE(match->checkState(0), Qt::Checked);
    };
    // Capital "GROSS" finds "Groß": the search ignores case and takes "ß" as "ss".
    find_and_tick(QStringLiteral("GROSS"), QStringLiteral("Jürgen Groß.txt"));
    // The typed characters are taken literally. Read as a pattern, "a[1]*?" would want a "1" right
    // after the "a" and miss this file.
    find_and_tick(QStringLiteral("a[1]*?"), QStringLiteral("a[1]*?.txt"));
    // Escape leaves the search and brings the tree back; the ticks made in the list must still
    // count for the restore that follows.
    QTest::keyClick(dialog.search_line_edit, Qt::Key_Escape);
    QVERIFY(dialog.snapshot_tree_widget->isVisible());

    const QString target = m_fx->home().user_home() + QStringLiteral("/found");
    const dialogs::ShownBox done = restore_to(dialog, target, true);
    QCOMPARE(done.title, QStringLiteral("Restore Complete"));
    // Two files, though the first is all of docs/deep, which shows ticked.
    QVERIFY(m_script->boxes.at(m_script->boxes.size() - 2)
                .text.startsWith(QLatin1String("What will be restored: 2 files.")));
    qsizetype files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(target.toStdString()))
        files += entry.is_regular_file();
    QCOMPARE(files, 2);
    for (const QByteArray &name :
         {QByteArray("docs/deep/J\xc3\xbcrgen Gro\xc3\x9f.txt"), QByteArray("a[1]*?.txt")})
        QCOMPARE(read_bytes(target.toUtf8() + m_data.toUtf8() + '/' + name).value_or("missing"),
                 m_second.value(name));
    // Open Folder: the deepest folder that holds both, under the target.
    QCOMPARE(m_script->opened_urls.last(), QUrl::fromLocalFile(target + m_data));
}

void TestRestoreDialogRealEngine::failed_listing_leaves_an_idle_dialog()
{
    // Nothing of the snapshots in memory or in the engine's cache: the
    // listing must read the repository, which now refuses its packs.
    clear_file_map_cache();
    // Both caches must go: with either one left, the listing could be answered without a request
    // to the repository and would not fail.
    QDir(CACHE_PATH()).removeRecursively();
    QVERIFY(
        m_fx->service().fail_next(repo_data_path(), 404, 100000, {}, false, QStringLiteral("GET")));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, QStringLiteral("Load failed"));
    QCOMPARE(m_script->boxes.first().text, QStringLiteral("Failed to load backups."));
    // No wait here: once the box has been recorded, the dialog must already be usable again.
    QVERIFY(idle(dialog));
    QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    QVERIFY(dialog.isVisible());

    // Once the repository answers again, another choice loads.
    QVERIFY(m_fx->service().clear_faults());
    // The combo box stands on the newest snapshot, index 0, and setting the same index again would
    // signal no change and load nothing.
    dialog.snapshots_combo_box->setCurrentIndex(1);
    // idle() is already true after the failure, so the item in the tree is what shows that the new
    // load has finished.
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog) && dialog.snapshot_tree_widget->topLevelItemCount() == 1,
                             WAIT_MS);
    QCOMPARE(m_script->boxes.size(), 1);
}

void TestRestoreDialogRealEngine::failed_restore_keeps_the_ticks()
{
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog), WAIT_MS);
    QTreeWidgetItem *data = open_to(dialog.snapshot_tree_widget, m_data);
    QVERIFY(data);
    dialog.snapshot_tree_widget->expandItem(data);
    // The first child is "docs", as folders come before files. The tree is loaded and ticked
    // before the fault is armed; earlier, the listing would fail instead of the restore.
    data->child(0)->setCheckState(0, Qt::Checked);
    const QStringList ticked = get_selected_nodes(dialog.snapshot_tree_widget);
    QCOMPARE(ticked, QStringList {m_data + QStringLiteral("/docs")});

    // The file contents live in packs the engine has not cached.
    QVERIFY(
        m_fx->service().fail_next(repo_data_path(), 404, 100000, {}, false, QStringLiteral("GET")));
    const dialogs::ShownBox done
        = restore_to(dialog, m_fx->home().user_home() + QStringLiteral("/failing"));
    QCOMPARE(done.title, QStringLiteral("Restore Failed"));
    QCOMPARE(done.text, QStringLiteral("Corvane was unable to restore your files."));
    QVERIFY(idle(dialog));
    // The same ticks are still set, so the user can try again without choosing anew.
    QCOMPARE(get_selected_nodes(dialog.snapshot_tree_widget), ticked);
}

void TestRestoreDialogRealEngine::first_opening_retrieves_the_backups()
{
    // The caches are emptied before the dialog is built, because its constructor already chooses
    // the text of the loading window, which is checked before show().
    clear_file_map_cache();
    QDir(CACHE_PATH()).removeRecursively();
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
             QStringLiteral("Retrieving Backups. Please Wait..."));
    QVERIFY(dialog.loading_backup_dialog->message_label->text().startsWith(
        QLatin1String("We're retrieving your backups for the first time on this computer.")));
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(dialog) && dialog.snapshot_tree_widget->topLevelItemCount() == 1,
                             WAIT_MS);
    // The engine has filled its cache on the way: later loads are ordinary.
    QVERIFY(restic_cache_ready());
    QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
             QStringLiteral("Loading File Tree. Please Wait..."));
    QCOMPARE(dialog.loading_backup_dialog->message_label->text(),
             QStringLiteral("Loading File Tree. Please Wait..."));
}

void TestRestoreDialogRealEngine::no_snapshots_closes_the_dialog()
{
    // The new computer becomes the fixture's current one, so id() below names it. No backup has
    // been made for it.
    QVERIFY2(m_fx->add_computer(QStringLiteral("empty"), true), qPrintable(m_fx->error()));
    RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, id());
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(m_script->boxes.size(), 1, WAIT_MS);
    QCOMPARE(m_script->boxes.first().title, QStringLiteral("No Backups Found"));
    QCOMPARE(
        m_script->boxes.first().text,
        QStringLiteral("Your first backup hasn't finished yet. You'll be able to restore files "
                       "once that happens."));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("No Backups Found"));
    // The dialog closes itself after the box, with the result of a dialog that was dismissed;
    // nobody presses anything here.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

QTEST_MAIN(TestRestoreDialogRealEngine)
#include "test_restoredialog_real_engine.moc"
