#include "gui/systemtrayicon.h"

#include "core/addresses.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/dialogs.h"
#include "gui/look.h"
#include "gui/mainwindowinterface.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QTimer>
#include <QUrl>

namespace corvane {

namespace {

// A double click on Windows reports a single click first; the menu waits this
// long so that the double click can cancel it.
constexpr int CLICK_DELAY_MS = 250;

} // namespace

bool desktop_is_dark()
{
    // Qt 6.4 has no colour-scheme query; the platform theme's palette answers
    // the same question on every desktop that has one.
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness()
        < palette.color(QPalette::WindowText).lightness();
}

SystemTrayIcon::SystemTrayIcon(MainWindowInterface *main_window, Platform platform)
    : QSystemTrayIcon(main_window->window_widget())
    , main_window(main_window)
    , m_platform(platform)
    , m_dark(desktop_is_dark())
{
    // Chosen once: a theme switched while the program runs keeps this icon.
    refresh_icon();
    initialize_context_menu();
    refresh_tooltip();
    click_timer = new QTimer(this);
    click_timer->setSingleShot(true);
    click_timer->setInterval(CLICK_DELAY_MS);
    connect(click_timer, &QTimer::timeout, this, &SystemTrayIcon::show_context_menu_at_cursor);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTrayIcon::on_tray_activated);
}

SystemTrayIcon::~SystemTrayIcon()
{
    setContextMenu(nullptr);
}

void SystemTrayIcon::initialize_context_menu()
{
    menu = std::make_unique<QMenu>();
    add_menu_items();
}

void SystemTrayIcon::add_menu_items()
{
    version_action
        = menu->addAction(translate(MAIN_WINDOW_DOMAIN, QStringLiteral("Version %{version}"),
                                    {{QStringLiteral("version"), QString::fromLatin1(VERSION)}}));
    version_action->setEnabled(false);
    state_action = menu->addAction(QString());
    state_action->setEnabled(false);
    menu->addSeparator();
    open_action = menu->addAction(main_window_text("Open Control Panel"));
    connect(open_action, &QAction::triggered, this, &SystemTrayIcon::show_main_window);
    backup_action = menu->addAction(QString());
    connect(backup_action, &QAction::triggered, this, [this] { main_window->toggle_backup(); });
    refresh_state_entries();
    restore_action = menu->addAction(main_window_text("Restore Files"));
    connect(restore_action, &QAction::triggered, this,
            [this] { main_window->open_restore_files(); });
    settings_action = menu->addAction(main_window_text("Settings"));
    connect(settings_action, &QAction::triggered, this, [this] { main_window->open_settings(); });
    help_action = menu->addAction(main_window_text("Help"));
    connect(help_action, &QAction::triggered, this, [] { dialogs::open_url(QUrl(SUPPORT_URL())); });
    quit_action = menu->addAction(main_window_text("Quit"));
    connect(quit_action, &QAction::triggered, this, [this] { main_window->quit_application(); });
    setContextMenu(menu.get());
}

void SystemTrayIcon::show_main_window()
{
    QWidget *window = main_window->window_widget();
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->activateWindow();
    window->raise();
}

void SystemTrayIcon::on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // Windows opens the menu on a single click (once a double click is
        // ruled out); Linux desktops open the application itself.
        if (m_platform == Platform::Windows)
            click_timer->start();
        else if (m_platform == Platform::Linux)
            show_main_window();
        break;
    case QSystemTrayIcon::DoubleClick:
        if (click_timer->isActive())
            click_timer->stop();
        show_main_window();
        break;
    default:
        // A right click: the platform shows the context menu itself.
        break;
    }
}

void SystemTrayIcon::show_context_menu_at_cursor()
{
    if (m_platform == Platform::Windows)
        menu->popup(QCursor::pos());
}

void SystemTrayIcon::retranslateUi()
{
    // Entries are made anew rather than relabelled.
    menu->clear();
    add_menu_items();
    refresh_tooltip();
}

void SystemTrayIcon::show_status(const QString &current_status, const QString &selected_files)
{
    if (current_status == m_current_status && selected_files == m_selected_files)
        return;
    m_current_status = current_status;
    m_selected_files = selected_files;
    refresh_tooltip();
}

void SystemTrayIcon::show_warning(bool warning, const QString &note)
{
    if (warning == m_warning && note == m_note)
        return;
    const bool icon_changed = warning != m_warning;
    m_warning = warning;
    m_note = note;
    if (icon_changed)
        refresh_icon();
    refresh_tooltip();
}

void SystemTrayIcon::show_progress(const QString &progress)
{
    if (progress == m_progress)
        return;
    m_progress = progress;
    refresh_tooltip();
}

void SystemTrayIcon::show_state(const QString &state, bool running)
{
    if (state == m_state && running == m_running)
        return;
    m_state = state;
    m_running = running;
    refresh_state_entries();
}

void SystemTrayIcon::refresh_state_entries()
{
    // An "&" of a file or reason shows as itself, not as a mnemonic.
    QString state = m_state;
    state.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // Until the panel's first tick tells, the entry is there and empty.
    state_action->setText(state);
    backup_action->setText(main_window_text(m_running ? "Stop Backup" : "Backup Now"));
}

void SystemTrayIcon::refresh_icon()
{
    if (m_dark)
        setIcon(look::icon(m_warning ? LOGO_PADDED_WHITE_WARNING() : LOGO_PADDED_WHITE()));
    else
        setIcon(look::icon(m_warning ? LOGO_PADDED_BLACK_WARNING() : LOGO_PADDED_BLACK()));
}

void SystemTrayIcon::refresh_tooltip()
{
    // The name comes first, alone on its line: a tooltip whose first line
    // holds no markup is shown as plain text, so a file name in the status
    // cannot turn into formatting.
    QStringList lines {QStringLiteral("Corvane")};
    if (!m_note.isEmpty())
        lines << m_note;
    if (!m_progress.isEmpty())
        lines << m_progress;
    // The panel's captions, shown as plain text (a caption that ever gets a
    // mnemonic in a catalogue keeps no marker here).
    if (!m_current_status.isEmpty())
        lines << without_mnemonic(main_window_text("Current Status:")) + QLatin1Char(' ')
                + m_current_status;
    if (!m_selected_files.isEmpty())
        lines << without_mnemonic(main_window_text("Selected Files:")) + QLatin1Char(' ')
                + m_selected_files;
    setToolTip(lines.join(QLatin1Char('\n')));
}

} // namespace corvane
