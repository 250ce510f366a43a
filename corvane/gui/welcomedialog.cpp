/*
 * Presents the welcome step and runs the computer's set-up on a worker thread, with the outcome
 * coming back to the dialog as signals. The constructor first asks for the account's computers and
 * picks the texts, so the dialog opens in its final form. After that, initialize() starts the
 * thread at most once, and the run ends either in on_initialized(), which accepts, or in
 * show_error_msg(), which sets m_failed and quits the application. A restore runs in nested
 * dialogs and leaves this one open.
 */
#include "gui/welcomedialog.h"

#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "core/initializethread.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/choosecomputerdialog.h"
#include "gui/dialogs.h"
#include "gui/look.h"
#include "gui/pleasewait.h"
#include "gui/restoredialog.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>
#include <QUrl>

namespace corvane {

namespace {

const QString FORM_DOMAIN = QStringLiteral("WelcomeDialog");

} // namespace

WelcomeDialog::WelcomeDialog(const QString &username, const QString &password, QWidget *parent,
                             Platform platform)
    : QDialog(parent)
    , username(username)
    , password(password)
    , m_platform(platform)
{
    look::set_up_window(this);
    account_label->setText(translate(FORM_DOMAIN, "Account: ") + username);
    logo_label->setPixmap(look::pixmap(LOGO_PATH(), 20, 20));

    initialize_thread = new InitializeThread(username, password, this);
    connect(initialize_thread, &InitializeThread::initialized, this,
            &WelcomeDialog::on_initialized);
    connect(start_backing_up_button, &QPushButton::pressed, this, &WelcomeDialog::initialize);
    // The handler ignores the activated link's target and opens TERMS_URL() itself.
    connect(terms_of_service_label, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(TERMS_URL())); });
    connect(restore_files_label, &QLabel::linkActivated, this, &WelcomeDialog::restore_files);

    // A failed fetch counts as no computers, so being offline hides the link too.
    if (!has_computers())
        restore_files_label->hide();
    // Independent of the computer list above: an existing configuration path for this user is
    // enough to replace the first-run texts.
    if (is_user_config_path_exists(username)) {
        label_3->setText(translate(FORM_DOMAIN, "Welcome back!"));
        label_4->setText(
            translate(FORM_DOMAIN,
                      "It seems you have previous backups running under this account username."));
        terms_of_service_label->setTextFormat(Qt::PlainText);
        terms_of_service_label->setText(translate(
            FORM_DOMAIN, "Please hit start backing up to continue your backups on this account."));
        // Without its link the sentence is no stop on the way to the button.
        terms_of_service_label->setTextInteractionFlags(Qt::NoTextInteraction);
        terms_of_service_label->setFocusPolicy(Qt::NoFocus);
    }
    start_backing_up_button->setFocus();
}

WelcomeDialog::~WelcomeDialog()
{
    // This only asks the thread to stop; wait() then blocks until run() has returned, or returns
    // at once if it was never started. The thread is a child of the dialog, and Qt aborts the
    // program when a running QThread is destroyed.
    initialize_thread->requestInterruption();
    initialize_thread->wait();
}

// Writes the first-run texts and a placeholder account name, so running it after the constructor
// would overwrite the real account and any "Welcome back!" texts.
void WelcomeDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(translate(FORM_DOMAIN, "Welcome - Corvane"));
    label_3->setText(translate(FORM_DOMAIN, "Welcome!"));
    // Linux backs up the home folder, not the whole computer.
    label_4->setText(
        m_platform == Platform::Linux
            ? translate(FORM_DOMAIN, "Corvane will securely backup your home folder to the cloud.")
            : translate(FORM_DOMAIN,
                        "Corvane will securely backup this entire computer to the "
                        "cloud."));
    terms_of_service_label->setTextFormat(Qt::RichText);
    terms_of_service_label->setText(look::sentence_with_link(
        translate(FORM_DOMAIN,
                  "By clicking \"Start Backing Up\", you agree to our terms of service"),
        translate(FORM_DOMAIN, "terms of service"), TERMS_URL()));
    account_label->setText(translate(FORM_DOMAIN, "Account: corvane_user"));
    start_backing_up_button->setText(translate(FORM_DOMAIN, "Start Backing Up"));
    logo_label->setAccessibleName(translate(FORM_DOMAIN, "Corvane logo"));
    // The "#" only makes the words a link, so that linkActivated fires; restore_files() takes no
    // target.
    restore_files_label->setText(
        look::link_html(translate(FORM_DOMAIN, "Restore Files"), QStringLiteral("#")));
}

bool WelcomeDialog::has_computers()
{
    // Named so that it lives until the request has returned; a temporary would be gone before the
    // call.
    const PleaseWait waiting(this);
    const std::optional<QJsonArray> computers = api::get_computers();
    return computers && !computers->isEmpty();
}

void WelcomeDialog::initialize()
{
    // A finished thread counts as used up, so a second press can neither repeat the set-up nor
    // connect the error signal twice.
    if (initialize_thread->isRunning() || initialize_thread->isFinished())
        return;
    setEnabled(false);
    setWindowTitle(translate(FORM_DOMAIN, "Initializing. Please Wait (up to 5 min)..."));
    // Connected before start(), so that an early failure is not missed.
    connect(initialize_thread, &InitializeThread::error_signal, this,
            &WelcomeDialog::show_error_msg);
    initialize_thread->start();
}

void WelcomeDialog::on_initialized()
{
    // Only a run that set the computer up opens the way to the main window.
    if (!m_failed && initialize_thread->succeeded())
        accept();
}

void WelcomeDialog::show_error_msg(const QString &message)
{
    // The thread reports `initialized` after a failure too; that one must not
    // accept the dialog. Cutting the connection is not enough: the thread
    // sends both signals at once, so `initialized` is usually queued already.
    m_failed = true;
    disconnect(initialize_thread, &InitializeThread::initialized, this,
               &WelcomeDialog::on_initialized);
    // These two texts are not looked up.
    dialogs::critical(this, QStringLiteral("Backup Creation Failed"),
                      QStringLiteral("Backup Creation Failed: ") + message);
    // Posted to the event loop so that this handler returns first. With qApp as context, it fires
    // even if the dialog is gone by then.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

void WelcomeDialog::restore_files()
{
    ChooseComputerDialog chooser(
        username, password, translate(FORM_DOMAIN, "Choose the computer you want to restore from."),
        this);
    // Checked before the dereference below: an accepted chooser may still hold no computer.
    if (chooser.exec() != QDialog::Accepted || !chooser.computer_id)
        return;
    RestoreDialog restore(username, password, *chooser.computer_id, this);
    restore.exec();
}

// Escape and the window's close button both arrive here, and QDialog ignores a close that leaves
// it visible.
void WelcomeDialog::reject()
{
    if (initialize_thread->isRunning())
        return;
    QDialog::reject();
}

} // namespace corvane
