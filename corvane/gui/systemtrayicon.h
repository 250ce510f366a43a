#pragma once
// The program's icon in the notification area (menu bar on macOS): it keeps
// the program reachable while the control panel is hidden. Its menu calls the
// main window's own operations; it holds no backup logic of its own.

#include "core/util.h"

#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class QAction;
class QMenu;
class QTimer;

namespace corvane {

class MainWindowInterface;

class SystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    // `platform` decides the click handling (Windows opens the menu on a
    // single click); tests pass another one.
    explicit SystemTrayIcon(MainWindowInterface *main_window,
                            Platform platform = current_platform());
    ~SystemTrayIcon() override;

    // Not owned; it owns the icon and outlives it.
    MainWindowInterface *main_window = nullptr;
    std::unique_ptr<QMenu> menu;
    QAction *version_action = nullptr;
    // Disabled: what the backup is doing, or how the last one went.
    QAction *state_action = nullptr;
    QAction *open_action = nullptr;
    // The control panel's own toggle: "Backup Now", "Stop Backup" while one runs.
    QAction *backup_action = nullptr;
    QAction *restore_action = nullptr;
    QAction *settings_action = nullptr;
    QAction *help_action = nullptr;
    QAction *quit_action = nullptr;
    QTimer *click_timer = nullptr;

    void initialize_context_menu();
    void add_menu_items();
    void show_main_window();
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void show_context_menu_at_cursor();
    void retranslateUi();

    // The tooltip: the program's name over the current status and the
    // selected-files text. Changed only when one of them changed.
    void show_status(const QString &current_status, const QString &selected_files);
    // A failed or overdue backup: the warning variant of the icon (in the
    // theme chosen at start) and `note` ("Not backed up since …", or empty)
    // in the tooltip under the name. Changed only when one of them changed.
    void show_warning(bool warning, const QString &note);
    // A running backup's figures in one line of the tooltip ("Backing up: 23%
    // · …"), empty when none runs.
    void show_progress(const QString &progress);
    // The menu's state entry and whether the toggle says "Stop Backup".
    void show_state(const QString &state, bool running);
    bool showing_warning() const { return m_warning; }

    // Whether the desktop counted as dark when the icon was made.
    bool dark_theme() const { return m_dark; }

private:
    void refresh_tooltip();
    void refresh_state_entries();
    void refresh_icon();

    Platform m_platform;
    bool m_dark = false;
    QString m_current_status;
    QString m_selected_files;
    bool m_warning = false;
    QString m_note;
    QString m_progress;
    QString m_state;
    bool m_running = false;
};

// Whether the desktop uses a dark theme: its window colour is darker than its
// text colour.
bool desktop_is_dark();

} // namespace corvane
