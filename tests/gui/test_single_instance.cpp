// The real program, started again and again against one home folder with a
// set-up computer: however the starts come (two at the same moment, one
// after an instance was killed, one beside a heartbeat from the future),
// exactly one instance runs, and a start by hand brings its control panel
// forward while a start as the agents make it ends quietly.

#include "core/config.h"
#include "core/instance.h"
#include "core/startup.h"
#include "core/util.h"
#include "tests/gui/window_fixture.h"

#include <QDateTime>
#include <QProcess>

#include <csignal>
#include <memory>

using namespace corvane;
using test::ClientFixture;

namespace {

constexpr int START_MS = 60000;

const QString STARTED = QStringLiteral("Application started.");
const QString REFUSED = QStringLiteral("Application not started (already running).");
const QString RUNNING = QStringLiteral("Before application.exec");
const QString FORWARD = QStringLiteral("A second start asked for the control panel; it is shown.");
const QString KNOCKED = QStringLiteral("Asked the running instance to show its control panel.");

std::unique_ptr<QProcess> start_program(const QStringList &arguments = {})
{
    auto program = std::make_unique<QProcess>();
    program->setProcessChannelMode(QProcess::ForwardedChannels);
    program->start(QStringLiteral(CORVANE_PROGRAM_PATH), arguments);
    return program;
}

bool ended_with_0(QProcess &program)
{
    return program.state() == QProcess::NotRunning && program.exitStatus() == QProcess::NormalExit
        && program.exitCode() == 0;
}

void end(QProcess &program, int signal_number)
{
    ::kill(pid_t(program.processId()), signal_number);
    QVERIFY(program.waitForFinished(START_MS));
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void two_starts_at_once_leave_one_instance();
    void heartbeat_from_the_future_does_not_stop_the_start();

private:
    std::unique_ptr<ClientFixture> m_fx;
};

void TestSingleInstance::init()
{
    m_fx = std::make_unique<ClientFixture>(false);
    QVERIFY2(m_fx->start_with_computer(), qPrintable(m_fx->error()));
    // Set up, and no backup pass to wait for: the test is about the starts.
    test::set_setting("meta", "initialized", QStringLiteral("yes"));
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    test::log_everything();
}

void TestSingleInstance::cleanup()
{
    m_fx.reset();
}

void TestSingleInstance::two_starts_at_once_leave_one_instance()
{
    for (int round = 0; round < 20; ++round) {
        const int started = test::log_count(STARTED);
        const int refused = test::log_count(REFUSED);
        const int running = test::log_count(RUNNING);
        const int forward = test::log_count(FORWARD);

        std::unique_ptr<QProcess> first = start_program();
        std::unique_ptr<QProcess> second = start_program();
        QTRY_VERIFY_WITH_TIMEOUT(first->state() == QProcess::NotRunning
                                     || second->state() == QProcess::NotRunning,
                                 START_MS);
        QProcess &refused_one = first->state() == QProcess::NotRunning ? *first : *second;
        QProcess &instance = &refused_one == first.get() ? *second : *first;
        QVERIFY2(ended_with_0(refused_one), qPrintable(QString::number(round)));
        QTRY_COMPARE_WITH_TIMEOUT(test::log_count(RUNNING), running + 1, START_MS);
        QCOMPARE(instance.state(), QProcess::Running);
        QCOMPARE(test::log_count(STARTED), started + 1);
        QCOMPARE(test::log_count(REFUSED), refused + 1);
        // The refused start by hand brought the running one's panel forward.
        QTRY_COMPARE_WITH_TIMEOUT(test::log_count(FORWARD), forward + 1, START_MS);

        // A start as the autostart entry and the agents make it ends quietly:
        // it does not knock.
        const int knocked = test::log_count(KNOCKED);
        std::unique_ptr<QProcess> agent = start_program(
            {QStringLiteral("--open-minimized"), QStringLiteral("--no-reload-scripts")});
        QVERIFY(agent->waitForFinished(START_MS));
        QVERIFY(ended_with_0(*agent));
        QCOMPARE(test::log_count(REFUSED), refused + 2);
        QCOMPARE(test::log_count(KNOCKED), knocked);
        QCOMPARE(test::log_count(FORWARD), forward + 1);
        QCOMPARE(instance.state(), QProcess::Running);

        // Killed outright, its lock stays behind as a file: the next round's
        // first start must not be kept away by it.
        end(instance, round % 2 == 0 ? SIGKILL : SIGTERM);
        if (round % 2 == 0)
            QVERIFY(QFileInfo::exists(INSTANCE_LOCK_PATH()));
        else
            QVERIFY(!QFileInfo::exists(INSTANCE_LOCK_PATH()));
    }
}

void TestSingleInstance::heartbeat_from_the_future_does_not_stop_the_start()
{
    // The clock was set back by an hour, or an instance was killed while it
    // ran an hour ahead.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    test::write_text(HEARTBEAT_PATH(),
                     QString::number(ms / 1000) + QLatin1Char('.')
                         + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0')));
    std::unique_ptr<QProcess> program = start_program();
    QTRY_COMPARE_WITH_TIMEOUT(test::log_count(RUNNING), 1, START_MS);
    QCOMPARE(program->state(), QProcess::Running);
    QCOMPARE(test::log_count(REFUSED), 0);
    // It writes its own heartbeat from then on.
    QTRY_VERIFY_WITH_TIMEOUT(test::read_text(HEARTBEAT_PATH()).toDouble() * 1000 < double(ms),
                             START_MS);
    end(*program, SIGTERM);
    QVERIFY(ended_with_0(*program));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_single_instance.moc"
