#pragma once
// The sign-in form: the first sign-in on a computer, the password check
// before a sensitive action (verify_password) and the new sign-in after the
// service refused the stored credentials (reauth_user). The service decides;
// a LoginThread asks it off the GUI thread.

#include "core/loginthread.h"
#include "ui_logindialog.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

namespace corvane {

class LoadingDialog;

class LoginDialog : public QDialog, public Ui_LoginDialog
{
    Q_OBJECT
public:
    // Without a title: "Sign In - Corvane" in the current language (and in the
    // new one after a language change on the form). A given heading or button
    // text replaces the form's; a given user name is shown read-only.
    explicit LoginDialog(bool reauth = false, bool show_register_button = true,
                         const std::optional<QString> &title = std::nullopt,
                         const std::optional<QString> &heading = std::nullopt,
                         const std::optional<QString> &sign_in_button_text = std::nullopt,
                         const std::optional<QString> &username = std::nullopt,
                         QWidget *parent = nullptr);
    // Waits for an attempt still under way: its thread must not outlive it.
    ~LoginDialog() override;

    // Trimmed field contents of the latest attempt; nothing before the first.
    std::optional<QString> username;
    std::optional<QString> password;
    bool reauth = false;
    // The title given at construction, restored after every attempt.
    QString title;
    // Shown while a re-authentication runs.
    LoadingDialog *loading_dialog = nullptr;
    // The worker of the current (or latest) attempt.
    QPointer<LoginThread> login_thread;

    // Starts an attempt with the fields' contents; does nothing while one runs.
    void login();
    // Ends an attempt: on success the dialog is accepted, on failure it says
    // why and stays open with the fields as typed. A dialog closed during the
    // attempt closes now: accepted when the attempt signed in, else rejected.
    void accept(bool success);
    void set_elements_enabled(bool enabled);
    // Saves the chosen language at once and shows the form in it.
    void on_language_select();
    void retranslateUi(QDialog *dialog);
    // Closing during an attempt closes the dialog once the attempt has ended.
    void reject() override;
    // What the failure box says for a failed attempt.
    static QString failure_text(SignInOutcome outcome);

private:
    // The caller's heading, button text and title over the form's own texts.
    void apply_given_texts();

    std::optional<QString> m_heading;
    std::optional<QString> m_sign_in_button_text;
    bool m_default_title = true;
    bool m_signing_in = false;
    bool m_reject_pending = false;
    // Why the current attempt failed, once its worker has said so.
    SignInOutcome m_failure = SignInOutcome::Refused;
};

// Asks the signed-in user for the account password again before a sensitive
// action (user name fixed). Answers what exec answers: 1 signed in, 0 closed.
int verify_password(const QString &username, QWidget *parent = nullptr);
// Asks for user name and password after the service refused the stored ones;
// on success both are stored as the new credentials. 1 signed in, 0 closed.
int reauth_user(QWidget *parent = nullptr);

} // namespace corvane
