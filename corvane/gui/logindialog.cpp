/*
 * Takes a user name and password, lets a LoginThread check them, and turns its result into the
 * value that exec() returns. login() locks the fields and starts the worker; the worker's failed
 * signal leaves the reason in m_failure, and its finished signal calls accept(bool), which unlocks
 * the fields and either closes the dialog or explains the failure. m_signing_in spans that round
 * trip: it blocks a second attempt and makes reject() only note the wish to close. Whenever the
 * form is translated again, apply_given_texts() must follow, because retranslateUi() writes the
 * standard texts over the caller's.
 */
#include "gui/logindialog.h"

#include "core/addresses.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/loginthread.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/dialogs.h"
#include "gui/loadingdialog.h"
#include "gui/look.h"

#include <QUrl>

namespace corvane {

namespace {

const QString FORM_DOMAIN = QStringLiteral("LoginDialog");

QString form_text(const char *text)
{
    return translate(FORM_DOMAIN, text);
}

} // namespace

LoginDialog::LoginDialog(bool reauth, bool show_register_button,
                         const std::optional<QString> &title, const std::optional<QString> &heading,
                         const std::optional<QString> &sign_in_button_text,
                         const std::optional<QString> &given_username, QWidget *parent)
    : QDialog(parent)
    , reauth(reauth)
    , m_heading(heading)
    , m_sign_in_button_text(sign_in_button_text)
    , m_default_title(!title.has_value())
{
    loading_dialog = new LoadingDialog(
        this, translate(FORM_DOMAIN, "Re-authenticating. This might take a moment..."));
    // The parameter hides the member of the same name, hence this->title.
    this->title = title.value_or(translate(FORM_DOMAIN, "Sign In - Corvane"));
    look::set_up_window(this);
    look::offer_languages(language_combo_box);
    language_combo_box->setAccessibleDescription(language_combo_box->objectName());

    // Selected before the connection, so that building the form saves nothing.
    const QString language = config().get_or(QStringLiteral("general"), QStringLiteral("language"));
    // A stored code that is not on offer falls back to the first entry of the list.
    if (!look::select_by_data(language_combo_box, language))
        language_combo_box->setCurrentIndex(0);
    connect(language_combo_box, &QComboBox::currentIndexChanged, this,
            &LoginDialog::on_language_select);
    // The language is chosen once, before the computer is set up.
    if (client_initialized()) {
        language_label->hide();
        language_combo_box->hide();
    }

    // The size is in device-independent pixels: at a pixel ratio of 2 the picture is made 64 by 64
    // and marked with that ratio.
    logo_label->setPixmap(look::pixmap(LOGO_PATH(), 32, 32));
    register_button->setVisible(show_register_button);
    connect(register_button, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(BASE_URL())); });
    connect(sign_in_button, &QPushButton::pressed, this, &LoginDialog::login);
    apply_given_texts();
    // The language box comes first in the Tab order, as it stands first on
    // the form, but typing starts in the fields.
    if (given_username) {
        login_line_edit->setText(*given_username);
        login_line_edit->setReadOnly(true);
        password_line_edit->setFocus();
    } else {
        login_line_edit->setFocus();
    }
}

LoginDialog::~LoginDialog()
{
    // The pointer is null once a finished worker has been deleted, so this blocks only while a
    // thread object still exists.
    if (login_thread)
        login_thread->wait();
}

// An absent heading or button text leaves the form's own in place. The title is set in every case,
// since the member also holds the default one.
void LoginDialog::apply_given_texts()
{
    if (m_sign_in_button_text)
        sign_in_button->setText(*m_sign_in_button_text);
    if (m_heading)
        heading_label->setText(*m_heading);
    setWindowTitle(title);
}

void LoginDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(translate(FORM_DOMAIN, "Sign In - Corvane"));
    language_label->setText(translate(FORM_DOMAIN, "Language"));
    // Reads the label's text, so the label must be translated first.
    look::name_after_label(language_combo_box, language_label);
    logo_label->setAccessibleName(translate(FORM_DOMAIN, "Corvane logo"));
    heading_label->setText(translate(FORM_DOMAIN, "Sign in to your account."));
    login_line_edit->setPlaceholderText(translate(FORM_DOMAIN, "Login"));
    login_line_edit->setAccessibleName(translate(FORM_DOMAIN, "Login"));
    password_line_edit->setPlaceholderText(translate(FORM_DOMAIN, "Password"));
    password_line_edit->setAccessibleName(translate(FORM_DOMAIN, "Password"));
    sign_in_button->setText(translate(FORM_DOMAIN, "Sign In"));
    register_button->setText(
        look::link_html(translate(FORM_DOMAIN, "Don't have an account yet?"), BASE_URL()));
}

void LoginDialog::set_elements_enabled(bool enabled)
{
    login_line_edit->setEnabled(enabled);
    password_line_edit->setEnabled(enabled);
    sign_in_button->setEnabled(enabled);
}

void LoginDialog::login()
{
    // Without this, a second call would block the GUI in the wait() below until the running
    // attempt ended.
    if (m_signing_in)
        return;
    m_signing_in = true;
    set_elements_enabled(false);
    if (reauth)
        loading_dialog->show();
    setWindowTitle(translate(FORM_DOMAIN, "Signing In. Please Wait..."));
    // Surrounding spaces (a pasted password, say) never reach the service.
    username = login_line_edit->text().trimmed();
    password = password_line_edit->text().trimmed();

    if (login_thread)
        login_thread->wait(); // it has reported already; only its end is left
    // Reset for each attempt, so that an Unreachable from the last one is not reported again when
    // this one fails without giving a reason.
    m_failure = SignInOutcome::Refused;
    auto *thread = new LoginThread(*username, *password, reauth, this);
    connect(thread, &LoginThread::failed, this,
            [this](SignInOutcome outcome) { m_failure = outcome; });
    // Two different signals: LoginThread's own finished carries the result to accept(bool), while
    // QThread's tells that the thread has ended. Only the latter may trigger the deletion, as a
    // QThread must not be destroyed while it runs.
    connect(thread, &LoginThread::finished, this, &LoginDialog::accept);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    login_thread = thread;
    thread->start();
}

void LoginDialog::accept(bool success)
{
    // Cleared before the warning box, whose nested event loop may deliver a close: reject() must
    // then act at once, as no attempt is left to settle it.
    m_signing_in = false;
    setWindowTitle(title);
    if (reauth)
        loading_dialog->hide();
    // Comes before the setFocus() below, because a disabled widget cannot take the focus.
    set_elements_enabled(true);
    if (m_reject_pending) {
        // Closed while the attempt ran: the attempt may have stored its
        // credentials already, so its outcome, not the close, decides.
        m_reject_pending = false;
        if (success)
            QDialog::accept();
        else
            QDialog::reject();
        return;
    }
    if (!success) {
        dialogs::warning(this, translate(FORM_DOMAIN, "Sign In Failed"), failure_text(m_failure));
        // The password is what to correct, whatever took the focus while the
        // fields were disabled.
        password_line_edit->setFocus();
        password_line_edit->selectAll();
        return;
    }
    QDialog::accept();
}

// Refused is also the value m_failure starts from, so a failure without a stated reason reads as
// invalid credentials.
QString LoginDialog::failure_text(SignInOutcome outcome)
{
    switch (outcome) {
    case SignInOutcome::Unreachable:
        return translate(FORM_DOMAIN,
                         "Corvane cannot reach the service. Check your connection and try again.");
    case SignInOutcome::PasswordNotKept:
        return translate(FORM_DOMAIN,
                         "Your password could not be saved in the system's credential store, so "
                         "the sign-in was not completed.");
    case SignInOutcome::SignedIn:
    case SignInOutcome::Refused:
        break;
    }
    return translate(FORM_DOMAIN, "Invalid credentials.");
}

// Escape and the window's close button both end up here. During an attempt the dialog stays open
// and the worker is not interrupted; accept(bool) closes it later.
void LoginDialog::reject()
{
    if (m_signing_in) {
        m_reject_pending = true;
        return;
    }
    QDialog::reject();
}

// The item's data is the language code that offer_languages() stored with it. A failed save is
// only logged, and the form is still refreshed.
void LoginDialog::on_language_select()
{
    const QString language = language_combo_box->currentData().toString();
    try {
        config().transaction([&language](IniFile &c) {
            c.add_section(QStringLiteral("general"));
            c.set_text(QStringLiteral("general"), QStringLiteral("language"), language);
            save_config();
        });
    } catch (const ConfigError &e) {
        get_logger().error(QStringLiteral("The language could not be saved: ") + e.message());
    }
    update_locale();
    // Only the default title follows the language; one given by the caller, such as "Verification
    // Required", stays as it was passed.
    if (m_default_title)
        title = translate(FORM_DOMAIN, "Sign In - Corvane");
    retranslateUi(this);
    apply_given_texts();
}

// Runs with reauth off, so the loading window is never shown. The call blocks until the dialog
// closes, which during an attempt means until the worker has reported.
int verify_password(const QString &username, QWidget *parent)
{
    LoginDialog dialog(false, false, form_text("Verification Required"),
                       form_text("Enter your password to continue."), form_text("Continue"),
                       username, parent);
    return dialog.exec();
}

// With reauth on, the worker is told so and the loading window covers the wait; the user name is
// left open to edit.
int reauth_user(QWidget *parent)
{
    LoginDialog dialog(true, false, form_text("Verification Required"),
                       form_text("Please sign in to continue."), form_text("Continue"),
                       std::nullopt, parent);
    return dialog.exec();
}

} // namespace corvane
