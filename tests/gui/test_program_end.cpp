// The real program ended while engines run. The built program, ended the way
// a desktop session ends it (SIGTERM) while the real engine backs up into a
// real repository: it ends with status 0 and leaves no lock behind. And the
// program's start-up run in this process, quit while the developer tools
// prune or the restore dialog restores with the real engine: the process
// stays alive, with its heartbeat and its instance lock, until the engine has
// ended; a start meanwhile is refused; afterwards the repository holds no lock
// and the next instance starts with its cache folder.

#include "core/apirestic.h"
#include "core/engineowner.h"
#include "core/keyring.h"
#include "core/startup.h"
#include "gui/application.h"
#include "gui/developerdialog.h"
#include "gui/dialogs.h"
#include "gui/program.h"
#include "gui/restoredialog.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/modal_driver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

using namespace corvane;
using test::ClientFixture;

namespace {

constexpr int WAIT_MS = 120000;

const QString REFUSED = QStringLiteral("Application not started (already running).");
const QString RUNNING = QStringLiteral("Before application.exec");

// The real engine, slowed so that a quit finds it at work: its downloads go
// at 64 KiB/s, and an interrupt reaches it four seconds late, as from an
// engine still busy with a request. It then stops as it always does, removing
// its lock.
bool write_slow_engine(const QString &asset_root)
{
    const QString bin = asset_root + QStringLiteral("/bin");
    if (!QDir().mkpath(bin))
        return false;
    const QString path = bin + QStringLiteral("/corvane.exe");
    test::write_text(path, QStringLiteral("#!/bin/sh\n"
                                          "trap '/bin/sleep 4; kill -INT $child' INT\n"
                                          "'%1' --limit-download 64 \"$@\" &\n"
                                          "child=$!\n"
                                          "while kill -0 $child 2>/dev/null; do\n"
                                          "    wait $child\n"
                                          "    status=$?\n"
                                          "done\n"
                                          "exit $status\n")
                               .arg(QStringLiteral(CORVANE_ENGINE_PATH)));
    QFile::link(QStringLiteral(CORVANE_ASSET_DIR "/img"), asset_root + QStringLiteral("/img"));
    test::link_translations(asset_root);
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void write_random(const QString &path, int bytes, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &byte : data)
        byte = char(generator.bounded(256));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

apirestic::FinishedRun engine(const QJsonObject &computer, const QStringList &arguments)
{
    return apirestic::run_command(QStringList {QStringLiteral(CORVANE_ENGINE_PATH)} + arguments,
                                  apirestic::_get_restic_env(computer, QString()), {true});
}

QStringList locks(const QJsonObject &computer)
{
    const apirestic::FinishedRun run = engine(
        computer, {QStringLiteral("list"), QStringLiteral("locks"), QStringLiteral("--no-lock")});
    return run.stdout_text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

double heartbeat_age_ms()
{
    const double stored = test::read_text(HEARTBEAT_PATH()).toDouble() * 1000.0;
    return double(QDateTime::currentMSecsSinceEpoch()) - stored;
}

// What the end of the program looked like while it waited, seen from a
// thread of its own (the GUI thread may be the one that is stuck).
class EndWatch
{
public:
    ~EndWatch() { finish(); }

    void start()
    {
        m_since_quit.start();
        m_sampler = std::thread([this] { sample(); });
    }

    void finish()
    {
        m_done = true;
        if (m_sampler.joinable())
            m_sampler.join();
    }

    bool engine_seen = false;
    double worst_heartbeat_ms = 0;
    qint64 engine_ended_ms = -1;
    // Whether a start was tried while the end went on, and its exit code
    // (nothing when it did not end by itself: it was let in).
    bool second_tried = false;
    std::optional<int> second_exit;

private:
    void sample()
    {
        while (!m_done) {
            if (apirestic::running_engines() > 0) {
                engine_seen = true;
                worst_heartbeat_ms = std::max(worst_heartbeat_ms, heartbeat_age_ms());
                // Later than a heartbeat left alone would count: a start by
                // hand, or the autostart entry, while the engine still ends.
                if (!second_tried && m_since_quit.elapsed() > 2500)
                    try_second_start();
            } else if (engine_seen && engine_ended_ms < 0) {
                engine_ended_ms = m_since_quit.elapsed();
            }
            QThread::msleep(20);
        }
    }

    void try_second_start()
    {
        second_tried = true;
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(QStringLiteral(CORVANE_PROGRAM_PATH));
        if (second.waitForFinished(30000) && second.exitStatus() == QProcess::NormalExit) {
            second_exit = second.exitCode();
            return;
        }
        second.kill();
        second.waitForFinished();
    }

    QElapsedTimer m_since_quit;
    std::atomic<bool> m_done {false};
    std::thread m_sampler;
};

} // namespace

class TestProgramEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sigterm_during_a_backup_leaves_no_lock();
    void quit_during_work_waits_for_the_engine_data();
    void quit_during_work_waits_for_the_engine();
};

void TestProgramEnd::initTestCase()
{
    // The program reads the account password from the system's store.
    if (qgetenv("CORVANE_SECRET_SERVICE") != "1")
        QSKIP("Needs a Secret Service session: run it through scripts/with-session "
              "(which sets CORVANE_SECRET_SERVICE=1)");
}

void TestProgramEnd::sigterm_during_a_backup_leaves_no_lock()
{
    ClientFixture fx(false);
    QVERIFY2(test::prepare_slow_backup(fx), qPrintable(fx.error()));
    set_keyring_backend(KeyringBackend::System);
    QVERIFY(save_password_in_keyring(ClientFixture::PASSWORD));

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(CORVANE_PROGRAM_PATH), {QStringLiteral("--open-minimized")});
    QVERIFY(program.waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(!test::repository_locks(fx.computer()).isEmpty(), 90000);

    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Had the engine outlived the program, its lock would still be listed.
    QCOMPARE(test::repository_locks(fx.computer()), QStringList());
    QVERIFY(
        test::log_text().contains(QLatin1String("Termination requested; ending the application.")));
}

void TestProgramEnd::quit_during_work_waits_for_the_engine_data()
{
    QTest::addColumn<QString>("work");
    QTest::newRow("a prune of the developer tools") << "prune";
    QTest::newRow("a restore of the restore dialog") << "restore";
}

void TestProgramEnd::quit_during_work_waits_for_the_engine()
{
    QFETCH(QString, work);
    const bool prune = work == QLatin1String("prune");
    ClientFixture fx(false);
    QVERIFY2(fx.start(), qPrintable(fx.error()));
    QVERIFY2(fx.add_computer(QStringLiteral("desk"), true), qPrintable(fx.error()));
    const QJsonObject computer = fx.fetch_computer();
    test::set_setting("meta", "initialized", QStringLiteral("yes"));
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    test::log_everything();

    // Two files in one pack; with the first snapshot forgotten, half of it is
    // data no snapshot needs, which the prune downloads to repack.
    QTemporaryDir data;
    write_random(data.filePath(QStringLiteral("kept.bin")), 2 << 20, 1);
    write_random(data.filePath(QStringLiteral("dropped.bin")), 2 << 20, 2);
    QCOMPARE(engine(computer, {QStringLiteral("backup"), data.path()}).exit_code, 0);
    if (prune) {
        QFile::remove(data.filePath(QStringLiteral("dropped.bin")));
        QCOMPARE(engine(computer, {QStringLiteral("backup"), data.path()}).exit_code, 0);
        const QJsonArray snapshots
            = QJsonDocument::fromJson(
                  engine(computer, {QStringLiteral("snapshots"), QStringLiteral("--json")})
                      .stdout_data)
                  .array();
        QCOMPARE(snapshots.size(), 2);
        QCOMPARE(engine(computer,
                        {QStringLiteral("forget"),
                         snapshots.at(0).toObject().value(QStringLiteral("id")).toString()})
                     .exit_code,
                 0);
    }
    QTemporaryDir slow;
    QVERIFY(write_slow_engine(slow.path()));
    set_asset_root(slow.path());
    // Longer than the slow engine's late stop, so that nothing is killed.
    const auto grace = apirestic::stop_grace_period();
    apirestic::set_stop_grace_period(std::chrono::seconds(10));
    const auto restore_grace = qScopeGuard([grace] { apirestic::set_stop_grace_period(grace); });
    QTemporaryDir target;

    dialogs::Script script;
    QPointer<MainWindow> window;
    EndWatch watch;
    qint64 quit_ms = -1;
    test::ModalDriver driver(WAIT_MS);
    const auto quit = [&] {
        // From the tray's menu, outside the dialog's own controls.
        QTimer::singleShot(0, window, [&] {
            watch.start();
            QElapsedTimer clock;
            clock.start();
            window->quit_application();
            quit_ms = clock.elapsed();
        });
    };
    if (prune) {
        script.answer_box(QMessageBox::Ok); // the notice before the prune
        driver.then<DeveloperDialog>(
            [](DeveloperDialog *dialog) { QTest::mousePress(dialog->prune_button, Qt::LeftButton); });
    } else {
        script.answer_folder(target.path());
        script.answer_box(QMessageBox::Yes); // "Start Restore?"
        driver.then<RestoreDialog>([](RestoreDialog *) {});
        driver.then_when(
            [] {
                auto *dialog = qobject_cast<RestoreDialog *>(QApplication::activeModalWidget());
                return dialog && dialog->restore_button->isEnabled();
            },
            [] {
                auto *dialog = qobject_cast<RestoreDialog *>(QApplication::activeModalWidget());
                QTest::mousePress(dialog->restore_button, Qt::LeftButton);
            });
    }
    script.answer_box(QMessageBox::Yes); // "Quit Corvane?"
    // At work: its engine runs and holds its lock in the repository.
    driver.then_when([&] { return apirestic::running_engines() > 0 && !locks(computer).isEmpty(); },
                     quit);

    ProgramSeams seams;
    seams.platform = Platform::Other;
    seams.init_crash_reports = [] {};
    seams.make_main_window = [&](bool first_time) {
        window = new MainWindow(first_time, nullptr, Platform::Other);
        window->verify_prompt = [](const QString &, QWidget *) { return 1; };
        QTimer::singleShot(0, window, [&, prune] {
            if (prune)
                window->open_developer_dialog();
            else
                window->open_restore_files();
        });
        return window.data();
    };
    QCOMPARE(run_program({}, seams), 0);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    test::settle_application_exit();
    watch.finish();

    // The process stayed up, heartbeat fresh, until the engine had ended...
    QVERIFY(watch.engine_seen);
    QVERIFY2(watch.worst_heartbeat_ms < 2000.0, qPrintable(QString::number(watch.worst_heartbeat_ms)));
    QCOMPARE(apirestic::running_engines(), 0);
    QVERIFY(engine_work_finished());
    // ...and a start meanwhile was refused.
    QVERIFY(watch.second_tried);
    QCOMPARE(watch.second_exit, std::optional<int>(0));
    QCOMPARE(test::log_count(REFUSED), 1);
    qInfo("%s: the quit took %lld ms; the engine ended %lld ms after it began", qPrintable(work),
          quit_ms, watch.engine_ended_ms);

    set_asset_root(QString());
    // The engine removed its lock before it ended.
    QCOMPARE(locks(computer), QStringList());
    // The next instance starts, and nothing of the old one takes its cache
    // folder away any more.
    QProcess next;
    next.setProcessChannelMode(QProcess::ForwardedChannels);
    next.start(QStringLiteral(CORVANE_PROGRAM_PATH), {QStringLiteral("--open-minimized")});
    QTRY_COMPARE_WITH_TIMEOUT(test::log_count(RUNNING), 2, WAIT_MS);
    QVERIFY(QFileInfo(CACHE_PATH()).isDir());
    next.terminate();
    QVERIFY(next.waitForFinished(WAIT_MS));
    QCOMPARE(next.exitCode(), 0);
    QVERIFY(QFileInfo(CACHE_PATH()).isDir());
    if (!prune)
        QVERIFY(!QDir(CACHE_PATH()).isEmpty());
}

int main(int argc, char **argv)
{
    Application app;
    TestProgramEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program_end.moc"
