/*
 * Runs a private dbus-daemon and a python-dbusmock service as child processes, and reaches the
 * mock through the gdbus command. A test that mocks a system service calls start_as_system_bus()
 * before DBusMock::start(), because children inherit the bus address from the environment. call()
 * and emit_signal() both go through run_gdbus(), while calls() reads the log file the mock writes.
 * Failures come back as false or a null string, with the reason in m_error.
 */
#include "tests/support/dbusmock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace corvane::test {

namespace {

constexpr int START_TIMEOUT_MS = 30000;
constexpr int CALL_TIMEOUT_MS = 20000;

struct Template
{
    const char *name;
    const char *bus_name;
    const char *path;
    const char *interface;
};

// The templates DBusMock accepts. A new one needs its bus name, which start() waits for, and its
// object path, which call() addresses.
const Template TEMPLATES[] = {
    {"notification_daemon", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
     "org.freedesktop.Notifications"},
    {"logind", "org.freedesktop.login1", "/org/freedesktop/login1",
     "org.freedesktop.login1.Manager"},
    {"networkmanager", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
     "org.freedesktop.NetworkManager"},
};

} // namespace

// ---- PrivateBus -----------------------------------------------------------------

PrivateBus::~PrivateBus()
{
    // Asks politely, then kills after 5 seconds. The last wait collects the killed process and
    // returns at once if it had already ended.
    if (m_process) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool PrivateBus::start()
{
    m_process = std::make_unique<QProcess>();
    // Kept apart so that error output cannot end up in the address line read below.
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // Without --nofork the daemon could detach, and terminate() would no longer reach it.
    m_process->start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--print-address")});
    if (!m_process->waitForStarted(START_TIMEOUT_MS)) {
        m_error = QStringLiteral("dbus-daemon cannot be started: ") + m_process->errorString();
        return false;
    }
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    // Waits for a complete line, so a half-written address is never taken. The short waits also
    // notice a daemon that exits early, which ends the loop before the deadline.
    while (!m_process->canReadLine() && !deadline.hasExpired()
           && m_process->state() == QProcess::Running)
        m_process->waitForReadyRead(100);
    m_address = QString::fromUtf8(m_process->readLine()).trimmed();
    if (m_address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ")
            + QString::fromUtf8(m_process->readAllStandardError());
        return false;
    }
    return true;
}

bool PrivateBus::start_as_system_bus()
{
    if (!start())
        return false;
    // Only processes started after this inherit the address.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    return true;
}

// ---- DBusMock -------------------------------------------------------------------

DBusMock::DBusMock(Options options)
    : m_options(std::move(options))
{
    // An unknown template leaves the bus name empty, which start() reports as an error.
    for (const Template &t : TEMPLATES) {
        if (m_options.template_name == QLatin1String(t.name)) {
            m_bus_name = QLatin1String(t.bus_name);
            m_object_path = QLatin1String(t.path);
            m_interface = QLatin1String(t.interface);
        }
    }
    m_log_path = m_dir.filePath(QStringLiteral("calls.log"));
}

DBusMock::~DBusMock()
{
    stop();
}

void DBusMock::stop()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000))
        m_process->kill();
    m_process->waitForFinished(5000);
    // Clearing the pointer makes a second stop() do nothing, such as the destructor's after an
    // explicit call.
    m_process.reset();
}

bool DBusMock::start()
{
    if (m_bus_name.isEmpty()) {
        m_error = QStringLiteral("no such template here: ") + m_options.template_name;
        return false;
    }
    QStringList arguments {QStringLiteral("-m"), QStringLiteral("dbusmock")};
    if (m_options.system)
        arguments << QStringLiteral("--system");
    arguments << QStringLiteral("--template") << m_options.template_name << QStringLiteral("-l")
              << m_log_path;
    if (!m_options.parameters.isEmpty())
        arguments << QStringLiteral("-p") << m_options.parameters;
    m_process = std::make_unique<QProcess>();
    // Merged so that the message for an early exit includes Python's error output.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Debian's own Python, which has the module.
    m_process->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process->waitForStarted(START_TIMEOUT_MS)) {
        m_error
            = QStringLiteral("python3 -m dbusmock cannot be started: ") + m_process->errorString();
        return false;
    }
    const QString bus = m_options.system ? QStringLiteral("--system") : QStringLiteral("--session");
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            m_error = QStringLiteral("dbusmock ended: ") + QString::fromUtf8(m_process->readAll());
            return false;
        }
        QProcess check;
        // A started process is not yet a ready service, so the bus itself is asked whether the
        // name has an owner. gdbus prints (true,) once it does; any other outcome leads to another
        // try after 50 ms.
        check.start(QStringLiteral("gdbus"),
                    {QStringLiteral("call"), bus, QStringLiteral("--dest"),
                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                     QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"), m_bus_name});
        if (check.waitForFinished(CALL_TIMEOUT_MS)
            && QString::fromUtf8(check.readAllStandardOutput()).contains(QLatin1String("true")))
            return true;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("dbusmock did not take its bus name ") + m_bus_name;
    return false;
}

QStringList DBusMock::calls(const QString &method) const
{
    QFile file(m_log_path);
    QStringList found;
    if (!file.open(QIODevice::ReadOnly))
        return found;
    // The spaces on both sides keep Notify from matching NotifyAll. For Notify, the line '12.5
    // Notify "x" 1' yields '"x" 1'.
    const QString marker = QLatin1Char(' ') + method + QLatin1Char(' ');
    const QString bare = QLatin1Char(' ') + method;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const qsizetype at = line.indexOf(marker);
        // A call without arguments has nothing after the method name, so it is recorded as an
        // empty entry and the list still counts it.
        if (at >= 0)
            found << line.mid(at + marker.size());
        else if (line.endsWith(bare))
            found << QString();
    }
    return found;
}

QString DBusMock::run_gdbus(const QStringList &arguments)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"), arguments);
    // The wait also fails when gdbus cannot be started, so a missing program takes this path too.
    if (!gdbus.waitForFinished(CALL_TIMEOUT_MS) || gdbus.exitCode() != 0) {
        m_error
            = QStringLiteral("gdbus failed: ") + QString::fromUtf8(gdbus.readAllStandardError());
        return QString();
    }
    const QString out = QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed();
    // An empty result means failure to callers, so a successful call that printed nothing is
    // turned into "()".
    return out.isEmpty() ? QStringLiteral("()") : out;
}

QString DBusMock::call(const QString &method, const QStringList &arguments)
{
    const QString bus = m_options.system ? QStringLiteral("--system") : QStringLiteral("--session");
    // The "--" ends option parsing, so an argument such as -1 is passed on as a value. The method
    // is given with its interface, as in emit_signal().
    return run_gdbus(QStringList {QStringLiteral("call"), bus, QStringLiteral("--dest"), m_bus_name,
                                  QStringLiteral("--object-path"), m_object_path,
                                  QStringLiteral("--method"), method, QStringLiteral("--")}
                     + arguments);
}

bool DBusMock::emit_signal(const QString &interface, const QString &name, const QString &signature,
                           const QString &arguments)
{
    // The mock sends the signal itself through its own EmitSignal method. Success is any non-empty
    // reply, which relies on the "()" from run_gdbus().
    return !call(QStringLiteral("org.freedesktop.DBus.Mock.EmitSignal"),
                 {interface, name, signature, arguments})
                .isEmpty();
}

} // namespace corvane::test
