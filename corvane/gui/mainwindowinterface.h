#pragma once
// What the tray icon and the settings dialog ask of the control panel. The main
// window implements it and creates both; they know nothing else of it, so the
// dependency runs from the window to them and never back.

#include "core/translator.h"

#include <QString>

class QWidget;

namespace corvane {

// The control panel's translation domain, which the tray menu shares.
inline const QString MAIN_WINDOW_DOMAIN = QStringLiteral("MainWindow");

inline QString main_window_text(const char *english)
{
    return translate(MAIN_WINDOW_DOMAIN, QString::fromUtf8(english));
}

class MainWindowInterface
{
public:
    virtual ~MainWindowInterface() = default;

    // The window itself, for the tray to bring it to the front.
    virtual QWidget *window_widget() = 0;

    // The operations the tray menu offers. toggle_backup is the control
    // panel's own "Backup Now" / "Stop Backup".
    virtual void toggle_backup() = 0;
    virtual void open_restore_files() = 0;
    virtual void open_settings() = 0;
    virtual void quit_application() = 0;

    // Every text of the window and of its tray menu in the current language,
    // at once: a language saved in the settings shows without a restart.
    virtual void retranslate_window_and_tray() = 0;
};

} // namespace corvane
