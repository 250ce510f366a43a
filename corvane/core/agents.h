#pragma once
// The background agents: a keep-alive agent that starts the program again
// (minimised) when it is not running, and an updater agent that runs the
// updater on a schedule. On Windows they are a value under the user's Run key
// and two scheduled tasks, on macOS two launch agents, on Linux an autostart
// entry (and no updater). Set-up registers them, logout removes them.
//
// Every effect on the operating system other than plain file copies and
// deletions goes through one SystemRunner, so the Windows and macOS branches
// run (against a recording runner) on any machine.

#include "core/util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

// The installed program as the Windows agents start it.
inline constexpr const char *WINDOWS_PROGRAM_PATH
    = "C:\\Program Files (x86)\\corvane\\corvane-win32.exe";
inline constexpr const char *WINDOWS_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char *WINDOWS_RUN_VALUE_NAME = "Corvane";
inline constexpr const char *KEEP_ALIVE_TASK_NAME = "com.corvane";
inline constexpr const char *UPDATER_TASK_NAME = "com.corvane.updater";
inline constexpr const char *KEEP_ALIVE_ARGUMENTS = "--open-minimized --no-reload-scripts";

struct CommandResult
{
    bool started = false;
    int exit_code = -1;
    QByteArray standard_output;
    QByteArray standard_error;
};

class SystemRunner
{
public:
    virtual ~SystemRunner();
    // Runs a program with its arguments, without a shell, and waits for it.
    // A program that fails is data in the result, never an exception.
    virtual CommandResult run(const QString &program, const QStringList &arguments) = 0;
    // A text value (REG_SZ) under HKEY_CURRENT_USER\<key>.
    virtual bool set_registry_value(const QString &key, const QString &name, const QString &value)
        = 0;
    virtual std::optional<QString> registry_value(const QString &key, const QString &name) = 0;
    // A line for the user running the program: standard output.
    virtual void print(const QString &line);
};

// The runner the program uses: QProcess (with CREATE_NO_WINDOW on Windows) and
// the current user's registry (Windows only; elsewhere a refused write).
class NativeSystemRunner : public SystemRunner
{
public:
    CommandResult run(const QString &program, const QStringList &arguments) override;
    bool set_registry_value(const QString &key, const QString &name, const QString &value) override;
    std::optional<QString> registry_value(const QString &key, const QString &name) override;

    // How long one command may take before it is killed.
    void set_timeout_ms(int timeout_ms) { m_timeout_ms = timeout_ms; }

private:
    int m_timeout_ms = 120000;
};

// The runner in use. set_system_runner installs one the caller keeps alive;
// nullptr goes back to the native runner.
SystemRunner &system_runner();
void set_system_runner(SystemRunner *runner);

// Registration at the end of the set-up and removal at logout.
void load_scripts(Platform platform = current_platform());
void unload_scripts(Platform platform = current_platform());
void load_keep_alive_script(Platform platform = current_platform());
void load_updater_script(Platform platform = current_platform());

void load_keep_alive_script_win();
void load_updater_script_win();
void unload_updater_script_win();
void unload_keep_alive_script_win();
void load_keep_alive_script_mac();
void load_updater_script_mac();
void unload_updater_script_mac();
void unload_keep_alive_script_mac();

// Linux has one agent, an XDG autostart entry that starts the program when the
// user logs in (the package manager does the updates):
// "$XDG_CONFIG_HOME/autostart/corvane.desktop", by default in ~/.config.
QString AUTOSTART_FOLDER_PATH();
QString AUTOSTART_ENTRY_PATH();
void load_keep_alive_script_linux();
void unload_keep_alive_script_linux();
// The entry that starts `program` with --open-minimized --no-reload-scripts, its
// path quoted for the launcher; empty for a path no entry can hold (relative, or
// with a "%", a line break or another control character).
QString linux_autostart_entry(const QString &program);

// Writes a text value under the Run key.
void set_windows_run_key(const QString &name, const QString &command);
// Runs `command` (program first, then its arguments) with "/tn" and the name,
// then rewrites the task's definition so that it also starts on battery power
// and runs without a time limit.
void add_windows_task(const QString &name, const QStringList &command);
void remove_windows_task(const QString &name);

// The command line the keep-alive agents start, the executable quoted so a path
// with spaces is neither split nor open to a planted "C:\Program.exe". The
// scheduled task's form uses forward slashes.
QString windows_keep_alive_command();
QString windows_keep_alive_task_command();

} // namespace corvane
