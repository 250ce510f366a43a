// scripts/run-dev as a person runs it: on a virtual display it brings up the
// development service and the program's sign-in window, and Ctrl+C ends both
// with nothing left running. Without a display it refuses in one line. After
// a logout the program starts itself anew, and run-dev keeps the service for
// it: the new instance signs in, and Ctrl+C ends it too.

#include "core/api.h"
#include "core/config.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace {

constexpr int START_MS = 240000;
constexpr int STOP_MS = 60000;

QString script_path()
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/scripts/run-dev");
}

// The build this test belongs to, which run-dev is pointed at.
QString build_dir()
{
    return QDir(QStringLiteral(CORVANE_APP_DIR "/..")).absolutePath();
}

// A display of its own: Xvfb picks a free number and tells it.
class VirtualDisplay
{
public:
    bool start()
    {
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        if (!m_server.waitForStarted(30000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!m_server.canReadLine() && clock.elapsed() < 30000)
            m_server.waitForReadyRead(1000);
        const QString number = QString::fromUtf8(m_server.readLine()).trimmed();
        if (number.isEmpty())
            return false;
        m_name = QLatin1Char(':') + number;
        return true;
    }
    ~VirtualDisplay()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(10000);
        }
    }
    QString name() const { return m_name; }

private:
    QProcess m_server;
    QString m_name;
};

// Whether a top-level window with exactly this title exists on the display.
bool window_exists(const QString &display, const QString &title)
{
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    search.setProcessEnvironment(env);
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--name"),
                  QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
    return search.waitForFinished(30000) && search.exitCode() == 0
        && !search.readAllStandardOutput().trimmed().isEmpty();
}

// Processes of the process group, zombies aside.
QList<qint64> live_members(qint64 group)
{
    QList<qint64> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces.
        const QString stat = corvane::test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
        const QStringList fields
            = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.size() > 2 && fields.at(2).toLongLong() == group
            && fields.at(0) != QLatin1String("Z"))
            members << pid;
    }
    return members;
}

bool alive(qint64 pid)
{
    const QString stat = corvane::test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    return stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2, 1) != QLatin1String("Z");
}

// The program's live processes whose home folder is `home`.
QList<qint64> programs_with_home(const QString &home)
{
    const QString program = QFileInfo(QStringLiteral(CORVANE_APP_DIR "/corvane")).canonicalFilePath();
    const QByteArray wanted = "HOME=" + QFile::encodeName(home);
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || !alive(pid))
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != program)
            continue;
        if (corvane::test::read_bytes(QStringLiteral("/proc/%1/environ").arg(pid))
                .split('\0')
                .contains(wanted))
            found << pid;
    }
    return found;
}

// Acts on the program through the accessibility interface (run_dev_driver.py).
bool drive(const QProcessEnvironment &env, const QStringList &arguments, QString *said)
{
    QProcess driver;
    driver.setProcessEnvironment(env);
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral("/usr/bin/python3"),
                 QStringList {QStringLiteral(CORVANE_SOURCE_DIR
                                             "/tests/integration/run_dev_driver.py")}
                     + arguments);
    const bool finished = driver.waitForFinished(START_MS);
    *said = QString::fromUtf8(driver.readAll());
    return finished && driver.exitStatus() == QProcess::NormalExit && driver.exitCode() == 0;
}

// Starts run-dev as from a terminal of its own: Ctrl+C reaches the whole
// process group, with the interrupt signal at its default as in an
// interactive shell.
bool start_in_a_terminal(QProcess &run, const QProcessEnvironment &env)
{
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setChildProcessModifier([] {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::setsid();
    });
    run.start(QStringLiteral("bash"), {script_path()});
    return run.waitForStarted(30000);
}

// Reads the run's output until `pattern` matches it (or the run ends).
QRegularExpressionMatch wait_output(QProcess &run, QString &output, const QString &pattern)
{
    const QRegularExpression expression(pattern);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QRegularExpressionMatch match = expression.match(output);
        if (match.hasMatch() || clock.elapsed() > START_MS || run.state() != QProcess::Running)
            return match;
        run.waitForReadyRead(200);
        output += QString::fromUtf8(run.readAll());
    }
}

} // namespace

class TestRunDev : public QObject
{
    Q_OBJECT
private slots:
    void without_a_display_it_refuses();
    void starts_and_stops_on_ctrl_c_data();
    void starts_and_stops_on_ctrl_c();
    void logout_relaunch_signs_in_against_the_running_service();
};

void TestRunDev::without_a_display_it_refuses()
{
    QTemporaryDir run_dir;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("BUILD_DIR"), build_dir());
    env.insert(QStringLiteral("CORVANE_RUN_DIR"), run_dir.path() + QStringLiteral("/run"));
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("bash"), {script_path()});
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 2);
    const QString said = QString::fromUtf8(run.readAllStandardError());
    QCOMPARE(said.count(QLatin1Char('\n')), 1);
    QVERIFY2(said.contains(QLatin1String("no display")), qPrintable(said));
    QVERIFY(run.readAllStandardOutput().isEmpty());
    // Nothing was started or made.
    QVERIFY(!QFileInfo::exists(run_dir.path() + QStringLiteral("/run")));
}

void TestRunDev::starts_and_stops_on_ctrl_c_data()
{
    QTest::addColumn<bool>("own_session");
    QTest::newRow("inside a session with a credential store") << false;
    QTest::newRow("no credential store: the private session") << true;
}

void TestRunDev::starts_and_stops_on_ctrl_c()
{
    QFETCH(bool, own_session);
    VirtualDisplay display;
    QVERIFY(display.start());
    QTemporaryDir scratch;
    const QString run_dir = scratch.path() + QStringLiteral("/run");
    const QString person_home = scratch.path() + QStringLiteral("/person");
    QVERIFY(QDir().mkpath(person_home));

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("HOME"), person_home);
    env.insert(QStringLiteral("BUILD_DIR"), build_dir());
    env.insert(QStringLiteral("CORVANE_RUN_DIR"), run_dir);
    if (own_session) {
        env.remove(QStringLiteral("CORVANE_IN_SESSION"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    }
    QVERIFY(start_in_a_terminal(run, env));
    const qint64 group = run.processId();

    QString output;
    QElapsedTimer clock;
    clock.start();
    bool window = false;
    while (clock.elapsed() < START_MS && run.state() == QProcess::Running) {
        run.waitForReadyRead(200);
        output += QString::fromUtf8(run.readAll());
        if (output.contains(QLatin1String("program started"))
            && (window = window_exists(display.name(), QStringLiteral("Sign In - Corvane"))))
            break;
    }
    QVERIFY2(window, qPrintable(output));

    // The service is up with the printed demo account, at the printed address.
    const QRegularExpressionMatch service
        = QRegularExpression(
              QStringLiteral("development service (http://127\\.0\\.0\\.1:\\d+) \\(pid (\\d+)"))
              .match(output);
    const QRegularExpressionMatch account
        = QRegularExpression(QStringLiteral("demo account: user (\\S+), password (\\S+)"))
              .match(output);
    const QRegularExpressionMatch program
        = QRegularExpression(QStringLiteral("program started \\(pid (\\d+)\\)")).match(output);
    QVERIFY2(service.hasMatch() && account.hasMatch() && program.hasMatch(), qPrintable(output));
    const qint64 service_pid = service.captured(2).toLongLong();
    const qint64 program_pid = program.captured(1).toLongLong();
    qputenv("CORVANE_BASE_URL", service.captured(1).toUtf8());
    qputenv("CORVANE_BASE_AUTH_URL", service.captured(1).toUtf8());
    qputenv("CORVANE_BASE_AUTH_TOKEN",
            corvane::test::read_bytes(run_dir + QStringLiteral("/service/app_token")).trimmed());
    const std::optional<QJsonObject> signed_in
        = corvane::api::login(account.captured(1), account.captured(2));
    QVERIFY(signed_in && signed_in->value(QStringLiteral("user")).isObject());
    // The program has a home folder of its own in the run folder, not the person's.
    QVERIFY(QFileInfo::exists(run_dir + QStringLiteral("/home/.corvane/config.ini")));
    QVERIFY(!QFileInfo::exists(person_home + QStringLiteral("/.corvane")));
    QVERIFY(alive(service_pid) && alive(program_pid));

    // A second run on the same run folder refuses rather than share it.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral("bash"), {script_path()});
    QVERIFY(second.waitForFinished(START_MS));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("another run-dev is using"));
    QVERIFY(alive(service_pid) && alive(program_pid));

    // Ctrl+C.
    QCOMPARE(::kill(pid_t(-group), SIGINT), 0);
    QVERIFY2(run.waitForFinished(STOP_MS), qPrintable(output));
    output += QString::fromUtf8(run.readAll());
    QVERIFY2(output.contains(QLatin1String("run-dev: stopped")), qPrintable(output));
    clock.restart();
    while ((!live_members(group).isEmpty() || alive(service_pid) || alive(program_pid))
           && clock.elapsed() < STOP_MS)
        QTest::qWait(100);
    QVERIFY2(!alive(service_pid) && !alive(program_pid), qPrintable(output));
    QVERIFY2(live_members(group).isEmpty(), qPrintable(output));
}

void TestRunDev::logout_relaunch_signs_in_against_the_running_service()
{
    VirtualDisplay display;
    QVERIFY(display.start());
    QTemporaryDir scratch;
    const QString run_dir = scratch.path() + QStringLiteral("/run");
    const QString person_home = scratch.path() + QStringLiteral("/person");
    const QString program_home = run_dir + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(person_home));
    // A computer that is set up already, so the program opens its control
    // panel at once; no backup pass runs meanwhile.
    QVERIFY(QDir().mkpath(program_home + QStringLiteral("/.corvane")));
    corvane::IniFile set_up = corvane::fresh_config();
    set_up.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
    set_up.set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("demo"));
    set_up.set(QStringLiteral("general"), QStringLiteral("backup_schedule"),
               QStringLiteral("Manual"));
    set_up.write_file(program_home + QStringLiteral("/.corvane/config.ini"));

    // Inside this test's session (its credential store and accessibility
    // bus), as a person's desktop session runs it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), person_home);
    env.insert(QStringLiteral("BUILD_DIR"), build_dir());
    env.insert(QStringLiteral("CORVANE_RUN_DIR"), run_dir);
    QProcess run;
    QVERIFY(start_in_a_terminal(run, env));
    const qint64 group = run.processId();
    QString output;
    const QRegularExpressionMatch started
        = wait_output(run, output, QStringLiteral("program started \\(pid (\\d+)\\)"));
    QVERIFY2(started.hasMatch(), qPrintable(output));
    const qint64 first_pid = started.captured(1).toLongLong();
    const QRegularExpressionMatch account = QRegularExpression(
        QStringLiteral("demo account: user (\\S+), password (\\S+)")).match(output);
    QVERIFY2(account.hasMatch(), qPrintable(output));
    const QRegularExpressionMatch service = QRegularExpression(
        QStringLiteral("development service \\S+ \\(pid (\\d+)")).match(output);
    QVERIFY2(service.hasMatch(), qPrintable(output));
    const qint64 service_pid = service.captured(1).toLongLong();

    // Logout: the program ends and starts itself again, and run-dev follows.
    QString said;
    QVERIFY2(drive(env, {QStringLiteral("logout"), QString::number(first_pid)}, &said),
             qPrintable(said + output));
    const QRegularExpressionMatch relaunched
        = wait_output(run, output, QStringLiteral("program relaunched \\(pid (\\d+)\\)"));
    QVERIFY2(relaunched.hasMatch(), qPrintable(output));
    const qint64 second_pid = relaunched.captured(1).toLongLong();
    QVERIFY(second_pid != first_pid);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(first_pid), STOP_MS);
    QVERIFY2(alive(service_pid), qPrintable(output));
    QCOMPARE(programs_with_home(program_home), QList<qint64> {second_pid});

    // The new instance signs in against the service that is still there.
    QVERIFY2(drive(env,
                   {QStringLiteral("sign-in"), QString::number(second_pid), account.captured(1),
                    account.captured(2)},
                   &said),
             qPrintable(said + output));

    // A second run-dev on the same run folder refuses at once, and starts no
    // second instance.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral("bash"), {script_path()});
    QVERIFY(second.waitForFinished(START_MS));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("another run-dev is using"));
    QCOMPARE(programs_with_home(program_home), QList<qint64> {second_pid});

    // Ctrl+C ends the relaunched program too, and then the service.
    QCOMPARE(::kill(pid_t(-group), SIGINT), 0);
    QVERIFY2(run.waitForFinished(STOP_MS), qPrintable(output));
    output += QString::fromUtf8(run.readAll());
    QVERIFY2(output.contains(QLatin1String("run-dev: stopped")), qPrintable(output));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(second_pid) && !alive(service_pid), STOP_MS);
    QTRY_VERIFY_WITH_TIMEOUT(live_members(group).isEmpty(), STOP_MS);
}

QTEST_GUILESS_MAIN(TestRunDev)
#include "test_run_dev.moc"
