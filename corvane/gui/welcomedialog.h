#pragma once
// The second step of the first run: says what will happen, shows the account
// and the terms, offers a restore from one of the account's computers, and
// sets this computer up when the user presses Start Backing Up. Accepted only
// once the set-up has succeeded.

#include "core/util.h"
#include "ui_welcomedialog.h"

#include <QDialog>
#include <QString>

namespace corvane {

class InitializeThread;

class WelcomeDialog : public QDialog, public Ui_WelcomeDialog
{
    Q_OBJECT
public:
    // Asks the service for the account's computers (on the GUI thread, before
    // it is shown) to decide whether Restore Files is offered. `platform`
    // decides what the welcome says is backed up; tests pass another one.
    WelcomeDialog(const QString &username, const QString &password, QWidget *parent = nullptr,
                  Platform platform = current_platform());
    // Waits for a set-up under way: its thread must not outlive it.
    ~WelcomeDialog() override;

    QString username;
    QString password;
    InitializeThread *initialize_thread = nullptr;

    // Starts the set-up; the dialog is disabled from then on.
    void initialize();
    // A failed set-up: one error box, then the application ends with 0.
    void show_error_msg(const QString &message);
    // Chooser first, then the restore dialog for the chosen computer.
    void restore_files();
    // True when the account has at least one computer; false when it has none
    // or the list could not be fetched.
    bool has_computers();
    void retranslateUi(QDialog *dialog);
    // Refused while the set-up runs: it cannot be cut off halfway.
    void reject() override;

private:
    // The end of a set-up run: accepts unless the run reported a failure.
    void on_initialized();

    Platform m_platform;
    bool m_failed = false;
};

} // namespace corvane
