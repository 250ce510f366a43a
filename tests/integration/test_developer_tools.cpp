// The developer tools: the dialog, its unlock and prune workers against the
// development service with the real engine, and the prune kept apart from
// the backup worker's engine runs (scripted engine).

#include "core/apirestic.h"
#include "core/backupthread.h"
#include "core/config.h"
#include "core/engineowner.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/prunethread.h"
#include "core/repositoryguard.h"
#include "core/unlockthread.h"
#include "gui/application.h"
#include "gui/developerdialog.h"
#include "gui/dialogs.h"
#include "gui/look.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// Ceiling in milliseconds for the waits on workers and engine runs. The QTRY macros return as soon
// as their condition holds, so the full 60 seconds are spent only when a test fails.
constexpr int WAIT_MS = 60000;

// Reads the file anew on each call, so it also sees what worker threads have logged in the
// meantime.
QString log_text()
{
    return test::read_text(get_logger().file_path());
}

// True once the engine has been started with this subcommand, whether or not that run has ended.
// The tests use it to know that a worker has reached a given step.
bool has_invocation(test::FakeEngine *engine, const QString &subcommand)
{
    for (const auto &invocation : engine->invocations()) {
        // first() must not be called on an empty list, so a start without arguments is passed
        // over.
        if (!invocation.args.isEmpty() && invocation.args.first() == subcommand)
            return true;
    }
    return false;
}

// The subcommands in the order the engine was started.
QStringList subcommands(test::FakeEngine *engine)
{
    // value(0) gives an empty string for a start without arguments, so the list keeps one entry
    // per start and positions in it stay true.
    QStringList out;
    for (const auto &invocation : engine->invocations())
        out << invocation.args.value(0);
    return out;
}

// A backup's closing message for the scripted engine. The compact form has no line breaks, so it
// fits into the single "out" line of a script.
QString summary_line()
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject {{QStringLiteral("message_type"), QStringLiteral("summary")},
                                   {QStringLiteral("total_files_processed"), 3},
                                   {QStringLiteral("total_bytes_processed"), 1536},
                                   {QStringLiteral("snapshot_id"), QStringLiteral("abcdef")}})
            .toJson(QJsonDocument::Compact));
}

// The engine run against the record's repository, for checks of the test's own.
apirestic::FinishedRun engine(const QJsonObject &computer, const QStringList &arguments)
{
    apirestic::RunOptions options;
    // The callers count lines and parse JSON from the output, so it has to be kept.
    options.capture_output = true;
    // No hold on the repository is taken here. The tests therefore call this before a worker
    // starts or after it has reported its end.
    return apirestic::run_command(QStringList {apirestic::RESTIC_PATH()} + arguments,
                                  apirestic::_get_restic_env(computer, QString()), options);
}

// Empty parts are skipped, so the final line break adds nothing: "a\nb\n" counts 2 and no output
// counts 0.
int count_lines(const apirestic::FinishedRun &run)
{
    return int(run.stdout_text().split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

int lock_count(const QJsonObject &computer)
{
    // With --no-lock the listing adds no lock of its own, which would otherwise be counted too.
    const apirestic::FinishedRun run = engine(
        computer, {QStringLiteral("list"), QStringLiteral("locks"), QStringLiteral("--no-lock")});
    // A failed listing gives -1, so it can never pass for "no locks"; inside a QTRY comparison it
    // just leads to another try.
    return run.exit_code == 0 ? count_lines(run) : -1;
}

// Puts a file two folders deep, so the cache only disappears if it is removed with all its
// contents.
void fill_cache_folder()
{
    QDir().mkpath(CACHE_PATH() + QStringLiteral("/0123abcd/data"));
    test::write_text(CACHE_PATH() + QStringLiteral("/0123abcd/data/pack"),
                     QStringLiteral("cached"));
}

// A test that fails while an engine waits at its gate must not leave the
// worker's destructor waiting for ever.
auto open_on_exit(const QString &gate)
{
    // The caller must keep the result in a named variable, because a discarded guard would open
    // the gate at once. Where the worker is a local, the guard is declared after it: locals go in
    // reverse order, so the gate opens before the worker's destructor starts to wait.
    return qScopeGuard([gate] { test::write_text(gate, QStringLiteral("open")); });
}

// A failed QCOMPARE returns from this helper only. The test is marked as failed, but its caller
// goes on to the next line.
void compare_box(const dialogs::ShownBox &box, dialogs::BoxIcon icon, const QString &title,
                 const QString &text)
{
    QCOMPARE(box.icon, icon);
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
}

// Back where it started: enabled, under its own title.
bool is_idle(const DeveloperDialog &dialog)
{
    // Both are checked because a run changes both: it disables the dialog and replaces the title.
    return dialog.isEnabled() && dialog.windowTitle() == QLatin1String("Developer - Corvane");
}

// Sends the press without a release. The tests look at the effect as soon as this returns, so the
// buttons have to act on the press itself.
void press(QPushButton *button)
{
    QTest::mousePress(button, Qt::LeftButton);
}

} // namespace

// Qt Test runs the private slots in the order declared here. Tests with ClientFixture(false) use
// the real engine, those with ClientFixture(true) the scripted one, whose runs can be held at a
// gate file.
class TestDeveloperTools : public QObject
{
    Q_OBJECT
private slots:
    void form();
    void keeps_the_platform_look_inside_a_styled_window();
    void opener_gone_during_exec_leaves_one_owner();

    void unlock_removes_a_stale_lock();
    void prune_removes_unreferenced_data_and_the_cache();
    // Qt Test finds this by its name: it fills the table, and failures() then runs once for each
    // row.
    void failures_data();
    void failures();

    void guard_lets_a_waiting_maintenance_go_first();
    void backup_due_during_a_prune_waits_for_it();
    void prune_waits_for_a_stopped_backups_housekeeping();
    void waiting_backup_pass_ends_when_its_worker_is_ended();
    void closed_dialog_lets_its_worker_finish_unheard();
    void deleting_a_running_worker_stops_it_and_waits();
    void program_end_stops_a_running_worker_and_waits();
};

void TestDeveloperTools::form()
{
    test::TempHome home(true);
    // Set before the dialog is built, so a text that went through translation would show up in the
    // comparisons below.
    test::use_language(QStringLiteral("de"));
    DeveloperDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("DeveloperDialog"));
    QCOMPARE(dialog.size(), QSize(400, 400));
    QCOMPARE(dialog.minimumSize(), QSize(400, 400));
    QVERIFY(dialog.styleSheet().isEmpty());
    QVERIFY(!dialog.windowIcon().isNull());
    // English whatever the configured language: nothing is translated here.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Developer - Corvane"));
    QCOMPARE(dialog.label_2->text(),
             QStringLiteral("The \"unlock\" command removes stale locks that have been created by "
                            "other Corvane processes."));
    QCOMPARE(dialog.label_3->text(),
             QStringLiteral("The \"prune\" command checks the repository and removes data that is "
                            "not referenced and therefore not needed any more."));
    QCOMPARE(dialog.label->text(),
             QStringLiteral("Note: These are very advanced operations. You will only need to use "
                            "them in special circumstances."));
    QCOMPARE(dialog.unlock_button->text(), QStringLiteral("&Unlock"));
    QCOMPARE(dialog.prune_button->text(), QStringLiteral("&Prune"));
    for (QLabel *label : {dialog.label_2, dialog.label_3, dialog.label}) {
        QVERIFY(label->wordWrap());
        QCOMPARE(label->accessibleDescription(), label->objectName());
    }
    // Top to bottom: explanation, button, explanation, button, spacer, note.
    dialog.show();
    // The positions are read only after the window is up, when the layout has placed its widgets.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.label_2->y() < dialog.unlock_button->y());
    QVERIFY(dialog.unlock_button->y() < dialog.label_3->y());
    QVERIFY(dialog.label_3->y() < dialog.prune_button->y());
    // Measured from the top of the button to the top of the note. More than 40 pixels means that
    // the spacer really pushes the note away from the button.
    QVERIFY(dialog.prune_button->y() + 40 < dialog.label->y());
    // Each button sits at the left of its row.
    QVERIFY(dialog.unlock_button->x() < 20);
    QVERIFY(dialog.prune_button->x() < 20);
    // A button stretched across its row would also start at the left, so its width is checked as
    // well.
    QVERIFY(dialog.unlock_button->width() < dialog.width() / 2);
}

void TestDeveloperTools::keeps_the_platform_look_inside_a_styled_window()
{
    test::TempHome home(true);
    auto *window = new QWidget;
    window->setProperty("look", QStringLiteral("window"));
    look::prepare_window(window);
    window->resize(800, 600);
    window->move(100, 50);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The reference for the comparisons: the same dialog without an opener.
    DeveloperDialog plain;
    // The QPointer turns null if the dialog is destroyed, which lets the test see below whether it
    // outlives its window.
    const QPointer<DeveloperDialog> dialog = new DeveloperDialog(window);
    dialog->show();
    plain.show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(QTest::qWaitForWindowExposed(&plain));
    // Opened over a window that wears the program's look, it still looks like
    // one opened on its own.
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Button}) {
        QCOMPARE(dialog->palette().color(role), plain.palette().color(role));
        // Child widgets take over their parent's palette, so a look handed down from the window
        // would reach the labels too.
        QCOMPARE(dialog->label_2->palette().color(role), plain.label_2->palette().color(role));
    }
    // A style can paint a background without changing the palette, so one painted pixel near the
    // corner is compared as well.
    QCOMPARE(dialog->grab().toImage().pixelColor(2, 2), plain.grab().toImage().pixelColor(2, 2));
    // It still goes with the window it was opened from: above it, centred
    // over it, and closed with it; deleting it stays its maker's business.
    QCOMPARE(dialog->opener(), window);
    QCOMPARE(dialog->windowHandle()->transientParent(), window->windowHandle());
    // Centres are whole pixels, so halving odd sizes can shift them slightly; 2 pixels either way
    // are allowed.
    QVERIFY(qAbs(dialog->frameGeometry().center().x() - window->frameGeometry().center().x()) <= 2);
    QVERIFY(qAbs(dialog->frameGeometry().center().y() - window->frameGeometry().center().y()) <= 2);
    delete window;
    // Deleting a widget deletes its children. That the dialog is still there shows that the window
    // is its opener but not its parent.
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    delete dialog;
}

void TestDeveloperTools::opener_gone_during_exec_leaves_one_owner()
{
    // How the main window opens it: on the stack, modal. Its opener going
    // meanwhile closes it, and only the stack deletes it (once).
    test::TempHome home(true);
    auto *window = new QWidget;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Neither Rejected (0) nor Accepted (1), so the check at the end cannot pass on the initial
    // value.
    int result = -1;
    {
        // The inner block makes the dialog's destructor run before the test ends. If the opener
        // had deleted the dialog as well, it would be destroyed twice here.
        DeveloperDialog dialog(window);
        // A zero timer fires only when an event loop runs, and the next one is started by exec().
        // So the window goes while the dialog is open.
        QTimer::singleShot(0, qApp, [window] { delete window; });
        result = dialog.exec();
        QCOMPARE(dialog.opener(), nullptr);
    }
    QCOMPARE(result, int(QDialog::Rejected));
}

void TestDeveloperTools::unlock_removes_a_stale_lock()
{
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), true), qPrintable(fx.error()));
    const QJsonObject computer = fx.fetch_computer();
    // The starting point: with no lock here, the one counted later must be the holder's.
    QCOMPARE(lock_count(computer), 0);

    // An engine that holds its lock while it waits for input, killed outright:
    // its lock stays behind in the repository.
    QProcess holder;
    // Starts out empty, so the engine gets the variables of restic_env and none from the test's
    // own process.
    QProcessEnvironment env;
    const apirestic::Environment restic_env = apirestic::_get_restic_env(computer, QString());
    for (auto it = restic_env.begin(); it != restic_env.end(); ++it)
        env.insert(it.key(), it.value());
    holder.setProcessEnvironment(env);
    // Nothing is written to the process and its input is not closed, so the backup stays open and
    // keeps its lock.
    holder.start(apirestic::RESTIC_PATH(),
                 {QStringLiteral("backup"), QStringLiteral("--stdin"),
                  QStringLiteral("--stdin-filename"), QStringLiteral("held.txt")});
    QVERIFY(holder.waitForStarted());
    // The lock appears some time after the process has started, so the count is polled.
    QTRY_COMPARE_WITH_TIMEOUT(lock_count(computer), 1, WAIT_MS);
    holder.kill();
    // The engine takes a lock made on this machine as stale once the process that made it is gone.
    // The process must therefore have ended before the unlock is tried.
    QVERIFY(holder.waitForFinished());
    QCOMPARE(lock_count(computer), 1);

    // Collects the message boxes in the order they are shown. It exists before the button is
    // pressed, so none is missed.
    dialogs::Script script;
    DeveloperDialog dialog;
    dialog.show();
    press(dialog.unlock_button);
    // Checked straight after the press, with no wait between, so no second press can start another
    // worker.
    QVERIFY(!dialog.isEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Unlocking. Please Wait..."));
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 1, WAIT_MS);
    compare_box(script.boxes.at(0), dialogs::BoxIcon::Information,
                QStringLiteral("Repository Unlocked"), QStringLiteral("Repository unlocked."));
    QVERIFY(is_idle(dialog));
    QCOMPARE(lock_count(computer), 0);
}

void TestDeveloperTools::prune_removes_unreferenced_data_and_the_cache()
{
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), true), qPrintable(fx.error()));
    const QJsonObject computer = fx.fetch_computer();

    // Two snapshots of different data; forgetting the first leaves its packs
    // unreferenced until a prune.
    QTemporaryDir data;
    const QString file = data.filePath(QStringLiteral("blob.bin"));
    QStringList snapshot_ids;
    // The fixed seeds give the same bytes on each test run but different bytes in the two passes.
    // Random data has nothing in common to share, so the second snapshot does not keep the first
    // one's data in use.
    for (quint32 seed : {1u, 2u}) {
        QRandomGenerator generator(seed);
        QByteArray bytes(400000, Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(generator.bounded(256));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        const apirestic::FinishedRun backup
            = engine(computer, {QStringLiteral("backup"), QStringLiteral("--json"), data.path()});
        QCOMPARE(backup.exit_code, 0);
    }
    const QJsonArray snapshots
        = QJsonDocument::fromJson(apirestic::list_snapshots(computer, QString()).stdout_data)
              .array();
    QCOMPARE(snapshots.size(), 2);
    // Without --prune this drops the snapshot alone. Its data is still in the packs counted next,
    // which gives the prune something to remove.
    QCOMPARE(engine(computer,
                    {QStringLiteral("forget"),
                     snapshots.at(0).toObject().value(QStringLiteral("id")).toString()})
                 .exit_code,
             0);
    const int packs_before
        = count_lines(engine(computer, {QStringLiteral("list"), QStringLiteral("packs")}));
    // Both hold before the prune, so the opposite checks afterwards show a real change.
    QVERIFY(QDir(CACHE_PATH()).exists());
    QVERIFY(restic_cache_ready());

    dialogs::Script script;
    // Stays -1 if the notice never appears; otherwise 1 if a prune worker already existed while it
    // was open and 0 if not.
    int shown_while_notice_open = -1;
    DeveloperDialog dialog;
    script.on_box = [&](const dialogs::ShownBox &box) {
        if (box.title == QLatin1String("Pruning Repository"))
            shown_while_notice_open = dialog.prune_thread ? 1 : 0;
    };
    dialog.show();
    // Returns only after the notice has been handled, which is why the checks below need no wait
    // for the first box.
    press(dialog.prune_button);
    // The prune starts only once the notice has been closed.
    QCOMPARE(shown_while_notice_open, 0);
    QCOMPARE(script.boxes.size(), 1);
    compare_box(script.boxes.at(0), dialogs::BoxIcon::Information,
                QStringLiteral("Pruning Repository"),
                QStringLiteral("Pruning repository. This is likely going to take a while."));
    QVERIFY(!dialog.isEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pruning. Please Wait..."));
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 2, WAIT_MS);
    compare_box(script.boxes.at(1), dialogs::BoxIcon::Information,
                QStringLiteral("Repository Pruned"), QStringLiteral("Repository pruned."));
    QVERIFY(is_idle(dialog));

    // Looked at before the next engine run, since that run may fill the cache folder again.
    QVERIFY(!QDir(CACHE_PATH()).exists());
    QVERIFY(!restic_cache_ready());
    const int packs_after
        = count_lines(engine(computer, {QStringLiteral("list"), QStringLiteral("packs")}));
    QVERIFY2(
        packs_after < packs_before,
        qPrintable(QStringLiteral("%1 packs before, %2 after").arg(packs_before).arg(packs_after)));
    // The prune must have removed only what was not needed: the repository with the remaining
    // snapshot still passes the engine's own check.
    QCOMPARE(engine(computer, {QStringLiteral("check")}).exit_code, 0);
}

// Two operations with four faults each make eight rows. The cache goes only with a prune that got
// as far as its engine, even if the engine is absent or fails. If the computer's record cannot be
// fetched the prune stops before that, and an unlock leaves the cache alone in all four cases.
void TestDeveloperTools::failures_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("cache_removed");
    for (const char *operation : {"unlock", "prune"}) {
        const bool prune = QLatin1String(operation) == QLatin1String("prune");
        QTest::newRow(qPrintable(QStringLiteral("%1: record refused").arg(operation)))
            << operation << "record refused" << false;
        QTest::newRow(qPrintable(QStringLiteral("%1: service down").arg(operation)))
            << operation << "service down" << false;
        QTest::newRow(qPrintable(QStringLiteral("%1: engine missing").arg(operation)))
            << operation << "engine missing" << prune;
        QTest::newRow(qPrintable(QStringLiteral("%1: engine fails").arg(operation)))
            << operation << "engine fails" << prune;
    }
}

void TestDeveloperTools::failures()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);
    QFETCH(bool, cache_removed);
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    // Without a repository on the storage the engine fails.
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), fault != QLatin1String("engine fails")),
             qPrintable(fx.error()));
    // An existing but empty folder: as the asset root it has no engine in it.
    QTemporaryDir empty_assets;
    // These three faults are set after the computer has been added, so they hit the worker and not
    // the setup.
    if (fault == QLatin1String("record refused"))
        QVERIFY(fx.service().fail_next(QStringLiteral("/api/v1/backups/%1").arg(fx.computer_id()),
                                       500, 1, "oops", true, QStringLiteral("GET")));
    else if (fault == QLatin1String("service down"))
        fx.service().stop();
    else if (fault == QLatin1String("engine missing"))
        set_asset_root(empty_assets.path());
    // The folder has to exist beforehand, or a row that expects its removal would pass without
    // anything being removed.
    fill_cache_folder();

    dialogs::Script script;
    DeveloperDialog dialog;
    dialog.show();
    const bool prune = operation == QLatin1String("prune");
    press(prune ? dialog.prune_button : dialog.unlock_button);
    QVERIFY(!dialog.isEnabled());
    // Waits for the dialog and not for a box, because a failed unlock shows none.
    QTRY_VERIFY_WITH_TIMEOUT(is_idle(dialog), WAIT_MS);
    if (prune) {
        // The notice comes first and the warning second.
        QCOMPARE(script.boxes.size(), 2);
        compare_box(script.boxes.at(1), dialogs::BoxIcon::Warning, QStringLiteral("Prune Failed"),
                    QStringLiteral("Prune failed."));
        QVERIFY(log_text().contains(QStringLiteral("ERROR Prune failed.")));
    } else {
        // Unlock reports its failure to the log only.
        QCOMPARE(script.boxes.size(), 0);
        QVERIFY(log_text().contains(QStringLiteral("ERROR Unlock failed.")));
    }
    QCOMPARE(!QDir(CACHE_PATH()).exists(), cache_removed);
    // Failure messages are where request or engine details could slip into the log, so neither the
    // account's password nor the repository's may appear in it.
    QVERIFY(!log_text().contains(ClientFixture::PASSWORD));
    QVERIFY(
        !log_text().contains(fx.computer().value(QStringLiteral("restic_password")).toString()));
}

void TestDeveloperTools::guard_lets_a_waiting_maintenance_go_first()
{
    // A pass holds the repository; a prune waits; a pass that comes due then
    // waits behind the prune instead of keeping it waiting.
    QSemaphore prune_may_end;
    QStringList order;
    QMutex order_mutex;
    auto note = [&](const QString &what) {
        QMutexLocker lock(&order_mutex);
        order << what;
    };
    // On the heap so that reset() can give up the hold in the middle of the test.
    auto first_pass = std::make_unique<SharedRepositoryUse>();
    QThread *prune = QThread::create([&] {
        const ExclusiveRepositoryUse alone;
        note(QStringLiteral("prune"));
        prune_may_end.acquire();
    });
    prune->start();
    // The prune must be waiting before the second pass starts, since the test is about the order
    // of arrival.
    QTRY_COMPARE_WITH_TIMEOUT(repository_waiters(), 1, WAIT_MS);
    QThread *second_pass = QThread::create([&] {
        const SharedRepositoryUse repository;
        note(QStringLiteral("second pass"));
    });
    second_pass->start();
    // At this point only a shared hold is out, which the second pass could join. That it counts as
    // a waiter shows that a waiting prune keeps new passes back.
    QTRY_COMPARE_WITH_TIMEOUT(repository_waiters(), 2, WAIT_MS);
    first_pass.reset();
    QTRY_COMPARE_WITH_TIMEOUT(order, QStringList {QStringLiteral("prune")}, WAIT_MS);
    // Of the two waiters the prune now has its hold, which leaves the second pass.
    QCOMPARE(repository_waiters(), 1);
    prune_may_end.release();
    QVERIFY(prune->wait(WAIT_MS));
    QVERIFY(second_pass->wait(WAIT_MS));
    QCOMPARE(order, (QStringList {QStringLiteral("prune"), QStringLiteral("second pass")}));
    QCOMPARE(repository_waiters(), 0);
    delete prune;
    delete second_pass;

    // A pass that is told to give up while it waits holds nothing.
    {
        const ExclusiveRepositoryUse alone;
        // The exclusive hold belongs to this same thread, so waiting for it would never end. The
        // callback says to give up, and the constructor returns without a hold.
        const SharedRepositoryUse cancelled([] { return true; });
        QVERIFY(!cancelled.held());
    }
    // Takes no callback, so it would block here if either object above had left something held.
    const SharedRepositoryUse free_again;
    QVERIFY(free_again.held());
}

void TestDeveloperTools::backup_due_during_a_prune_waits_for_it()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/prune-gate");
    // Each "on" line begins the steps for one subcommand. The prune stays at "await" until the
    // gate file is written, while the other three answer at once. Passing both values in a single
    // arg() call keeps a percent sign in one from being taken as a placeholder.
    fx.engine()->set_script(QStringLiteral("on prune\nawait %1\non backup\nout %2\n"
                                           "on snapshots\nout []\non cache\nout x 1 B\n")
                                .arg(gate, summary_line()));
    fill_cache_folder();

    PruneThread prune;
    const auto release = open_on_exit(gate);
    QSignalSpy pruned(&prune, &PruneThread::pruned);
    prune.start();
    // Once its engine run has begun, the prune holds the repository. Only then may the backup
    // worker start, or it could get there first.
    QTRY_VERIFY_WITH_TIMEOUT(has_invocation(fx.engine(), QStringLiteral("prune")), WAIT_MS);

    BackupThread worker(true);
    // An hour between passes is far longer than the test, so a single pass takes place.
    worker.set_sleep_seconds(3600);
    QSignalSpy completed(&worker, &BackupThread::backup_complete);
    worker.start();
    // The pass has come due and is queued behind the prune, and no backup run may have started.
    QTRY_COMPARE_WITH_TIMEOUT(repository_waiters(), 1, WAIT_MS);
    QVERIFY(!has_invocation(fx.engine(), QStringLiteral("backup")));

    test::write_text(gate, QStringLiteral("open"));
    QTRY_COMPARE_WITH_TIMEOUT(pruned.size(), 1, WAIT_MS);
    QCOMPARE(pruned.at(0).at(0).toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, WAIT_MS);
    // Ends the worker during its pause; the wait below allows one minute, not the hour it would
    // otherwise sleep.
    worker.request_end();
    QVERIFY(worker.wait(WAIT_MS));

    QCOMPARE(fx.engine()->overlaps(), QStringList());
    const QStringList order = subcommands(fx.engine());
    QCOMPARE(order.first(), QStringLiteral("prune"));
    QVERIFY(order.contains(QStringLiteral("backup")));
    QVERIFY(
        log_text().contains(QStringLiteral("Backup waits for the repository maintenance to end.")));
    QVERIFY(prune.wait(WAIT_MS));
}

void TestDeveloperTools::prune_waits_for_a_stopped_backups_housekeeping()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/snapshots-gate");
    // The backup run ends only by the interrupt, with exit code 130, as the file it awaits never
    // appears. The snapshot listing then stops at the gate, which holds the worker in the middle
    // of its housekeeping.
    fx.engine()->set_script(QStringLiteral("on backup\nsigint exit 130\nawait /nonexistent/never\n"
                                           "on snapshots\nawait %1\nout []\non cache\nout x 1 B\n")
                                .arg(gate));

    // What the main window does before it opens the developer tools: the
    // running backup is stopped, and its housekeeping goes on afterwards.
    BackupThread worker(true);
    worker.set_sleep_seconds(3600);
    QSignalSpy completed(&worker, &BackupThread::backup_complete);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(worker.backup_running(), WAIT_MS);
    // The worker's own flag does not show that its engine has started. The stop has to meet a
    // running engine, so that is awaited too.
    QTRY_VERIFY_WITH_TIMEOUT(has_invocation(fx.engine(), QStringLiteral("backup")), WAIT_MS);
    worker.stop_backup();
    // The listing follows the interrupted backup run, so the worker is now in its housekeeping and
    // still holds the repository.
    QTRY_VERIFY_WITH_TIMEOUT(has_invocation(fx.engine(), QStringLiteral("snapshots")), WAIT_MS);

    PruneThread prune;
    const auto release = open_on_exit(gate);
    QSignalSpy pruned(&prune, &PruneThread::pruned);
    prune.start();
    QTRY_COMPARE_WITH_TIMEOUT(repository_waiters(), 1, WAIT_MS);
    QVERIFY(!has_invocation(fx.engine(), QStringLiteral("prune")));

    test::write_text(gate, QStringLiteral("open"));
    QTRY_COMPARE_WITH_TIMEOUT(pruned.size(), 1, WAIT_MS);
    // The backup had already reported its end by the time the prune did.
    QCOMPARE(completed.size(), 1);
    QCOMPARE(fx.engine()->overlaps(), QStringList());
    const QStringList order = subcommands(fx.engine());
    QCOMPARE(order.last(), QStringLiteral("prune"));
    // The cache run belongs to the housekeeping, so the prune may start only after it.
    QVERIFY(order.indexOf(QStringLiteral("cache")) < order.indexOf(QStringLiteral("prune")));
    worker.request_end();
    QVERIFY(worker.wait(WAIT_MS));
}

void TestDeveloperTools::waiting_backup_pass_ends_when_its_worker_is_ended()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/prune-gate");
    fx.engine()->set_script(QStringLiteral("on prune\nawait %1\n").arg(gate));
    PruneThread prune;
    const auto release = open_on_exit(gate);
    prune.start();
    QTRY_VERIFY_WITH_TIMEOUT(has_invocation(fx.engine(), QStringLiteral("prune")), WAIT_MS);

    // "Backup Now" or the program's end replaces a worker that waits for the
    // prune: it ends without running the engine.
    BackupThread worker(true);
    worker.set_sleep_seconds(3600);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(repository_waiters(), 1, WAIT_MS);
    // The gate is still closed here, so the worker can only end by giving up its wait, not because
    // the prune has finished.
    worker.request_end();
    QVERIFY(worker.wait(WAIT_MS));
    QCOMPARE(repository_waiters(), 0);
    test::write_text(gate, QStringLiteral("open"));
    QVERIFY(prune.wait(WAIT_MS));
    // One start in all: neither a backup nor any housekeeping reached the engine.
    QCOMPARE(subcommands(fx.engine()), QStringList {QStringLiteral("prune")});
}

void TestDeveloperTools::closed_dialog_lets_its_worker_finish_unheard()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/prune-gate");
    fx.engine()->set_script(QStringLiteral("on prune\nawait %1\n").arg(gate));
    fill_cache_folder();

    const auto release = open_on_exit(gate);
    dialogs::Script script;
    auto *dialog = new DeveloperDialog;
    dialog->show();
    press(dialog->prune_button);
    QTRY_VERIFY_WITH_TIMEOUT(has_invocation(fx.engine(), QStringLiteral("prune")), WAIT_MS);
    // Taken before the dialog is deleted, because its member cannot be read afterwards.
    const QPointer<PruneThread> worker = dialog->prune_thread;
    QVERIFY(worker);
    delete dialog;
    // The owner of engine runs knows it: the program's end would wait for it.
    QVERIFY(!engine_work_finished());

    // The worker outlives the dialog that started it and is still in its run.
    QVERIFY(worker);
    QVERIFY(worker->isRunning());
    test::write_text(gate, QStringLiteral("open"));
    // It finishes its run, removes the cache, and is deleted once it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), WAIT_MS);
    QVERIFY(!QDir(CACHE_PATH()).exists());
    QCOMPARE(script.boxes.size(), 1); // the notice only
}

void TestDeveloperTools::deleting_a_running_worker_stops_it_and_waits()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/prune-gate");
    const QString ready = fx.home().user_home() + QStringLiteral("/prune-ready");
    // The ready file is touched after the reaction to the interrupt has been set up. Waiting for
    // that file, and not just for the start of the run, makes sure the interrupt gets the scripted
    // exit code 130.
    fx.engine()->set_script(
        QStringLiteral("on prune\nsigint exit 130\ntouch %1\nawait %2\n").arg(ready, gate));
    const auto release = open_on_exit(gate);
    fill_cache_folder();

    // A worker deleted while it runs does not tear its thread down: its
    // engine is interrupted (so it releases its lock) and the deletion waits
    // for the end, which still throws the cache away and reports nothing.
    auto *worker = new PruneThread;
    // Atomic because the direct connection below sets it from the worker's thread while the test
    // reads it from its own.
    std::atomic<bool> reported {false};
    // A queued call would be dropped together with the deleted worker, and the test would pass
    // even if the signal had been sent. The direct connection notices it at once.
    connect(
        worker, &PruneThread::pruned, worker, [&reported] { reported = true; },
        Qt::DirectConnection);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready), WAIT_MS);
    // Blocks until the thread has ended. The gate is still closed, so only the interrupt can end
    // the engine.
    delete worker;
    QCOMPARE(fx.engine()->interrupts_received(), 1);
    QCOMPARE(apirestic::running_engines(), 0);
    QVERIFY(!reported);
    QVERIFY(!QDir(CACHE_PATH()).exists());
}

void TestDeveloperTools::program_end_stops_a_running_worker_and_waits()
{
    ClientFixture fx(true);
    QVERIFY2(fx.start_with_computer(), qPrintable(fx.error()));
    const QString gate = fx.home().user_home() + QStringLiteral("/prune-gate");
    // A prune that takes a moment to stop once interrupted.
    const QString ready = fx.home().user_home() + QStringLiteral("/prune-ready");
    // Here the run goes on after the interrupt and ends only when the gate opens and the sleep is
    // over. A loop that came back without waiting would find the engine still running.
    fx.engine()->set_script(
        QStringLiteral("on prune\nsigint ignore\ntouch %1\nawait %2\nsleep 1500\n")
            .arg(ready, gate));
    const auto release = open_on_exit(gate);
    fill_cache_folder();

    dialogs::Script script;
    QPointer<PruneThread> worker;
    {
        // The dialog is gone at the end of this block, before the main loop runs, so the worker
        // has no dialog left when the program ends.
        DeveloperDialog dialog;
        press(dialog.prune_button);
        worker = dialog.prune_thread;
    }
    QVERIFY(worker);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready), WAIT_MS);
    // The main loop ends, as at quit or at the restart after a logout (a
    // session's end ends it too): the prune is interrupted, and the loop comes
    // back only once it has ended and thrown the cache away.
    bool interrupted_while_waiting = false;
    // Asking to exit before exec() would have no effect, so the request is made from inside the
    // loop.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QTimer watch;
    // Opens the gate only after the interrupt has arrived; without an interrupt the prune would
    // never end. The timer has to fire while the program waits for the engine, so that wait must
    // go on handling events.
    connect(&watch, &QTimer::timeout, qApp, [&] {
        if (fx.engine()->interrupts_received() > 0 && !interrupted_while_waiting) {
            interrupted_while_waiting = true;
            test::write_text(gate, QStringLiteral("open"));
        }
    });
    watch.start(20);
    QCoreApplication::exec();
    watch.stop();
    QVERIFY(interrupted_while_waiting);
    // Whether the finished worker has already been deleted depends on timing, so both outcomes are
    // accepted.
    QVERIFY(worker.isNull() || worker->isFinished());
    QCOMPARE(apirestic::running_engines(), 0);
    QVERIFY(!QDir(CACHE_PATH()).exists());
    QVERIFY(log_text().contains(QStringLiteral("Waiting for the engine work to end.")));
    QCOMPARE(script.boxes.size(), 1); // the notice only: a stopped prune reports nothing
}

int main(int argc, char **argv)
{
    // The program's own application object takes the place of the one QTEST_MAIN would make. It
    // has to exist before the tests, which create widgets and run event loops.
    Application app;
    TestDeveloperTools test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_developer_tools.moc"
