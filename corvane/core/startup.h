#pragma once
// The pieces of start-up that need no window: the command line, the heartbeat,
// the first-run test and the relaunch after a logout. The single-instance
// test is the instance lock (core/instance.h).

#include "core/util.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace corvane {

struct HomeTightening;

// Exit status of a refused command line.
inline constexpr int USAGE_EXIT_CODE = 2;
// Exit status of a start in a home folder that cannot be written to.
inline constexpr int HOME_UNWRITABLE_EXIT_CODE = 1;

struct StartupOptions
{
    bool open_minimized = false;
    bool reload_scripts = true;
};

struct ParsedOptions
{
    bool ok = true;
    StartupOptions options;
    // For a refused command line: the usage and the reason, for standard error.
    QString message;
};

// The program's arguments without the program name. Only --open-minimized and
// --no-reload-scripts are accepted (each may repeat); anything else, help
// options and plain words included, is refused.
ParsedOptions parse_options(const QStringList &arguments);
QString usage_text();

// Writes the current time (seconds since the epoch, with a point and the
// milliseconds) into the heartbeat file, replacing it whole.
void heartbeat();
// The heartbeat's own test, for where the instance lock cannot be made: true
// when the stored time lies less than two seconds from now, either way. A
// time further in the future (the clock was set back, or an instance was
// killed while it ran ahead) says nothing about a running instance. A
// heartbeat that is no finite number is replaced by a fresh one and counts as
// alive once; one that cannot be read at all counts as not alive, so the user
// is never locked out.
bool is_alive();

// Why the program cannot write into its home folder, or nothing when it can.
// The test is the rewrite of the version file that every start makes. In a
// folder on a read-only file system (or one of another user) no configuration,
// status file, log or heartbeat can be kept, so no backup can run.
QString home_write_problem();
// The line for standard error about such a folder.
QString unwritable_home_line(const QString &problem);

// `initialized` of section meta read as a boolean; missing or any word that is
// not a boolean counts as not set up, so the first-run flow runs.
bool client_initialized();

// Environment the toolkit reads when the application object is created.
void init_application_properties();

struct RelaunchPlan
{
    // Empty when nothing is to be started.
    QString program;
    QStringList arguments;
    QStringList debug_lines;
};

// The folder two levels above the executable's folder (the application bundle
// on macOS, whose executable lies in Contents/MacOS).
QString mac_bundle_path(const QString &executable_path);

// What the relaunch after a logout starts. executable_path is the running
// program's absolute path, arguments its arguments without the program name;
// bundle_exists tells whether mac_bundle_path(executable_path) exists.
RelaunchPlan relaunch_plan(Platform platform, const QString &executable_path,
                           const QStringList &arguments, bool bundle_exists);

// Starts a program detached (no shell, no waiting for it); answers whether it
// started, with its process id in *pid.
using ProcessStarter
    = std::function<bool(const QString &program, const QStringList &arguments, qint64 *pid)>;
bool start_detached(const QString &program, const QStringList &arguments, qint64 *pid);

// What a relaunch acts on; every empty member means this process and this
// machine, so tests can relaunch "on" another platform and record the start.
struct RelaunchContext
{
    Platform platform = current_platform();
    // The running program's absolute path when empty.
    QString executable_path;
    // start_detached when empty.
    ProcessStarter start;
    // Lets go of the instance lock, so that the new instance may take it.
    std::function<void()> release_instance;
};

// Performs the plan for this process: writes its debug lines, lets go of the
// instance lock (the process's engine work has ended by then), starts the
// program detached and writes the exit-code line. Answers whether a new
// instance was started.
bool relaunch(const QStringList &arguments, int exit_code, const RelaunchContext &context = {});

// Logs what prepare_home closed, as one warning (also printed), and nothing
// when it found the home folder private. Start-up calls it once the log level
// is known.
void log_home_tightening(const HomeTightening &tightened);

} // namespace corvane
