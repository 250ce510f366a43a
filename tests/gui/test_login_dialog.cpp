// The sign-in dialog against the development service: its form in two
// languages, the language row, the two ready-made uses, what a successful
// sign-in stores and what a failed one leaves alone, and its worker's life.
#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "core/keyring.h"
#include "core/loginthread.h"
#include "core/paths.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "gui/loadingdialog.h"
#include "gui/logindialog.h"
#include "tests/support/devservice_runner.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"
#include "tests/support/temphome.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace corvane;

namespace {

// The account the sign-ins here expect the development service to accept with the password below.
// Failing rows change one of the two, for example the user to "mallory" or the password to
// "wrong".
const QString USER = QStringLiteral("alice");
const QString PASSWORD = QStringLiteral("alice-password");
// Upper limit in milliseconds for one sign-in attempt. The waits that use it return as soon as
// their condition holds, so a large value costs time only when a test is about to fail.
constexpr int ATTEMPT_MS = 60000;

// The configuration as saved, read back from the file.
IniFile saved_config()
{
    // A separate IniFile is filled from disk instead of asking config(), so a value that was
    // changed in memory but never saved cannot satisfy a check.
    IniFile saved;
    saved.read_file(CONFIG_PATH());
    return saved;
}

// Changes the value in memory and in the file, so a dialog built afterwards finds the same state
// whichever of the two it consults. Call it before constructing the dialog under test.
void set_initialized(const QString &value)
{
    config().set(QStringLiteral("meta"), QStringLiteral("initialized"), value);
    save_config();
}

// The system's credential store, kept busy so that it never answers within
// the time a caller waits: every save is refused.
class RefusingStore
{
public:
    RefusingStore()
    {
        // The system backend is selected before the blocking job is queued, and the short timeout
        // bounds how long a caller waits behind that job. Without the timeout set here, a save
        // could be held up by the occupied thread instead of being refused.
        set_keyring_backend(KeyringBackend::System);
        set_keyring_timeout(300);
        // The job holds the keyring thread until the destructor releases the semaphore, or for
        // 120000 ms, two minutes, at the latest. The lambda copies the shared pointer, so the
        // semaphore stays alive for the waiting thread even if this object goes first.
        run_on_keyring_thread([busy = m_busy] { busy->tryAcquire(1, 120000); });
    }
    // Undoes the constructor: the thread is freed first, then the timeout is reset and the memory
    // backend that init() selected is put back, so later tests find a store that answers.
    ~RefusingStore()
    {
        m_busy->release();
        set_keyring_timeout(0);
        set_keyring_backend(KeyringBackend::Memory);
    }

private:
    // Initialised before the constructor body runs, which is why the lambda there can already copy
    // it. It starts with no permits, so tryAcquire() blocks until release() adds one.
    std::shared_ptr<QSemaphore> m_busy = std::make_shared<QSemaphore>();
};

// Fills the form and starts an attempt without waiting for its outcome. It returns while the
// worker may still be running, so callers can look at the locked form first and then wait for a
// box, a signal or the result.
void type_and_sign_in(LoginDialog &dialog, const QString &user, const QString &password)
{
    // setText() works on a read-only QLineEdit too, so without this test the verification row,
    // whose typed user is empty, would wipe the name the dialog was given.
    if (!dialog.login_line_edit->isReadOnly())
        dialog.login_line_edit->setText(user);
    dialog.password_line_edit->setText(password);
    // A press without a release: the attempt has to start on the button going down. The button is
    // locked at once, so a release would reach a disabled widget.
    QTest::mousePress(dialog.sign_in_button, Qt::LeftButton);
}

} // namespace

// QtTest finds the private slots by name: init() and cleanup() run around each data row, and a
// slot ending in _data supplies the rows for the slot without that ending. A renamed test slot
// must keep its _data partner in step, or its QFETCH calls find no columns.
class TestLoginDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void form_data();
    void form();
    void object_names_data();
    void object_names();
    void register_link_opens_the_web_site();
    void keyboard_sign_in_and_the_password_to_correct();
    void language_is_saved_at_once();
    void language_row_only_before_set_up_data();
    void language_row_only_before_set_up();
    void ready_made_uses_data();
    void ready_made_uses();

    void sign_in_stores_data();
    void sign_in_stores();
    void failed_sign_in_data();
    void failed_sign_in();
    void one_attempt_at_a_time();
    void token_survives_rereads_of_the_file();
    void closing_during_an_attempt_data();
    void closing_during_an_attempt();

private:
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::DevService> m_service;
    // Null except in the failed_sign_in row whose store refuses the password. That test also reads
    // the pointer as a flag, and cleanup() removes the blocker before the next row.
    std::unique_ptr<RefusingStore> m_store;
};

// Each data row gets a home, a memory keyring and a running service of its own, so what one row
// stores cannot reach the next. English is the starting language; tests that need another one
// select it again before building their dialog.
void TestLoginDialog::init()
{
    m_home = std::make_unique<test::TempHome>(true);
    test::use_language(QStringLiteral("en"));
    set_keyring_backend(KeyringBackend::Memory);
    m_service = std::make_unique<test::DevService>();
    // On failure this returns from init() with the service's own error text, before the client is
    // pointed at a service that did not start.
    QVERIFY2(m_service->start(), qPrintable(m_service->error()));
    m_service->set_client_env();
}

void TestLoginDialog::cleanup()
{
    // Torn down in the reverse order of setting up. The refusing store goes first because its
    // destructor still works on the keyring thread and backend; the home goes last, after the
    // service that was started while it existed.
    m_store.reset();
    m_service.reset();
    m_home.reset();
}

void TestLoginDialog::form_data()
{
    // The second column is a list read by position: form() takes index 0 as the window title and
    // index 6 as the words of the register link. Inserting a text means shifting the indexes
    // there.
    QTest::addColumn<QString>("language");
    // title, language label, heading, login placeholder, password placeholder, button, link words
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("en")
        << "en"
        << QStringList {"Sign In - Corvane", "Language", "Sign in to your account.",  "Login",
                        "Password",          "Sign In",  "Don't have an account yet?"};
    QTest::newRow("de") << "de" << QStringList {"Anmelden - Corvane",
                                                "Sprache",
                                                "Melden Sie sich bei Ihrem Konto an.",
                                                "Benutzername",
                                                "Passwort",
                                                "Anmelden",
                                                "Noch kein Konto?"};
}

void TestLoginDialog::form()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    // Must come before the constructor, because the texts are checked on a dialog that was built
    // in this language, not on one that was switched to it later.
    test::use_language(language);
    LoginDialog dialog;
    QCOMPARE(dialog.windowTitle(), texts.at(0));
    QCOMPARE(dialog.title, texts.at(0));
    QCOMPARE(without_mnemonic(dialog.language_label->text()), texts.at(1));
    // The buddy makes the label's mnemonic move the focus to the combo box.
    QCOMPARE(dialog.language_label->buddy(), dialog.language_combo_box);
    QCOMPARE(dialog.heading_label->text(), texts.at(2));
    QCOMPARE(dialog.login_line_edit->placeholderText(), texts.at(3));
    QCOMPARE(dialog.password_line_edit->placeholderText(), texts.at(4));
    QCOMPARE(without_mnemonic(dialog.sign_in_button->text()), texts.at(5));
    // The label holds markup, so the words are looked for in their escaped form. Escaping changes
    // &, <, > and double quotes, none of which occur in these rows, but a translation containing
    // one would otherwise not be found.
    QVERIFY(dialog.register_button->text().contains(texts.at(6).toHtmlEscaped()));
    // Assistive tools find the controls by these names, in the current language.
    QCOMPARE(dialog.login_line_edit->accessibleName(), texts.at(3));
    QCOMPARE(dialog.password_line_edit->accessibleName(), texts.at(4));
    QCOMPARE(dialog.language_combo_box->accessibleName(), texts.at(1));
    QCOMPARE(dialog.heading_label->accessibleDescription(), QStringLiteral("heading_label"));

    QCOMPARE(dialog.label_2->text(), QStringLiteral("Corvane"));
    QCOMPARE(dialog.label_2->font().pointSize(), 19);
    QVERIFY(test::shows_image(dialog.logo_label, LOGO_PATH(), QSize(32, 32)));
    QCOMPARE(dialog.size(), QSize(330, 264));
    QCOMPARE(dialog.minimumSize(), QSize(300, 250));
    // In this mode typed characters are masked on screen, while text() still returns what was
    // typed.
    QCOMPARE(dialog.password_line_edit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.sign_in_button->minimumSize(), QSize(24, 24));
    // Each language by its own name; the code is what is stored.
    QStringList languages;
    QStringList names;
    for (int i = 0; i < dialog.language_combo_box->count(); ++i) {
        languages << dialog.language_combo_box->itemData(i).toString();
        names << dialog.language_combo_box->itemText(i);
    }
    // The order counts as well as the content: itemData and itemText are collected in parallel, so
    // position 1 has to be "de" here and "Deutsch" in the list of names.
    QCOMPARE(languages, (QStringList {"en", "de", "es", "fr", "hu", "it", "pl", "ru"}));
    QCOMPARE(names,
             (QStringList {"English", "Deutsch", "Español", "Français", "Magyar", "Italiano",
                           "Polski", "Русский"}));
    QCOMPARE(dialog.language_combo_box->currentData().toString(), language);
    QVERIFY(dialog.styleSheet().contains(QLatin1String("#2465b5")));
    QVERIFY(dialog.sign_in_button->styleSheet().contains(QLatin1String(":pressed")));
    QVERIFY(dialog.login_line_edit->styleSheet().contains(QLatin1String("#0b5ed7")));
    // isHidden() is used because the dialog is never shown here: isVisible() would be false for
    // all its children, while isHidden() is true just for a widget that was hidden itself or never
    // given a shown parent.
    QVERIFY(!dialog.register_button->isHidden());
    QVERIFY(!dialog.language_combo_box->isHidden());
    // Both optionals stay empty until a sign-in succeeds, so a caller can tell "nobody signed in"
    // from an empty string.
    QVERIFY(!dialog.username && !dialog.password);
    QVERIFY(!dialog.reauth);
}

void TestLoginDialog::object_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    // Pairs of object name and exact class. register_button is listed as a QLabel despite its
    // name, since its text is a link that emits linkActivated.
    const QList<QPair<const char *, const char *>> widgets = {
        {"language_label", "QLabel"},
        {"language_combo_box", "QComboBox"},
        {"logo_label", "QLabel"},
        {"label_2", "QLabel"},
        {"heading_label", "QLabel"},
        {"login_line_edit", "QLineEdit"},
        {"password_line_edit", "QLineEdit"},
        {"sign_in_button", "QPushButton"},
        {"register_button", "QLabel"},
    };
    // The name serves twice, as the row's title in the test output and as the first column. QtTest
    // turns the C strings into QString, which matches the column types declared above.
    for (const auto &[name, kind] : widgets)
        QTest::newRow(name) << name << kind;
}

void TestLoginDialog::object_names()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    LoginDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("LoginDialog"));
    // findChild() searches by object name through all descendants, so the test does not depend on
    // how the layout nests the widgets. A null result means that the name was never set.
    QWidget *widget = dialog.findChild<QWidget *>(name);
    QVERIFY(widget);
    // className() gives the most derived class that has its own meta-object, so replacing a
    // control by a Q_OBJECT subclass would fail here even though it could still be used as its
    // base.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
}

void TestLoginDialog::register_link_opens_the_web_site()
{
    dialogs::Script script;
    LoginDialog dialog;
    QVERIFY(dialog.register_button->text().contains(BASE_URL()));
    // The signal is emitted directly in place of a click, which would need the pixel position of
    // the link inside the label.
    emit dialog.register_button->linkActivated(BASE_URL());
    QCOMPARE(script.opened_urls, QList<QUrl> {QUrl(BASE_URL())});
}

void TestLoginDialog::keyboard_sign_in_and_the_password_to_correct()
{
    // Typed and sent with the keyboard alone; after the failure box the focus
    // is back in the password, selected for typing over.
    dialogs::Script script;
    LoginDialog dialog;
    dialog.show();
    // Without an active window QApplication::focusWidget() returns null, and the focus checks
    // below would fail for a reason unrelated to the dialog.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(QApplication::focusWidget(), dialog.login_line_edit);
    QTest::keyClicks(dialog.login_line_edit, USER);
    QTest::keyClick(dialog.login_line_edit, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dialog.password_line_edit);
    QTest::keyClicks(dialog.password_line_edit, QStringLiteral("wrong"));
    QTest::keyClick(dialog.password_line_edit, Qt::Key_Return);
    // The macro keeps the event loop running while it waits, which the dialog needs in order to
    // receive the worker's result.
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 1, ATTEMPT_MS);
    QCOMPARE(script.boxes.first().title, QStringLiteral("Sign In Failed"));
    // Waited for separately, because the box is recorded before the dialog has necessarily
    // finished moving the focus back.
    QTRY_COMPARE(QApplication::focusWidget(), dialog.password_line_edit);
    QCOMPARE(dialog.password_line_edit->selectedText(), QStringLiteral("wrong"));
    // The keys replace the selection. If "wrong" were not selected, the field would hold
    // "wrongalice-password" and the second attempt would fail as well.
    QTest::keyClicks(dialog.password_line_edit, PASSWORD);
    QTest::keyClick(dialog.password_line_edit, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), ATTEMPT_MS);
    QCOMPARE(*dialog.password, PASSWORD);
}

void TestLoginDialog::language_is_saved_at_once()
{
    // The whole file is compared byte for byte, so even a save that writes the same settings in
    // another layout or order would be noticed.
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    dialogs::Script script;
    LoginDialog dialog;
    // Building the form selects the configured language without saving anything.
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);

    // Selecting the item emits the combo box's signal synchronously, so the file and the texts are
    // checked without running the event loop. A deferred save would fail here, which is what "at
    // once" means in this test.
    dialog.language_combo_box->setCurrentText(QStringLiteral("Deutsch"));
    QCOMPARE(saved_config().get(QStringLiteral("general"), QStringLiteral("language")),
             QStringLiteral("de"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Anmelden - Corvane"));
    QCOMPARE(without_mnemonic(dialog.sign_in_button->text()), QStringLiteral("Anmelden"));
    QCOMPARE(dialog.login_line_edit->accessibleName(), QStringLiteral("Benutzername"));

    // The title an attempt restores is the one in the language now shown.
    dialog.show();
    // The wrong password forces a failure, which makes the title go to the please-wait text and
    // back, and produces a box whose texts must be in the new language too.
    type_and_sign_in(dialog, USER, QStringLiteral("wrong"));
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 1, ATTEMPT_MS);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Anmelden - Corvane"));
    QCOMPARE(script.boxes.first().title, QStringLiteral("Anmeldung fehlgeschlagen"));
    QCOMPARE(script.boxes.first().text, QStringLiteral("Ungültige Anmeldedaten."));
}

void TestLoginDialog::language_row_only_before_set_up_data()
{
    // The column takes the raw word from the file, not a bool, because the reading of the word is
    // part of the test: "True" counts as set up, while "maybe" falls back to not set up and leaves
    // the row visible.
    QTest::addColumn<QString>("initialized");
    QTest::addColumn<bool>("shown");
    QTest::newRow("fresh") << "no" << true;
    QTest::newRow("set up") << "yes" << false;
    QTest::newRow("set up, other boolean word") << "True" << false;
    QTest::newRow("unreadable word: not set up") << "maybe" << true;
}

void TestLoginDialog::language_row_only_before_set_up()
{
    QFETCH(QString, initialized);
    QFETCH(bool, shown);
    // Set before the constructor, since the checks follow it directly and give the dialog no
    // chance to react to a later change.
    set_initialized(initialized);
    LoginDialog dialog;
    QCOMPARE(!dialog.language_label->isHidden(), shown);
    QCOMPARE(!dialog.language_combo_box->isHidden(), shown);
}

void TestLoginDialog::ready_made_uses_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("verify");
    // title, heading, button
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("user_field");
    QTest::addColumn<bool>("read_only");
    // In a verification the user is known, so the name is filled in and locked. In a
    // re-authentication the field is empty and editable, because another account may sign in.
    QTest::newRow("verify_password")
        << "en" << true
        << QStringList {"Verification Required", "Enter your password to continue.", "Continue"}
        << USER << true;
    QTest::newRow("reauth_user") << "en" << false
                                 << QStringList {"Verification Required",
                                                 "Please sign in to continue.", "Continue"}
                                 << "" << false;
    QTest::newRow("verify_password, de")
        << "de" << true
        << QStringList {"Bestätigung erforderlich", "Geben Sie Ihr Passwort ein, um fortzufahren.",
                        "Weiter"}
        << USER << true;
    QTest::newRow("reauth_user, de")
        << "de" << false
        << QStringList {"Bestätigung erforderlich", "Bitte melden Sie sich an, um fortzufahren.",
                        "Weiter"}
        << "" << false;
}

// verify_password() and reauth_user() open the dialog modally and do not return until it closes.
// The checks therefore go to the driver beforehand, which runs them on the open dialog; rejecting
// it at the end lets the blocked call return.
void TestLoginDialog::ready_made_uses()
{
    QFETCH(QString, language);
    QFETCH(bool, verify);
    QFETCH(QStringList, texts);
    QFETCH(QString, user_field);
    QFETCH(bool, read_only);
    set_initialized(QStringLiteral("yes"));
    test::use_language(language);
    QWidget parent;
    test::ModalDriver driver;
    driver.then<LoginDialog>([&](LoginDialog *dialog) {
        QCOMPARE(dialog->parentWidget(), &parent);
        QCOMPARE(dialog->windowTitle(), texts.at(0));
        QCOMPARE(dialog->heading_label->text(), texts.at(1));
        QCOMPARE(without_mnemonic(dialog->sign_in_button->text()), texts.at(2));
        QCOMPARE(dialog->login_line_edit->text(), user_field);
        QCOMPARE(dialog->login_line_edit->isReadOnly(), read_only);
        // Only the re-authentication form carries this flag. A verification is an ordinary sign-in
        // with a fixed name, which is why it does not replace the stored name and password in
        // sign_in_stores().
        QCOMPARE(dialog->reauth, !verify);
        QVERIFY(dialog->register_button->isHidden());
        QVERIFY(dialog->language_combo_box->isHidden());
        // The name cannot be edited, so typing should start in the password.
        // QWidget::focusWidget() is asked on the dialog, not on the application, so the answer
        // does not depend on the window being active.
        if (read_only)
            QCOMPARE(dialog->focusWidget(), dialog->password_line_edit);
        dialog->reject();
    });
    const int result = verify ? verify_password(USER, &parent) : reauth_user(&parent);
    // Checks that the driver's step really ran. A call that returned 0 without opening a dialog
    // would otherwise pass the comparison below, because QDialog::Rejected is 0.
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(result, 0);
}

void TestLoginDialog::sign_in_stores_data()
{
    QTest::addColumn<QString>("use");
    QTest::addColumn<QString>("typed_user");
    QTest::addColumn<QString>("typed_password");
    // True for re-authentication alone. The other uses hand the typed name and password to the
    // caller through the dialog's optionals and leave the stored ones as they were.
    QTest::addColumn<bool>("stores_credentials");
    QTest::newRow("first sign-in") << "first" << USER << PASSWORD << false;
    // Surrounding spaces never reach the service, which would refuse them.
    QTest::newRow("first sign-in, spaces around both") << "first"
                                                       << "  alice "
                                                       << " alice-password  " << false;
    QTest::newRow("verification") << "verify"
                                  << "" << PASSWORD << false;
    QTest::newRow("re-authentication under another name") << "reauth"
                                                          << " alice " << PASSWORD << true;
}

void TestLoginDialog::sign_in_stores()
{
    QFETCH(QString, use);
    QFETCH(QString, typed_user);
    QFETCH(QString, typed_password);
    QFETCH(bool, stores_credentials);
    // Recognisable old values go into the configuration and the keyring, so each later check can
    // tell "replaced" from "left alone". With empty stores, a missing write and a correctly
    // omitted one would look the same.
    config().set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("before"));
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), QStringLiteral("stale"));
    save_config();
    save_password_in_keyring(QStringLiteral("stored before"));
    dialogs::Script script;

    std::unique_ptr<LoginDialog> dialog;
    if (use == QLatin1String("first"))
        dialog = std::make_unique<LoginDialog>();
    else if (use == QLatin1String("verify"))
        dialog
            = std::make_unique<LoginDialog>(false, false, QStringLiteral("Verification Required"),
                                            std::nullopt, std::nullopt, USER);
    else
        dialog
            = std::make_unique<LoginDialog>(true, false, QStringLiteral("Verification Required"));
    dialog->show();
    // The spy has to exist before the attempt starts, and it is also what waits for the end
    // further down.
    QSignalSpy accepted(dialog.get(), &QDialog::accepted);
    type_and_sign_in(*dialog, typed_user, typed_password);
    // While it runs: the form is locked and says so; a re-authentication shows
    // the please-wait window too.
    QVERIFY(!dialog->sign_in_button->isEnabled());
    QVERIFY(!dialog->login_line_edit->isEnabled());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Signing In. Please Wait..."));
    // The loading window belongs to the dialog in all three uses, and its title is checked in
    // each, but it is shown just for the re-authentication.
    QCOMPARE(dialog->loading_dialog->isVisible(), use == QLatin1String("reauth"));
    QCOMPARE(dialog->loading_dialog->windowTitle(),
             QStringLiteral("Re-authenticating. This might take a moment..."));

    // wait() runs the event loop until the next emission and returns false on timeout. No event
    // loop runs between the press and this line, so the signal cannot have been missed.
    QVERIFY(accepted.wait(ATTEMPT_MS));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(script.boxes.isEmpty());
    QVERIFY(!dialog->loading_dialog->isVisible());
    // The values handed out are the trimmed ones: "  alice " comes back as "alice". In the
    // verification row nothing is typed as the user, and the name comes from the constructor
    // argument.
    QCOMPARE(dialog->username, std::optional<QString>(USER));
    QCOMPARE(dialog->password, std::optional<QString>(PASSWORD));

    // A fresh token, in memory and in the file, that the service accepts.
    const QString token = saved_config().get(QStringLiteral("meta"), QStringLiteral("auth_token"));
    QVERIFY(token != QLatin1String("stale") && !token.isEmpty());
    QCOMPARE(test::meta("auth_token"), token);
    // A request that needs a signed-in user shows that the new token works, which comparing
    // strings cannot.
    QVERIFY(api::get_computers().has_value());
    QCOMPARE(saved_config().get(QStringLiteral("meta"), QStringLiteral("username")),
             stores_credentials ? USER : QStringLiteral("before"));
    // With "alice" typed in a re-authentication, the keyring now returns "alice-password"; in the
    // other three rows it still returns "stored before".
    QCOMPARE(
        get_password_from_keyring(),
        std::optional<QString>(stores_credentials ? PASSWORD : QStringLiteral("stored before")));
}

void TestLoginDialog::failed_sign_in_data()
{
    // The column is either a keyword that failed_sign_in() recognises or, for the remaining rows,
    // the literal body of the service's reply. A new keyword needs its own branch there, or it
    // would be sent as a reply.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("reauth");
    QTest::addColumn<QString>("text");
    // Apart from an unreachable service and a refusing store, all failures share this text,
    // including status 500 and a 200 reply from which no token can be read.
    const QString refused = QStringLiteral("Invalid credentials.");
    const QString unreachable
        = QStringLiteral("Corvane cannot reach the service. Check your connection and try again.");
    QTest::newRow("wrong password") << "wrong password" << false << refused;
    QTest::newRow("unknown user") << "unknown user" << false << refused;
    QTest::newRow("service down") << "down" << false << unreachable;
    QTest::newRow("service error") << "500" << false << refused;
    QTest::newRow("answer without user") << "{\"message\":\"ok\"}" << false << refused;
    QTest::newRow("user that is no object") << "{\"user\":\"alice\"}" << false << refused;
    QTest::newRow("user without token") << "{\"user\":{\"id\":1}}" << false << refused;
    QTest::newRow("answer that is no JSON") << "welcome" << false << refused;
    QTest::newRow("re-authentication, wrong password") << "wrong password" << true << refused;
    QTest::newRow("re-authentication, user without token")
        << "{\"user\":{\"id\":1}}" << true << refused;
    QTest::newRow("re-authentication, service down") << "down" << true << unreachable;
    // The service accepted the sign-in, but the password cannot be kept: the
    // configuration would name an account whose password the store lacks.
    QTest::newRow("re-authentication, store refuses the password")
        << "store refuses" << true
        << "Your password could not be saved in the system's credential store, so the "
           "sign-in was not completed.";
}

void TestLoginDialog::failed_sign_in()
{
    QFETCH(QString, failure);
    QFETCH(bool, reauth);
    QFETCH(QString, text);
    // Must happen while the memory keyring is still in use. Once the refusing store is installed
    // below, a save would be refused.
    save_password_in_keyring(QStringLiteral("stored before"));
    const QByteArray saved_before = test::read_bytes(CONFIG_PATH());
    const QString login_path = QStringLiteral("/api/v1/auth/login");
    QString user = USER;
    QString password = PASSWORD;
    if (failure == QLatin1String("wrong password"))
        password = QStringLiteral("not-the-password");
    else if (failure == QLatin1String("unknown user"))
        user = QStringLiteral("mallory");
    else if (failure == QLatin1String("down"))
        m_service->stop();
    else if (failure == QLatin1String("500"))
        QVERIFY(m_service->fail_next(login_path, 500, 1, "{\"message\":\"broken\"}"));
    else if (failure == QLatin1String("store refuses"))
        m_store = std::make_unique<RefusingStore>();
    else
        QVERIFY(m_service->fail_next(login_path, 200, 1, failure.toUtf8()));

    dialogs::Script script;
    const QString title = reauth ? QStringLiteral("Verification Required") : QString();
    // An empty optional, not an empty string, is passed for a first sign-in, so the dialog uses
    // its own default title, which is checked below as "Sign In - Corvane".
    LoginDialog dialog(reauth, true,
                       reauth ? std::optional<QString>(title) : std::optional<QString>());
    dialog.show();
    type_and_sign_in(dialog, user, password);
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 1, ATTEMPT_MS);
    const dialogs::ShownBox box = script.boxes.first();
    QCOMPARE(box.icon, dialogs::BoxIcon::Warning);
    QCOMPARE(box.title, QStringLiteral("Sign In Failed"));
    QCOMPARE(box.text, text);
    // The box belongs to the dialog, so it appears over it and blocks it and not some other
    // window.
    QCOMPARE(box.parent.data(), &dialog);

    // Open for another try, as typed, in its own title; nothing stored.
    QVERIFY(dialog.isVisible());
    // Rejected is 0, which is also the result of a dialog that has not finished. Together with
    // isVisible() this says that the dialog is still open, not that it was closed by rejection.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.windowTitle(), reauth ? title : QStringLiteral("Sign In - Corvane"));
    QCOMPARE(dialog.login_line_edit->text(), user);
    QCOMPARE(dialog.password_line_edit->text(), password);
    QVERIFY(dialog.login_line_edit->isEnabled() && dialog.password_line_edit->isEnabled()
            && dialog.sign_in_button->isEnabled());
    QVERIFY(!dialog.loading_dialog->isVisible());
    // The unchanged bytes cover the file; the two lines below cover the configuration in memory,
    // where a token set before the failure was noticed would otherwise remain for a later save to
    // write out.
    QCOMPARE(test::read_bytes(CONFIG_PATH()), saved_before);
    QCOMPARE(test::meta("auth_token"), QString());
    QCOMPARE(test::meta("username"), QString());
    // With the refusing store in place the keyring thread is still occupied, so a read would not
    // be answered either and would say nothing about what is stored.
    if (!m_store)
        QCOMPARE(get_password_from_keyring(),
                 std::optional<QString>(QStringLiteral("stored before")));
}

void TestLoginDialog::one_attempt_at_a_time()
{
    dialogs::Script script;
    LoginDialog dialog;
    dialog.show();
    type_and_sign_in(dialog, USER, QStringLiteral("wrong"));
    // A QPointer becomes null when the thread object is destroyed, which lets the test watch the
    // worker's end without owning it or touching a dangling pointer.
    const QPointer<LoginThread> first = dialog.login_thread;
    // A second press, by mouse on the locked button or by a direct call,
    // starts nothing while the first attempt runs.
    QTest::mousePress(dialog.sign_in_button, Qt::LeftButton);
    // Calling login() directly gets past the disabled button, so the dialog itself has to refuse a
    // second attempt while one is running.
    dialog.login();
    QCOMPARE(dialog.login_thread, first);
    QTRY_COMPARE_WITH_TIMEOUT(script.boxes.size(), 1, ATTEMPT_MS);
    // Everything the first worker sent has arrived once it is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!first, ATTEMPT_MS);
    // Counted again after the worker is gone, because a second attempt that had been queued would
    // show up as another box by now.
    QCOMPARE(script.boxes.size(), 1);

    // The next press is a new attempt with a thread of its own.
    type_and_sign_in(dialog, USER, PASSWORD);
    // The earlier pointer is null by this time, so a non-null thread right after the press belongs
    // to the new attempt.
    QVERIFY(dialog.login_thread);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), ATTEMPT_MS);
    QCOMPARE(script.boxes.size(), 1);
}

void TestLoginDialog::token_survives_rereads_of_the_file()
{
    // The control panel re-reads config.ini every second while a verification
    // runs; here the file is re-read on every turn of the event loop. A re-read
    // between the worker's change and its save would bring back the old token.
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), QStringLiteral("stale"));
    save_config();
    QTimer rereads;
    // An interval of 0 makes the timer fire whenever the event loop has handled its pending
    // events, which gives the re-reads as many chances as possible to fall between two steps of
    // the sign-in.
    rereads.setInterval(0);
    int reads = 0;
    connect(&rereads, &QTimer::timeout, this, [&reads] {
        load_config();
        ++reads;
    });
    // Whether a re-read hits the critical moment depends on timing, so the attempt is repeated.
    // Each round builds a new dialog, because the previous one has already been accepted.
    for (int round = 0; round < 5; ++round) {
        LoginDialog dialog(false, false, QStringLiteral("Verification Required"), std::nullopt,
                           std::nullopt, USER);
        dialog.show();
        rereads.start();
        type_and_sign_in(dialog, USER, PASSWORD);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), ATTEMPT_MS);
        rereads.stop();
        const QString token = test::meta("auth_token");
        QVERIFY(token != QLatin1String("stale"));
        // Compares memory with the file: a token that was changed in memory but not saved, or
        // saved but then overwritten in memory by a re-read, makes the two differ or leaves
        // "stale" behind.
        QCOMPARE(saved_config().get(QStringLiteral("meta"), QStringLiteral("auth_token")), token);
        // Puts the old token back in both places. Otherwise the next round would start with a
        // valid token, and a sign-in that stored nothing would still pass the check against
        // "stale".
        config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), QStringLiteral("stale"));
        save_config();
    }
    // Guards the test itself: if the timer had never fired, the rounds above would have passed
    // without a single re-read taking part.
    QVERIFY(reads > 0);
}

void TestLoginDialog::closing_during_an_attempt_data()
{
    QTest::addColumn<bool>("reauth");
    QTest::addColumn<bool>("right_password");
    QTest::addColumn<bool>("destroy");
    QTest::newRow("first sign-in that succeeds: accepted once it ends") << false << true << false;
    QTest::newRow("first sign-in that fails: rejected once it ends") << false << false << false;
    // The attempt stores the new account's name and password: a dialog that
    // said "rejected" then would end the program on a configuration that
    // names the new account.
    QTest::newRow("re-authentication that succeeds: accepted, credentials stored")
        << true << true << false;
    QTest::newRow("re-authentication that fails: rejected, nothing stored")
        << true << false << false;
    QTest::newRow("destroyed: waits for its worker") << false << true << true;
}

// Closing does not cancel a running attempt. The dialog remembers the request, stays visible until
// the worker ends, and then finishes with the result the attempt really had.
void TestLoginDialog::closing_during_an_attempt()
{
    QFETCH(bool, reauth);
    QFETCH(bool, right_password);
    QFETCH(bool, destroy);
    config().set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("before"));
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), QStringLiteral("stale"));
    save_config();
    save_password_in_keyring(QStringLiteral("stored before"));
    const QByteArray saved_before = test::read_bytes(CONFIG_PATH());
    dialogs::Script script;
    auto dialog = reauth
        ? std::make_unique<LoginDialog>(true, false, QStringLiteral("Verification Required"))
        : std::make_unique<LoginDialog>();
    dialog->show();
    // Watches finished() and not accepted(), because it is emitted for both outcomes and so serves
    // the failing rows as well.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    type_and_sign_in(*dialog, USER, right_password ? PASSWORD : QStringLiteral("wrong"));
    QPointer<LoginThread> thread = dialog->login_thread;
    QVERIFY(thread);
    if (destroy) {
        // The destructor has to block until the worker has ended, since the worker would otherwise
        // report to a dialog that no longer exists. The row returns afterwards, because all
        // further checks need the dialog.
        dialog.reset();
        // The worker ended before its dialog went; its object goes with it.
        QVERIFY(!thread);
        return;
    }
    // The window's close button (and Escape) during the attempt.
    dialog->close();
    // A second request on top of close(): both have to be put off, and together they may lead to a
    // single finished() signal, which the count below checks.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QVERIFY(dialog->isVisible());
    QVERIFY(finished.wait(ATTEMPT_MS));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(dialog->result(), int(right_password ? QDialog::Accepted : QDialog::Rejected));
    QVERIFY(!dialog->isVisible());
    // Even a wrong password shows no box here, unlike in failed_sign_in(): the user has asked to
    // leave, so there is no further try to prepare for.
    QVERIFY(script.boxes.isEmpty());

    // The configuration (in memory and in the file) and the store say what happened.
    const QString token = saved_config().get(QStringLiteral("meta"), QStringLiteral("auth_token"));
    // The failing rows must leave all three places alone: the file, the configuration in memory
    // and the keyring.
    if (!right_password) {
        QCOMPARE(test::read_bytes(CONFIG_PATH()), saved_before);
        QCOMPARE(test::meta("auth_token"), QStringLiteral("stale"));
        QCOMPARE(test::meta("username"), QStringLiteral("before"));
        QCOMPARE(get_password_from_keyring(),
                 std::optional<QString>(QStringLiteral("stored before")));
        return;
    }
    QVERIFY(token != QLatin1String("stale"));
    QCOMPARE(test::meta("auth_token"), token);
    QVERIFY(api::get_computers().has_value());
    // A first sign-in that succeeds renews the token but keeps the name "before" and its password;
    // a re-authentication replaces them with "alice" and "alice-password". Closing early changes
    // nothing in this division.
    const QString user = reauth ? USER : QStringLiteral("before");
    QCOMPARE(saved_config().get(QStringLiteral("meta"), QStringLiteral("username")), user);
    QCOMPARE(test::meta("username"), user);
    QCOMPARE(get_password_from_keyring(),
             std::optional<QString>(reauth ? PASSWORD : QStringLiteral("stored before")));
}

int main(int argc, char **argv)
{
    // Constructed before the test object and any dialog, because Qt allows no widget without an
    // application object. The command line goes to QtTest, which takes its own options from it.
    Application app;
    TestLoginDialog test;
    // qExec() returns 0 when no test failed and a non-zero value otherwise, so the exit code tells
    // the caller of the program how the run went.
    return QTest::qExec(&test, argc, argv);
}

#include "test_login_dialog.moc"
