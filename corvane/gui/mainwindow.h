#pragma once
// The control panel: the program's one long-lived window. It owns the backup
// worker and the one-second ticker; every tick reads the worker's status files
// and the configuration back, repaints the labels, watches for a stuck backup
// and writes the heartbeat that keeps a second instance away.
//
// Every way the program ends from here (Quit, logout, a refused sign-in, full
// storage, SIGTERM or SIGINT, the main loop's end) first stops every engine run
// of the program, the restore dialog's and the developer tools' included, and
// waits for it (core/engineowner.h), so no repository lock is left behind.

#include "core/backupprogress.h"
#include "core/util.h"
#include "gui/mainwindowinterface.h"
#include "ui_mainwindow.h"

#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QShortcut;

namespace corvane {

class BackupThread;
class Notifications;
class StatusThread;
class SystemTrayIcon;
class SystemWatch;

class MainWindow : public QMainWindow, public Ui_MainWindow, public MainWindowInterface
{
    Q_OBJECT
public:
    // `platform` decides the agents removed at logout and the tray's click
    // handling; tests pass another one.
    explicit MainWindow(bool first_time = false, QWidget *parent = nullptr,
                        Platform platform = current_platform());
    ~MainWindow() override;

    // The current worker; replaced whenever a backup is started by hand.
    BackupThread *backup_thread = nullptr;
    StatusThread *status_thread = nullptr;
    // Null until the last step of construction; retranslated with the window.
    SystemTrayIcon *tray = nullptr;
    // The desktop notifications (made with the tray); a click opens this
    // window. Tests read what is said through its tray stand-in (show_in_tray)
    // or a notification server of their own.
    Notifications *notifications = nullptr;
    // The stuck-backup watch: the selected-files text as the last tick read
    // it, and when a tick saw it change (seconds since the epoch).
    std::optional<QString> last_selected_files;
    std::optional<double> selected_files_updated_at;
    QShortcut *developer_dialog_shortcut = nullptr;

    // ---- The tick -----------------------------------------------------------
    void update_status();
    void update_selected_files();
    bool backup_stuck();
    void reset_backup_stuck_variables();

    // ---- Backups ------------------------------------------------------------
    void toggle_backup() override;
    void stop_backup();
    void restart_backup();
    void launch_backup_thread(bool force_run = false);
    void launch_status_thread();

    // ---- Dialogs and the end ------------------------------------------------
    void open_settings() override;
    void open_restore_files() override;
    void open_developer_dialog();
    void logout();
    void quit_application() override;
    void api_error();
    void space_limit();

    void retranslateUi(QMainWindow *window);

protected:
    // Closing only hides the window; the first close ever says so, once, as a
    // desktop notification (the tray's message where the desktop has no
    // notification service).
    void closeEvent(QCloseEvent *event) override;

public:
    QWidget *window_widget() override { return this; }
    void retranslate_window_and_tray() override;

    // ---- Seams for tests ------------------------------------------------------
    // The clock of the stuck watch, in seconds: the elapsed clock, which a
    // wall clock set forward or back does not move.
    std::function<double()> clock;
    // The sign-in prompts; by default the sign-in dialog's ready-made uses.
    std::function<int(QWidget *)> reauth_prompt;
    std::function<int(const QString &, QWidget *)> verify_prompt;
    // Ends the application's event loop with the code; by default the main
    // loop (also when the end comes before that loop has started).
    std::function<void(int)> end_event_loop;

    // Workers asked to end and not yet finished (after "Backup Now" or a restart).
    QList<BackupThread *> ending_workers() const { return m_ending_workers; }
    // True once the program has begun to end; the tick then only writes the heartbeat.
    bool is_ending() const { return m_ending; }

private:
    // Stops every engine run of the program and waits for it (bounded by the
    // engine driver's grace period and one second; core/engineowner.h), then
    // ends the event loop with the code.
    void end_application(int exit_code);
    void finish_workers(bool may_run_event_loop);
    // "Backup Now" while no engine runs, and a restart: the current worker is
    // asked to end and a forced one takes its place, told its predecessor.
    void replace_worker();
    // Stops the current worker's backup if it runs (clearing the stuck
    // watch); false when none ran.
    bool stop_running_backup();
    // Runs one of the window's modal dialogs, one at a time.
    void run_dialog(const std::function<void()> &show);
    void retire_worker(BackupThread *worker);
    void release_worker(const QPointer<BackupThread> &worker);
    void show_running(bool running, bool warning);
    // The bar and the line under it, from the worker's progress record.
    void show_progress(const BackupProgressRecord &progress);
    // The status image's name says what it shows: a backup running, a warning
    // or neither.
    void name_status_image();
    // What the recorded pass outcomes add to the tick: the failure in the
    // status row, "Not backed up since", the warning image, the notifications.
    void show_outcomes(const QString &current_status, bool running);
    void announce_outcomes();
    void load_configuration();
    void on_termination_signal();
    void show_close_hint_once();

    Platform m_platform;
    // The worker's progress record as this tick read it.
    BackupProgressRecord m_progress;
    QList<BackupThread *> m_ending_workers;
    QPixmap m_arrow_pixmap;
    QPixmap m_check_pixmap;
    QPixmap m_warning_pixmap;
    std::optional<std::pair<bool, bool>> m_shown_running;
    SystemWatch *m_system_watch = nullptr;
    bool m_config_error_logged = false;
    bool m_prompt_open = false;
    bool m_dialog_open = false;
    bool m_ending = false;
    bool m_event_loop_started = false;
    std::optional<int> m_pending_exit;
};

} // namespace corvane
