#pragma once
// Desktop services for tests, served by python3-dbusmock from its templates
// (notification_daemon on the session bus; logind and networkmanager on a
// private "system" bus), with every call they receive logged to a file.
//
//     corvane::test::PrivateBus system;
//     QVERIFY2(system.start_as_system_bus(), qPrintable(system.error()));
//     corvane::test::DBusMock logind({QStringLiteral("logind"), true});
//     QVERIFY2(logind.start(), qPrintable(logind.error()));
//     logind.emit_signal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<false>]");

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace corvane::test {

// A bus of this test's own (dbus-daemon with the session configuration),
// ended with the object.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool start();
    // start(), and DBUS_SYSTEM_BUS_ADDRESS names it: the process's system bus
    // from its first use on (Qt connects to the system bus once).
    bool start_as_system_bus();
    QString address() const { return m_address; }
    QString error() const { return m_error; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_address;
    QString m_error;
};

class DBusMock
{
public:
    struct Options
    {
        QString template_name;
        bool system = false;
        // The template's parameters as JSON ("{\"capabilities\": \"body actions\"}").
        QString parameters;
    };

    explicit DBusMock(Options options);
    ~DBusMock();
    DBusMock(const DBusMock &) = delete;
    DBusMock &operator=(const DBusMock &) = delete;

    // Starts the mock and waits until it owns its bus name.
    bool start();
    void stop();
    QString error() const { return m_error; }

    // The logged calls of `method`, each the rest of its log line after the
    // method's name ("\"Corvane\" 0 \"file:///…\" \"summary\" \"body\" …").
    QStringList calls(const QString &method) const;
    // Calls a method of the mock's main object (gdbus's argument syntax);
    // the reply as gdbus prints it, or empty with error() set.
    QString call(const QString &method, const QStringList &arguments = {});
    // Emits a signal from the main object (dbusmock's EmitSignal).
    bool emit_signal(const QString &interface, const QString &name, const QString &signature,
                     const QString &arguments);

    QString bus_name() const { return m_bus_name; }
    QString object_path() const { return m_object_path; }

private:
    QString run_gdbus(const QStringList &arguments);

    Options m_options;
    QString m_bus_name;
    QString m_object_path;
    QString m_interface;
    QTemporaryDir m_dir;
    QString m_log_path;
    std::unique_ptr<QProcess> m_process;
    QString m_error;
};

} // namespace corvane::test
