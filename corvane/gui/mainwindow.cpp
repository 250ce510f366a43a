#include "gui/mainwindow.h"

#include "core/addresses.h"
#include "core/agents.h"
#include "core/apirestic.h"
#include "core/backupprogress.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/elapsedclock.h"
#include "core/engineowner.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/outcomeview.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/progressview.h"
#include "core/startup.h"
#include "core/statusthread.h"
#include "core/systemevents.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/backupstarteddialog.h"
#include "gui/developerdialog.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/look.h"
#include "gui/mainwindow_platform.h"
#include "gui/notifications.h"
#include "gui/restoredialog.h"
#include "gui/settingsdialog.h"
#include "gui/systemtrayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

namespace corvane {

namespace {

QString tr_(const char *text)
{
    return main_window_text(text);
}

// A status file holds one short line. Whatever else lies there (a file grown
// by mistake, binary junk) costs at most this much per tick...
constexpr qint64 STATUS_READ_LIMIT = 4096;
// ...and is shown cut to a length that still fits a label.
constexpr qsizetype STATUS_SHOWN_LIMIT = 200;

// The text of a status file as a label shows it: one line, cut to a sensible
// length. A missing or unreadable file reads as empty text.
QString read_status_text(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray data = file.read(STATUS_READ_LIMIT + 1);
    const bool cut_bytes = data.size() > STATUS_READ_LIMIT;
    QString text = QString::fromUtf8(data.left(STATUS_READ_LIMIT));
    bool cut = cut_bytes;
    if (text.size() > STATUS_SHOWN_LIMIT) {
        text.truncate(STATUS_SHOWN_LIMIT);
        cut = true;
    }
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    if (cut)
        text += QChar(0x2026);
    return text;
}

// A setting as text; a value the store cannot resolve (a stray "%" written
// by hand) reads as empty rather than stopping the tick.
QString setting(const char *section, const char *key)
{
    return config().get_or(QLatin1String(section), QLatin1String(key));
}

// Set once the user has been told that closing the window leaves the program
// running in the tray.
const QString CLOSE_HINT_KEY = QStringLiteral("close_hint_shown");

} // namespace

MainWindow::MainWindow(bool first_time, QWidget *parent, Platform platform)
    : QMainWindow(parent)
    , clock(elapsed_seconds)
    , reauth_prompt([](QWidget *parent) { return reauth_user(parent); })
    , verify_prompt([](const QString &username, QWidget *parent) {
        return verify_password(username, parent);
    })
    , m_platform(platform)
{
    end_event_loop = [this](int exit_code) {
        // Ends the loops running now, a modal dialog of the construction
        // among them. The main loop forgets such an exit when it starts, so
        // before it has started the code is kept for it.
        QCoreApplication::exit(exit_code);
        if (!m_event_loop_started)
            m_pending_exit = exit_code;
    };

    look::set_up_window(this);
    logo_label->setPixmap(look::pixmap(LOGO_PATH(), 20, 20));
    computer_label->setPixmap(look::pixmap(COMPUTER_PATH(), 24, 24));
    cloud_label->setPixmap(look::pixmap(CLOUD_PATH(), 32, 32));
    // Made once: the tick switches between them without loading files.
    m_arrow_pixmap = look::pixmap(ARROW_PATH(), 50, 50);
    m_check_pixmap = look::pixmap(CHECK_PATH(), 20, 20);
    m_warning_pixmap
        = look::pixmap(desktop_is_dark() ? WARNING_DARK_PATH() : WARNING_PATH(), 20, 20);
    arrow_label->setPixmap(m_arrow_pixmap);
    name_status_image();
    // The main action is where the keyboard starts.
    backup_now_button->setFocus();

    // Buttons act when the mouse button goes down; each link opens its own
    // page, whatever address its text holds.
    connect(logout_button, &QPushButton::pressed, this, &MainWindow::logout);
    connect(settings_button, &QPushButton::pressed, this, &MainWindow::open_settings);
    connect(backup_now_button, &QPushButton::pressed, this, &MainWindow::toggle_backup);
    connect(restore_button, &QPushButton::pressed, this, &MainWindow::open_restore_files);
    connect(login_label, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(STORAGE_LOGIN_URL())); });
    connect(privacy_label, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(PRIVACY_URL())); });
    connect(help_label, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(SUPPORT_URL())); });

    developer_dialog_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")), this);
    developer_dialog_shortcut->setContext(Qt::WindowShortcut);
    connect(developer_dialog_shortcut, &QShortcut::activated, this,
            &MainWindow::open_developer_dialog);

    // A desktop session's log-out (SIGTERM) and Ctrl+C end the program the
    // same clean way as Quit.
    detail::watch_termination_signals(this, [this] { on_termination_signal(); });
    // Whatever else ends the main loop (a desktop session's end among them:
    // Qt quits the application when the session manager says die, and on
    // Windows at the session's end), no worker or engine is left running. A
    // local event loop still runs here, so the heartbeat goes on.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_ending) {
            m_ending = true;
            finish_workers(true);
        }
        if (status_thread)
            status_thread->stop();
    });

    // Wakes from sleep and the network's comings and goings, for the worker's schedule.
    m_system_watch = new SystemWatch(this);
    // A pass that a killed program left under way is over.
    settle_backup_progress();
    launch_status_thread();
    launch_backup_thread();

    // The first backup is under way; say so before anything else shows.
    if (first_time) {
        BackupStartedDialog dialog(this);
        dialog.exec();
    }

    // Last, so that its menu never reaches a window still being built.
    tray = new SystemTrayIcon(this, m_platform);
    tray->show();
    notifications = new Notifications(this);
    notifications->set_tray(tray);
    connect(notifications, &Notifications::activated, tray, &SystemTrayIcon::show_main_window);

    // The first event handled after this is the main loop's.
    QTimer::singleShot(0, this, [this] {
        m_event_loop_started = true;
        if (m_pending_exit)
            QCoreApplication::exit(*m_pending_exit);
    });
}

MainWindow::~MainWindow()
{
    detail::stop_watching_termination_signals();
    delete tray;
    tray = nullptr;
    if (status_thread)
        status_thread->stop();
    delete status_thread;
    status_thread = nullptr;
    // Normally the end of the program has let every worker end already.
    if (!m_ending) {
        m_ending = true;
        finish_workers(false);
    }
    for (BackupThread *worker : std::as_const(m_ending_workers))
        delete worker;
    m_ending_workers.clear();
    delete backup_thread;
    backup_thread = nullptr;
}

// ---- The tick -------------------------------------------------------------------

void MainWindow::update_status()
{
    if (m_ending) {
        // While the workers end, this instance is still alive: a second one
        // must not start beside it.
        heartbeat();
        return;
    }
    load_configuration();
    // One small file holds the figures of the running backup.
    m_progress = read_backup_progress();
    update_selected_files();
    const QString schedule = setting("general", "backup_schedule");
    // An empty schedule (a computer not set up yet) has nothing to translate.
    backup_schedule_label->setText(schedule.isEmpty() ? QString()
                                                      : translate(MAIN_WINDOW_DOMAIN, schedule));
    const QString username = setting("meta", "username");
    login_label->setText(look::link_html(tr_("Account: ") + username, STORAGE_LOGIN_URL()));

    const bool running = backup_thread && backup_thread->backup_running();
    backup_now_button->setText(running ? tr_("Stop Backup") : tr_("Backup Now"));
    show_outcomes(read_status_text(CURRENT_STATUS_PATH()), running);
    announce_outcomes();
    if (running && backup_stuck())
        restart_backup();

    heartbeat();
}

void MainWindow::load_configuration()
{
    try {
        load_config();
        m_config_error_logged = false;
    } catch (const ConfigError &e) {
        // The labels keep the values last read; one line per broken spell,
        // not one a second.
        if (!m_config_error_logged)
            get_logger().error(QStringLiteral("The configuration file cannot be read: ")
                               + QString::fromUtf8(e.what()));
        m_config_error_logged = true;
    }
}

void MainWindow::show_running(bool running, bool warning)
{
    if (m_shown_running == std::pair(running, warning))
        return;
    m_shown_running = std::pair(running, warning);
    arrow_label->setPixmap(running ? m_arrow_pixmap : warning ? m_warning_pixmap : m_check_pixmap);
    name_status_image();
}

void MainWindow::name_status_image()
{
    // Until the first tick the arrow shows, as for a running backup.
    const auto [running, warning] = m_shown_running.value_or(std::pair(true, false));
    arrow_label->setAccessibleName(running       ? tr_("Backup in progress")
                                       : warning ? tr_("Last backup failed")
                                                 : tr_("No backup in progress"));
}

void MainWindow::show_outcomes(const QString &current_status, bool running)
{
    const OutcomeState outcome = pass_outcome_state();
    const OutcomeView view = outcome_view(outcome, current_status,
                                          read_status_text(LAST_BACKED_UP_PATH()), now_local());
    last_backed_up_label->setText(view.last_backed_up);
    QString status = view.status;
    bool sentence = status != current_status;
    if (m_progress.active()) {
        status = progress_status_text(m_progress, current_status);
    } else if (m_progress.stopped && !running) {
        // Until the next pass begins.
        status = stopped_text(outcome.last_success_at);
        sentence = true;
    }
    // The failure is a sentence of its own: it wraps rather than being cut.
    current_status_label->setWordWrap(sentence);
    current_status_label->setText(status);
    // A long file name is cut by the label's width; its tooltip holds all of it.
    if (current_status_label->toolTip() != status)
        current_status_label->setToolTip(status);
    show_running(running, view.warning);
    show_progress(m_progress);
    if (tray) {
        tray->show_status(status, selected_for_backup_label->text());
        tray->show_warning(view.warning, view.note);
        tray->show_progress(progress_summary(m_progress));
        tray->show_state(tray_state_text(m_progress, running, outcome, now_local()), running);
    }
}

void MainWindow::announce_outcomes()
{
    if (!notifications)
        return;
    // Once per spell: the worker's record says what is owed, and taking it
    // clears it. A stopped pass owes nothing.
    switch (take_pending_notice()) {
    case Notice::Failing: {
        const NotificationText text = failing_notification(pass_outcome_state().failing_reason);
        notifications->notify(text.summary, text.body, WARNING_PATH());
        break;
    }
    case Notice::Recovered: {
        const NotificationText text = recovered_notification();
        notifications->notify(text.summary, text.body, LOGO_PATH());
        break;
    }
    case Notice::None:
        break;
    }
    const QDateTime now = now_local();
    if (take_stale_notice(now)) {
        const NotificationText text
            = not_backed_up_notification(pass_outcome_state().not_backed_up_since());
        notifications->notify(text.summary, text.body, WARNING_PATH());
    }
}

void MainWindow::show_progress(const BackupProgressRecord &progress)
{
    const bool shown = progress.active();
    // Busy until the engine knows the totals, and while it only sends: it
    // gives no figure for the upload.
    const bool determinate = progress.reading() && progress.totals_known;
    if (shown) {
        if (determinate) {
            if (backup_progress_bar->maximum() != 100)
                backup_progress_bar->setRange(0, 100);
            backup_progress_bar->setValue(progress.whole_percent());
        } else if (backup_progress_bar->maximum() != 0) {
            backup_progress_bar->setRange(0, 0);
        }
    }
    if (backup_progress_bar->isVisibleTo(this) != shown)
        backup_progress_bar->setVisible(shown);
    const QString line = shown ? progress_text(progress) : QString();
    if (backup_progress_label->text() != line)
        backup_progress_label->setText(line);
    if (backup_progress_label->isVisibleTo(this) != !line.isEmpty())
        backup_progress_label->setVisible(!line.isEmpty());
}

void MainWindow::update_selected_files()
{
    const QString text = read_status_text(SELECTED_FILES_PATH());
    if (last_selected_files != text) {
        last_selected_files = text;
        selected_files_updated_at = clock();
    }
    // The figures the worker wrote this text with, in the current language
    // and with its plural forms; a text of other origin shows as it stands.
    const QString shown = m_progress.selected_files && m_progress.selected_text == text
        ? shown_selected_files(*m_progress.selected_files, *m_progress.selected_bytes)
        : text;
    if (selected_for_backup_label->text() != shown)
        selected_for_backup_label->setText(shown);
}

bool MainWindow::backup_stuck()
{
    if (!selected_files_updated_at)
        return false;
    const double hours = (clock() - *selected_files_updated_at) / 3600.0;
    return hours > BACKUP_STUCK_HOURS;
}

void MainWindow::reset_backup_stuck_variables()
{
    last_selected_files.reset();
    selected_files_updated_at.reset();
}

// ---- Backups --------------------------------------------------------------------

void MainWindow::toggle_backup()
{
    if (m_ending)
        return;
    // The worker's real state now, not the button's text: a worker still
    // finishing a stopped run counts as running and is asked again.
    if (!stop_running_backup())
        replace_worker();
}

void MainWindow::stop_backup()
{
    if (backup_thread && backup_thread->backup_running())
        backup_thread->stop_backup();
}

void MainWindow::restart_backup()
{
    if (m_ending)
        return;
    stop_running_backup();
    replace_worker();
    get_logger().debug(QStringLiteral("Backup restarted."));
}

bool MainWindow::stop_running_backup()
{
    if (!backup_thread || !backup_thread->backup_running())
        return false;
    backup_thread->stop_backup();
    reset_backup_stuck_variables();
    return true;
}

void MainWindow::replace_worker()
{
    BackupThread *previous = backup_thread;
    launch_backup_thread(true);
    if (previous)
        retire_worker(previous);
}

void MainWindow::launch_backup_thread(bool force_run)
{
    reset_backup_stuck_variables();
    BackupThread *previous = backup_thread;
    backup_thread = new BackupThread(force_run);
    // Its engine commands wait until the worker it replaces has ended, so the
    // two never hold conflicting repository locks.
    if (previous)
        backup_thread->set_predecessor(previous);
    connect(backup_thread, &BackupThread::api_error, this, &MainWindow::api_error);
    connect(backup_thread, &BackupThread::space_limit, this, &MainWindow::space_limit);
    connect(backup_thread, &BackupThread::backup_complete, this,
            &MainWindow::reset_backup_stuck_variables);
    backup_thread->start();
}

void MainWindow::retire_worker(BackupThread *worker)
{
    // A replaced worker's failures and completions are no longer this
    // window's business: the new worker reports its own.
    disconnect(worker, nullptr, this, nullptr);
    m_ending_workers.append(worker);
    const QPointer<BackupThread> guarded(worker);
    connect(worker, &QThread::finished, this, [this, guarded] { release_worker(guarded); });
    // It finishes the step it is in and starts nothing new; the GUI thread
    // does not wait for it.
    worker->request_end();
    if (!worker->isRunning())
        release_worker(guarded);
}

void MainWindow::release_worker(const QPointer<BackupThread> &worker)
{
    if (!worker || m_ending_workers.removeAll(worker.data()) == 0)
        return;
    worker->deleteLater();
}

void MainWindow::launch_status_thread()
{
    status_thread = new StatusThread();
    connect(status_thread, &StatusThread::update_status, this, &MainWindow::update_status);
    status_thread->start();
}

// ---- Dialogs --------------------------------------------------------------------

void MainWindow::open_settings()
{
    run_dialog([this] {
        SettingsDialog dialog(this);
        dialog.exec();
    });
}

void MainWindow::open_restore_files()
{
    run_dialog([this] {
        const QString username = setting("meta", "username");
        if (verify_prompt(username, this) != 1 || m_ending)
            return;
        const QString password = get_password_from_keyring().value_or(QString());
        RestoreDialog dialog(username, password, setting("meta", "computer_id"), this);
        dialog.exec();
    });
}

void MainWindow::open_developer_dialog()
{
    run_dialog([this] {
        stop_backup();
        DeveloperDialog dialog(this);
        dialog.exec();
    });
}

void MainWindow::run_dialog(const std::function<void()> &show)
{
    if (m_ending)
        return;
    // A second request while one of these dialogs is open (from the tray, say)
    // brings that one forward instead of stacking another.
    if (m_dialog_open) {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            modal->raise();
            modal->activateWindow();
        }
        return;
    }
    m_dialog_open = true;
    show();
    m_dialog_open = false;
    // The keyboard comes back here, also where no window manager hands it back.
    if (isVisible() && !m_ending)
        activateWindow();
}

void MainWindow::logout()
{
    if (m_ending)
        return;
    if (!dialogs::confirm(this, without_mnemonic(tr_("Logout")),
                          tr_("Are you sure you want to logout from your account?")))
        return;
    stop_backup();
    try {
        copy_config_with_username();
    } catch (const ConfigError &e) {
        // Nothing was set aside, so nothing is removed either: the account
        // stays signed in and the user is told why.
        const QString reason = QString::fromUtf8(e.what());
        get_logger().error(QStringLiteral("Logout failed: ") + reason);
        dialogs::warning(this, without_mnemonic(tr_("Logout")), reason);
        return;
    }
    get_logger().debug(QStringLiteral("Logout from account."));
    unload_scripts(m_platform);
    end_application(APPLICATION_RESTART_CODE);
}

void MainWindow::quit_application()
{
    if (m_ending)
        return;
    if (!dialogs::confirm(this, tr_("Quit Corvane?"),
                          tr_("Are you sure you want to quit Corvane?")))
        return;
    stop_backup();
    get_logger().debug(QStringLiteral("Quit application."));
    end_application(0);
}

void MainWindow::api_error()
{
    // Signals keep arriving while a prompt's nested loop runs: one prompt at a
    // time answers them all.
    if (m_prompt_open || m_ending)
        return;
    m_prompt_open = true;
    const int signed_in = reauth_prompt(this);
    m_prompt_open = false;
    if (signed_in != 1)
        end_application(0);
}

void MainWindow::space_limit()
{
    if (m_prompt_open || m_ending)
        return;
    m_prompt_open = true;
    dialogs::information(
        this, tr_("Free space exhausted"),
        tr_("Unable to start backup because of not enough of space accorging to Your "
            "subscription plan."));
    m_prompt_open = false;
    if (m_ending)
        return;
    dialogs::open_url(QUrl(LOGIN_URL()));
    end_application(0);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && !m_ending)
        show_close_hint_once();
}

void MainWindow::show_close_hint_once()
{
    if (!notifications
        || config().get_or(QStringLiteral("general"), CLOSE_HINT_KEY) == QLatin1String("yes"))
        return;
    try {
        config().transaction([](IniFile &c) {
            c.add_section(QStringLiteral("general"));
            c.set_text(QStringLiteral("general"), CLOSE_HINT_KEY, QStringLiteral("yes"));
            save_config();
        });
    } catch (const ConfigError &e) {
        // Told again at the next close, which is better than never.
        get_logger().warning(QStringLiteral("The close hint could not be recorded: ")
                             + e.message());
    }
    // The desktop's notification where it has a service, else the tray's message.
    notifications->notify(tr_("Corvane is still running"),
                          tr_("Corvane keeps running in the tray and goes on backing up. Open the "
                              "control panel again from the tray icon."),
                          LOGO_PATH());
}

void MainWindow::on_termination_signal()
{
    if (m_ending)
        return;
    get_logger().info(QStringLiteral("Termination requested; ending the application."));
    end_application(0);
}

// ---- The end ----------------------------------------------------------------------

void MainWindow::end_application(int exit_code)
{
    if (m_ending)
        return;
    m_ending = true;
    hide();
    if (tray)
        tray->hide();
    finish_workers(true);
    if (status_thread)
        status_thread->stop();
    end_event_loop(exit_code);
}

void MainWindow::finish_workers(bool may_run_event_loop)
{
    // Every engine run of the program, not only this window's backups: the
    // restore dialog's and the developer tools' workers too. The heartbeat
    // goes on meanwhile, so no second instance starts while they end.
    finish_engine_work(may_run_event_loop);
}

// ---- Texts ----------------------------------------------------------------------------

void MainWindow::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(tr_("Corvane Control Panel"));
    logout_button->setText(tr_("Logout"));
    backup_now_button->setText(tr_("Backup Now"));
    restore_button->setText(tr_("Restore Files"));
    settings_button->setText(tr_("Settings"));
    label_3->setText(tr_("Selected Files:"));
    label_4->setText(tr_("Schedule:"));
    label_5->setText(tr_("Current Status:"));
    backup_schedule_label->setText(tr_("Automatic"));
    last_backed_up_label->setText(tr_("You are backed up as of 5:30 pm on Jan 21, 2021"));
    privacy_label->setText(look::link_html(tr_("Privacy"), BASE_URL()));
    help_label->setText(look::link_html(tr_("Help & Support"), BASE_URL()));
    logo_label->setAccessibleName(tr_("Corvane logo"));
    computer_label->setAccessibleName(tr_("This computer"));
    cloud_label->setAccessibleName(tr_("Cloud storage"));
    name_status_image();
    backup_progress_bar->setAccessibleName(tr_("Backup progress"));
}

void MainWindow::retranslate_window_and_tray()
{
    retranslateUi(this);
    if (tray)
        tray->retranslateUi();
}

} // namespace corvane
