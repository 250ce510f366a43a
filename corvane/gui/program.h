#pragma once
// The program's start-up after the local state is prepared: crash reports,
// the command line, the instance lock, the application object, the
// first-run dialogs, the main window, the event loop and the relaunch after a
// logout. main() is a thin call of run_program.

#include "core/startup.h"
#include "core/util.h"

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace corvane {

// Everything start-up does to the outside world that a test must be able to
// replace; every empty member means the real thing.
struct ProgramSeams
{
    // Decides the full-disk request and the relaunch.
    Platform platform = current_platform();
    // The full-disk-access probe (macOS only asks it).
    std::function<bool()> full_disk_access;
    // Makes the control panel: new MainWindow(first_time).
    std::function<QWidget *(bool first_time)> make_main_window;
    // Starts the crash-report client: crash::init().
    std::function<void()> init_crash_reports;
    // The relaunch's executable and process starter (see RelaunchContext; its
    // platform is the one above).
    QString executable_path;
    ProcessStarter start_process;
};

// Runs the program with its arguments (without the program name) and answers
// the process's exit status: 0 after a normal end, a refused start or a
// closed start-up dialog, USAGE_EXIT_CODE for a refused command line,
// CONFIG_UNUSABLE_EXIT_CODE when config.ini can neither be used nor set aside
// (settle_config_at_start, after the single-instance test). Creates
// the application object unless one exists already.
int run_program(const QStringList &arguments, const ProgramSeams &seams = {});

} // namespace corvane
