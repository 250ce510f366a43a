#include "gui/program.h"

#include "core/config.h"
#include "core/crash.h"
#include "core/disks.h"
#include "core/instance.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/mainwindow.h"
#include "gui/mainwindowinterface.h"
#include "gui/requestfulldiskdialog.h"
#include "gui/welcomedialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMap>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace corvane {

namespace {

// The first-run dialogs: sign-in, then the welcome dialog that sets the
// computer up. False when the user closed one of them (or the set-up failed).
bool run_first_run_dialogs(Logger &logger)
{
    logger.debug(QStringLiteral("Before login dialog"));
    LoginDialog login;
    const int signed_in = login.exec();
    logger.debug(QStringLiteral("After login dialog"));
    logger.debug(QStringLiteral("Login successfull?: ") + QString::number(signed_in));
    if (signed_in != QDialog::Accepted)
        return false;

    logger.debug(QStringLiteral("Before welcome dialog"));
    WelcomeDialog welcome(login.username.value_or(QString()), login.password.value_or(QString()));
    const int set_up = welcome.exec();
    logger.debug(QStringLiteral("After welcome dialog"));
    return set_up == QDialog::Accepted;
}

QString meta(const char *key)
{
    return config().get_or(QStringLiteral("meta"), QLatin1String(key));
}

// Whether a window can be shown at all: without one, creating the application
// object would end the process.
bool display_available(Platform platform)
{
    if (platform == Platform::Windows || platform == Platform::Mac)
        return true;
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (chosen.isEmpty())
        return x11 || wayland;
    for (const QString &name : chosen.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (name.startsWith(QLatin1String("xcb"))) {
            if (x11)
                return true;
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (wayland)
                return true;
        } else {
            return true; // offscreen, vnc, a framebuffer: no desktop needed
        }
    }
    return false;
}

// A home folder that cannot be written to: said once on standard error and,
// where there is a display, once in a box; then the program ends rather than
// sit in the tray as if it backed anything up.
void tell_unwritable_home(const QString &problem, Platform platform,
                          std::unique_ptr<Application> &application)
{
    std::fputs(qUtf8Printable(unwritable_home_line(problem)), stderr);
    std::fflush(stderr);
    if (!display_available(platform))
        return;
    init_application_properties();
    if (!QCoreApplication::instance())
        application = std::make_unique<Application>();
    dialogs::warning(nullptr, main_window_text("Backups Cannot Run"),
                     translate(MAIN_WINDOW_DOMAIN,
                               QStringLiteral("Corvane cannot write to its folder %{folder} "
                                              "(%{reason}); backups cannot run."),
                               {{QStringLiteral("folder"), QDir::toNativeSeparators(HOME_PATH())},
                                {QStringLiteral("reason"), problem}}));
}

// How long a refused start keeps knocking at the running instance.
constexpr int KNOCK_PATIENCE_MS = 5000;

// Another instance runs. A start by hand asks it to show its control panel
// (a start needs no application object of its own otherwise); a start with
// --open-minimized is how the keep-alive agents and the autostart entry start
// the program, and ends quietly.
void refuse_start(const StartupOptions &options, Logger &logger)
{
    logger.debug(QStringLiteral("Application not started (already running)."));
    if (options.open_minimized)
        return;
    std::unique_ptr<QCoreApplication> own;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "corvane";
        static char *argv[] = {name, nullptr};
        own = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Two starts at the same moment: the winner listens only once its
    // application object exists.
    for (QDeadlineTimer deadline(KNOCK_PATIENCE_MS);;) {
        if (ask_running_instance_to_show()) {
            logger.debug(QStringLiteral("Asked the running instance to show its control panel."));
            return;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(100);
    }
    logger.warning(QStringLiteral("The running instance could not be asked to show its "
                                  "control panel."));
}

// What a refused start asks for: the control panel in front, with a dialog
// that is open over it (or, before there is a panel, the first-run dialog).
void bring_forward(QWidget *panel, Logger &logger)
{
    if (auto *window = qobject_cast<MainWindow *>(panel); window && window->is_ending())
        return;
    logger.info(QStringLiteral("A second start asked for the control panel; it is shown."));
    if (panel) {
        if (panel->isMinimized())
            panel->showNormal();
        else
            panel->show();
        panel->raise();
        panel->activateWindow();
    }
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

} // namespace

int run_program(const QStringList &arguments, const ProgramSeams &seams)
{
    if (seams.init_crash_reports)
        seams.init_crash_reports();
    else
        crash::init();
    Logger &logger = get_logger();
    const ParsedOptions parsed = parse_options(arguments);
    if (!parsed.ok) {
        std::fputs(qUtf8Printable(parsed.message), stderr);
        return USAGE_EXIT_CODE;
    }
    std::unique_ptr<Application> application;
    if (const QString problem = home_write_problem(); !problem.isEmpty()) {
        tell_unwritable_home(problem, seams.platform, application);
        return HOME_UNWRITABLE_EXIT_CODE;
    }
    // Taken before anything else of the start and held until the process
    // ends, through the end of its engine work.
    InstanceLock instance;
    switch (instance.acquire()) {
    case InstanceLock::State::Held:
        break;
    case InstanceLock::State::Taken:
        refuse_start(parsed.options, logger);
        return 0;
    case InstanceLock::State::Unusable:
        // Without the lock only a fresh heartbeat tells of another instance.
        if (is_alive()) {
            logger.debug(QStringLiteral("Application not started (already running)."));
            return 0;
        }
        break;
    }
    // Only the instance that runs repairs or rewrites config.ini.
    if (const ConfigStartResult settled = settle_config_at_start(); !settled.ok)
        return settled.exit_code;

    logger.debug(QStringLiteral("Application started."));
    init_application_properties();
    if (!QCoreApplication::instance())
        application = std::make_unique<Application>();

    // A refused start knocks here to have the control panel shown.
    QPointer<QWidget> panel;
    InstanceServer knocks;
    if (instance.held()) {
        QObject::connect(&knocks, &InstanceServer::show_requested, &knocks,
                         [&panel, &logger] { bring_forward(panel, logger); });
        knocks.listen();
    }

    int exit_code = 0;
    {
        if (seams.platform == Platform::Mac) {
            const bool granted
                = seams.full_disk_access ? seams.full_disk_access() : full_disk_access();
            if (!granted) {
                RequestFullDiskDialog request;
                if (request.exec() != QDialog::Accepted)
                    return 0;
            }
        }

        const bool first_time = !client_initialized();
        if (first_time && !run_first_run_dialogs(logger))
            return 0;

        crash::set_user({{QStringLiteral("username"), meta("username")},
                         {QStringLiteral("backup_id"), meta("computer_id")}});

        std::unique_ptr<QWidget> main_window(seams.make_main_window
                                                 ? seams.make_main_window(first_time)
                                                 : new MainWindow(first_time));
        panel = main_window.get();
        logger.debug(QStringLiteral("Reload scripts:"));
        logger.debug(parsed.options.reload_scripts ? QStringLiteral("True")
                                                   : QStringLiteral("False"));
        logger.debug(QStringLiteral("After reload_scripts"));
        if (!parsed.options.open_minimized) {
            main_window->show();
            // The keyboard goes to the control panel when it opens, as it does
            // to every dialog of the first run before it.
            main_window->activateWindow();
        }

        logger.debug(QStringLiteral("Before application.exec"));
        exit_code = QCoreApplication::exec();
    }

    if (exit_code == APPLICATION_RESTART_CODE) {
        RelaunchContext context;
        context.platform = seams.platform;
        context.executable_path = seams.executable_path;
        context.start = seams.start_process;
        context.release_instance = [&instance, &knocks] {
            knocks.close();
            instance.release();
        };
        relaunch(arguments, exit_code, context);
    }
    logger.debug(QStringLiteral("After application.exec"));
    return 0;
}

} // namespace corvane
