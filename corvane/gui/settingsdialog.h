#pragma once
// Placeholder until the settings dialog lands: the main window and the tray
// open it with the main window and run it with exec(); this placeholder
// answers 0 at once.

#include <QDialog>

namespace corvane {

class MainWindow;

class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsDialog(MainWindow *main_window, QWidget *parent = nullptr);
    int exec() override;
};

} // namespace corvane
