#pragma once
// Where the user changes how this computer is backed up: its name on the
// service, the schedule, the language, what is backed up and left out, and the
// engine's limits. It edits the configuration and, on save, sends the
// computer's name to the service; it also leads to restoring files from
// another computer of the account.

#include "core/util.h"
#include "ui_settingsdialog.h"

#include <QDialog>
#include <QString>

#include <optional>

namespace corvane {

class MainWindowInterface;

class SettingsDialog : public QDialog, public Ui_SettingsDialog
{
    Q_OBJECT
public:
    // Asks the service for the account's computers before it returns (the
    // restore link shows only when there is another one). `platform` decides
    // whether the connected-file-systems row is offered.
    explicit SettingsDialog(MainWindowInterface *main_window, QWidget *parent = nullptr,
                            Platform platform = current_platform());

    // The window that opened it; its texts follow a new language. May be null.
    MainWindowInterface *main_window = nullptr;

    void retranslateUi(QDialog *dialog);
    void populate_settings();

    void inclusions_add();
    void inclusions_remove();
    void exclusions_add();
    void exclusions_remove();

    // Save: every field into the configuration and the file in one step, the
    // new language into the main window and the tray, the name to the service.
    void accept() override;
    void update_computer_name_online(const QString &name);
    bool has_other_computers();
    void restore_different_computer();

private:
    void retranslate_main_window();
    // Appends `entry` unless the list holds it already; refuses, with a box
    // that says why, what the stored list could not give back whole.
    void add_entry(QListWidget *list, const QString &entry);

    Platform m_platform;
    // The stored connected-file-systems text, written back as it was where the
    // row is not offered.
    std::optional<QString> m_stored_connected_file_systems;
};

} // namespace corvane
