// The welcome dialog, the computer chooser and the full-disk request, against
// the development service and the real engine.
#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "core/initializethread.h"
#include "core/paths.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/choosecomputerdialog.h"
#include "gui/dialogs.h"
#include "gui/requestfulldiskdialog.h"
#include "gui/restoredialog.h"
#include "gui/welcomedialog.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"
#include "tests/support/temphome.h"

#include <QComboBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace corvane;
using test::ClientFixture;

namespace {

// Upper limit in milliseconds, three minutes, for waits that cover a whole set-up run. A wait ends
// as soon as its condition holds, so the size of this number costs time only when a run hangs or
// fails.
constexpr int SET_UP_MS = 180000;

// A computer of the account, made through the service client.
QString add_account_computer(const QString &name)
{
    const api::CreateResult created = api::create_new_computer(
        ClientFixture::USER, ClientFixture::PASSWORD, name, QStringLiteral("Test-OS"));
    // A refused creation leaves `computer` empty and is passed on as an empty string, since
    // dereferencing the optional then would be undefined. Tests that rely on the computer check
    // the id with isEmpty() first.
    return created.computer ? api::record_id(*created.computer) : QString();
}

int computers_on_service()
{
    // A list that could not be fetched counts as 0, the same as an account without computers. A
    // test that expects 1 therefore also proves that the list could be read.
    return int(api::get_computers().value_or(QJsonArray()).size());
}

// The texts in index order, so that one comparison with a QStringList checks the number of
// entries, their wording and their order.
QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

} // namespace

// Checks three dialogs in isolation from one another: QTest calls init() and cleanup() around each
// test function, and again around each of its data rows, so no row sees computers or settings left
// by the one before. A slot ending in _data supplies the rows for the slot of the same name
// without the ending. The slots are found through the meta-object, which is why the moc output is
// included at the end. Server faults, the language and stored settings are put in place before a
// dialog is constructed, because the constructors already act on them.
class TestFirstRunDialogs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void object_names_data();
    void object_names();

    void welcome_texts_data();
    void welcome_texts();
    void welcome_terms_link();
    void welcome_restore_link_data();
    void welcome_restore_link();
    void welcome_sets_the_computer_up();
    void welcome_set_up_fails();
    void welcome_restore_files_data();
    void welcome_restore_files();

    void chooser_texts_data();
    void chooser_texts();
    void chooser_lists_data();
    void chooser_lists();
    void chooser_continue();

    void full_disk_texts_data();
    void full_disk_texts();
    void full_disk_ways_out_data();
    void full_disk_ways_out();

private:
    // Made in init() and dropped in cleanup(), so its lifetime is one data row. Tests reach the
    // service through it to stop it or to arm a failing answer.
    std::unique_ptr<ClientFixture> m_fixture;
};

void TestFirstRunDialogs::init()
{
    // Signed in as at the end of the first sign-in: a token, not set up yet.
    m_fixture = std::make_unique<ClientFixture>(false);
    // A failed check in init() keeps QTest from running the test function for that row, so the
    // tests can take a started service for granted.
    QVERIFY2(m_fixture->start(), qPrintable(m_fixture->error()));
    // The expected texts depend on the language, so each row starts in English whatever the row
    // before it used. Tests that want German switch after this point and need not switch back.
    test::use_language(QStringLiteral("en"));
    // Installs a function that takes the platform and does nothing, so a set-up started by a test
    // loads no scripts through this hook. It is a global setting, hence the reset in cleanup().
    set_load_scripts([](Platform) {});
}

void TestFirstRunDialogs::cleanup()
{
    set_load_scripts({});
    m_fixture.reset();
}

void TestFirstRunDialogs::object_names_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    // Each row names a dialog, a child widget and the exact class of that child. `skip_button` is
    // listed as a QLabel on purpose: it is a link, not a push button, and other tests activate it
    // through linkActivated.
    const QList<std::tuple<const char *, const char *, const char *>> rows = {
        {"WelcomeDialog", "logo_label", "QLabel"},
        {"WelcomeDialog", "label_2", "QLabel"},
        {"WelcomeDialog", "label_3", "QLabel"},
        {"WelcomeDialog", "label_4", "QLabel"},
        {"WelcomeDialog", "terms_of_service_label", "QLabel"},
        {"WelcomeDialog", "groupBox", "QGroupBox"},
        {"WelcomeDialog", "account_label", "QLabel"},
        {"WelcomeDialog", "start_backing_up_button", "QPushButton"},
        {"WelcomeDialog", "restore_files_label", "QLabel"},
        {"ChooseComputerDialog", "heading_label", "QLabel"},
        {"ChooseComputerDialog", "computers_combo_box", "QComboBox"},
        {"ChooseComputerDialog", "continue_button", "QPushButton"},
        {"RequestFullDiskDialog", "label_3", "QLabel"},
        {"RequestFullDiskDialog", "guide_label", "QLabel"},
        {"RequestFullDiskDialog", "screenshot_label", "QLabel"},
        {"RequestFullDiskDialog", "open_button", "QPushButton"},
        {"RequestFullDiskDialog", "skip_button", "QLabel"},
    };
    // The tag joins both names, as in "WelcomeDialog label_3", because a child name alone is not
    // unique: `label_3` also occurs in RequestFullDiskDialog.
    for (const auto &[dialog, name, kind] : rows)
        QTest::newRow(
            qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(dialog), QLatin1String(name))))
            << dialog << name << kind;
}

void TestFirstRunDialogs::object_names()
{
    QFETCH(QString, dialog);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    // Held by the base class so that one set of checks serves all three dialogs. A name that
    // matches neither of the first two branches builds the full-disk dialog, and the comparison of
    // objectName() below then exposes a misspelt row.
    std::unique_ptr<QDialog> window;
    if (dialog == QLatin1String("WelcomeDialog"))
        window = std::make_unique<WelcomeDialog>(ClientFixture::USER, ClientFixture::PASSWORD);
    else if (dialog == QLatin1String("ChooseComputerDialog"))
        window = std::make_unique<ChooseComputerDialog>(
            ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("Pick one."));
    else
        window = std::make_unique<RequestFullDiskDialog>();
    QCOMPARE(window->objectName(), dialog);
    // The search is recursive, so children inside the group box are found too. Asking for a plain
    // QWidget keeps a widget of the wrong class from looking like a missing one; the class is
    // compared separately.
    QWidget *widget = window->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
    // Labels also carry their object name as accessible description. For buttons, the combo box
    // and the group box the cast gives null and this check is passed over.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->accessibleDescription(), name);
}

void TestFirstRunDialogs::welcome_texts_data()
{
    QTest::addColumn<QString>("language");
    // True for a user who already has a configuration file on this computer. It selects the
    // greeting and also decides how the fourth text is checked.
    QTest::addColumn<bool>("returning");
    // title, label_3, label_4, terms (sentence or plain text), account, start, restore
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("en, first visit")
        << "en" << false
        << QStringList {"Welcome - Corvane",
                        "Welcome!",
                        "Corvane will securely backup this entire computer to the cloud.",
                        "terms of service",
                        "Account: alice",
                        "Start Backing Up",
                        "Restore Files"};
    // For a returning user the fourth entry is the label's whole sentence, not a link text as in
    // the first-visit rows.
    QTest::newRow("en, returning user")
        << "en" << true
        << QStringList {"Welcome - Corvane",
                        "Welcome back!",
                        "It seems you have previous backups running under this account username.",
                        "Please hit start backing up to continue your backups on this account.",
                        "Account: alice",
                        "Start Backing Up",
                        "Restore Files"};
    QTest::newRow("de, first visit")
        << "de" << false
        << QStringList {
               "Willkommen - Corvane",
               "Willkommen!",
               "Corvane sichert den gesamten Computer zuverlässig und geschützt in der Cloud.",
               "Nutzungsbedingungen",
               "Konto: alice",
               "Sicherung starten",
               "Dateien wiederherstellen"};
    QTest::newRow("de, returning user")
        << "de" << true
        << QStringList {"Willkommen - Corvane",
                        "Willkommen zurück!",
                        "Offenbar gibt es unter diesem Benutzernamen bereits frühere Sicherungen.",
                        "Klicken Sie auf „Sicherung starten“, um Ihre Sicherungen mit diesem Konto "
                        "fortzusetzen.",
                        "Konto: alice",
                        "Sicherung starten",
                        "Dateien wiederherstellen"};
    // Linux backs up the home folder, and the welcome says so.
    QTest::newRow("en, first visit on Linux")
        << "en" << false
        << QStringList {"Welcome - Corvane",
                        "Welcome!",
                        "Corvane will securely backup your home folder to the cloud.",
                        "terms of service",
                        "Account: alice",
                        "Start Backing Up",
                        "Restore Files"};
    // The ending "on Linux" in the tag is read by the test to select the platform, so rewording it
    // would run this row as Windows and compare the wrong sentence.
    QTest::newRow("de, first visit on Linux")
        << "de" << false
        << QStringList {"Willkommen - Corvane",
                        "Willkommen!",
                        "Corvane sichert Ihren Benutzerordner zuverlässig und geschützt in der "
                        "Cloud.",
                        "Nutzungsbedingungen",
                        "Konto: alice",
                        "Sicherung starten",
                        "Dateien wiederherstellen"};
}

void TestFirstRunDialogs::welcome_texts()
{
    QFETCH(QString, language);
    QFETCH(bool, returning);
    QFETCH(QStringList, texts);
    // The platform comes from the row, not from the system the test runs on: "de, first visit on
    // Linux" gives Linux, and "de, first visit" gives Windows. Both wordings are thus checked on
    // any machine.
    const Platform platform = QString::fromLatin1(QTest::currentDataTag()).endsWith(u"on Linux")
        ? Platform::Linux
        : Platform::Windows;
    test::use_language(language);
    // The presence of this user's configuration file is what makes the dialog greet a returning
    // user. It has to be on disk before the dialog is constructed, as the texts are compared right
    // afterwards.
    if (returning)
        fresh_config().write_file(user_config_path(ClientFixture::USER));
    WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, nullptr, platform);
    QCOMPARE(dialog.windowTitle(), texts.at(0));
    QCOMPARE(dialog.label_3->text(), texts.at(1));
    QCOMPARE(dialog.label_4->text(), texts.at(2));
    // A returning user gets a plain sentence that is compared in full. A first visit gets markup,
    // of which just the link words and the address are checked, so the wording around the link is
    // not pinned down here.
    if (returning) {
        QCOMPARE(dialog.terms_of_service_label->text(), texts.at(3));
        QCOMPARE(dialog.terms_of_service_label->textFormat(), Qt::PlainText);
    } else {
        // The translated link words, linked where they stand in the sentence.
        const QString terms = dialog.terms_of_service_label->text();
        // For the first English row the piece looked for is `">terms of service</span></a>`. The
        // tags on both sides prove that exactly these words form the end of the link, not merely
        // that they occur somewhere in the sentence.
        QVERIFY2(
            terms.contains(QStringLiteral("\">") + texts.at(3) + QStringLiteral("</span></a>")),
            qPrintable(terms));
        QVERIFY2(terms.contains(TERMS_URL()), qPrintable(terms));
        QCOMPARE(dialog.terms_of_service_label->textFormat(), Qt::RichText);
    }
    QCOMPARE(dialog.account_label->text(), texts.at(4));
    // The button text may hold a keyboard shortcut marker, which is taken out so the rows can list
    // the text as the user reads it.
    QCOMPARE(without_mnemonic(dialog.start_backing_up_button->text()), texts.at(5));
    // With the angle brackets, as in `>Restore Files<`, the words must be the complete content of
    // their element; a longer link text would not match.
    QVERIFY(dialog.restore_files_label->text().contains(QStringLiteral(">") + texts.at(6)
                                                        + QLatin1Char('<')));
    QCOMPARE(dialog.label_2->text(), QStringLiteral("Corvane"));
    QCOMPARE(dialog.label_2->font().pointSize(), 19);
    QVERIFY(test::shows_image(dialog.logo_label, LOGO_PATH(), QSize(20, 20)));
    // The window opens exactly at its minimum size, so a layout that needs more room in one of the
    // languages shows up here as a larger size.
    QCOMPARE(dialog.size(), QSize(500, 350));
    QCOMPARE(dialog.minimumSize(), QSize(500, 350));
    QCOMPARE(dialog.start_backing_up_button->minimumSize(), QSize(154, 24));
    // The main action: reached by Tab, pressed by Enter.
    QCOMPARE(dialog.start_backing_up_button->focusPolicy(), Qt::StrongFocus);
    QVERIFY(dialog.start_backing_up_button->isDefault());
    // The sentences differ in length between languages. Labels that wrap grow downwards instead of
    // demanding more width than the window has.
    QVERIFY(dialog.label_3->wordWrap() && dialog.label_4->wordWrap()
            && dialog.terms_of_service_label->wordWrap());
    QVERIFY(dialog.groupBox->title().isEmpty());
    QVERIFY(dialog.groupBox->styleSheet().contains(QLatin1String("rgba(255,255,255,0.1)")));
    QVERIFY(dialog.account_label->styleSheet().contains(QLatin1String("background: none")));
    QCOMPARE(dialog.username, ClientFixture::USER);
    QCOMPARE(dialog.password, ClientFixture::PASSWORD);
    // The worker thread is created together with the dialog and already knows the user, but it
    // must not run until the button is pressed: merely opening the welcome dialog sets nothing up.
    QVERIFY(dialog.initialize_thread);
    QCOMPARE(dialog.initialize_thread->username, ClientFixture::USER);
    QVERIFY(!dialog.initialize_thread->isRunning());
}

void TestFirstRunDialogs::welcome_terms_link()
{
    // Collects the addresses opened and the message boxes shown, for the checks to read. It has to
    // exist before the action that causes them.
    dialogs::Script script;
    // A user name is shown as it was typed, never read as markup.
    WelcomeDialog dialog(QStringLiteral("<b>alice</b>"), ClientFixture::PASSWORD);
    QCOMPARE(dialog.account_label->textFormat(), Qt::PlainText);
    QCOMPARE(dialog.account_label->text(), QStringLiteral("Account: <b>alice</b>"));
    // The signal is emitted directly because a real click would have to hit the link at a position
    // that depends on font and language.
    emit dialog.terms_of_service_label->linkActivated(TERMS_URL());
    QCOMPARE(script.opened_urls, QList<QUrl> {QUrl(TERMS_URL())});
    QVERIFY(TERMS_URL().endsWith(QLatin1String("/legal/index_qz.html#terms")));
}

void TestFirstRunDialogs::welcome_restore_link_data()
{
    // Either one of the keywords none, one, 500 and down, or the literal body the service is to
    // answer with. The row `{"backups":7}` is such a body: valid JSON whose list is a number.
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no computers") << "none" << false;
    QTest::newRow("one computer") << "one" << true;
    QTest::newRow("list refused") << "500" << false;
    QTest::newRow("answer that is no JSON") << "not json" << false;
    QTest::newRow("computers that are no list") << "{\"backups\":7}" << false;
    QTest::newRow("service down") << "down" << false;
}

void TestFirstRunDialogs::welcome_restore_link()
{
    QFETCH(QString, account);
    QFETCH(bool, shown);
    const QString list_path = QStringLiteral("/api/v1/backups/get_my");
    // Four keywords are sorted out first; whatever remains is sent as the body of an answer with
    // status 200. That covers answers that succeed as HTTP but hold no usable list. All of this is
    // arranged before the dialog is built, since its constructor asks for the list.
    if (account == QLatin1String("one"))
        QVERIFY(!add_account_computer(QStringLiteral("old-desk")).isEmpty());
    else if (account == QLatin1String("500"))
        QVERIFY(m_fixture->service().fail_next(list_path, 500));
    else if (account == QLatin1String("down"))
        m_fixture->service().stop();
    else if (account != QLatin1String("none"))
        QVERIFY(m_fixture->service().fail_next(list_path, 200, 1, account.toUtf8()));
    WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD);
    // isHidden() is used because the dialog is never shown: isVisible() would be false for every
    // child, whereas isHidden() tells whether the label itself was hidden.
    QCOMPARE(!dialog.restore_files_label->isHidden(), shown);
}

void TestFirstRunDialogs::welcome_sets_the_computer_up()
{
    dialogs::Script script;
    WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD);
    dialog.show();
    // The spy is connected before the press so that no emission can be missed.
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Just the press is sent, without a release, and the dialog reacts to it at once: the two
    // checks that follow need no event loop in between.
    QTest::mousePress(dialog.start_backing_up_button, Qt::LeftButton);
    QVERIFY(!dialog.isEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Initializing. Please Wait (up to 5 min)..."));
    // Neither a second press nor closing the window cuts the set-up short.
    dialog.initialize();
    // reject() is what the Escape key calls, and close() is what the window frame leads to. Both
    // have to be ignored while the thread works, or the dialog would be gone before the result
    // arrives.
    dialog.reject();
    dialog.close();
    QVERIFY(dialog.isVisible());

    // wait() runs the event loop, which the thread's signals need in order to reach the dialog. It
    // returns false if the time runs out.
    QVERIFY(accepted.wait(SET_UP_MS));
    // Exactly one acceptance shows that the extra initialize() call above started no second run.
    // The single computer counted on the service at the end confirms it from the other side.
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(script.boxes.isEmpty());
    QCOMPARE(test::meta("initialized"), QStringLiteral("yes"));
    QCOMPARE(test::meta("username"), ClientFixture::USER);
    QCOMPARE(computers_on_service(), 1);
}

void TestFirstRunDialogs::welcome_set_up_fails()
{
    dialogs::Script script;
    // Armed before the set-up starts. The body of this answer, "storage is closed", is followed
    // all the way into the text of the message box below.
    QVERIFY(m_fixture->service().fail_next(QStringLiteral("/api/v1/backups/create"), 500, 1,
                                           "storage is closed"));
    WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Connected before exec(), because the application is told to end while the dialog is still
    // being dealt with.
    QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
    test::ModalDriver driver(SET_UP_MS);
    // exec() blocks this function, so the press is handed over beforehand and carried out once the
    // welcome dialog is up.
    driver.then<WelcomeDialog>([](WelcomeDialog *welcome) {
        QTest::mousePress(welcome->start_backing_up_button, Qt::LeftButton);
    });
    const int result = dialog.exec();
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    // The run's `initialized` has arrived by now (the thread has ended and
    // everything it sent is delivered), and it did not accept the dialog.
    QVERIFY(dialog.initialize_thread->wait(SET_UP_MS));
    // Signals from another thread wait as posted events in this one. Without delivering them here,
    // the count of 0 for `accepted` could be right merely because the signal had not been handled
    // yet.
    QCoreApplication::sendPostedEvents();
    test::settle_application_exit();

    // 0 is QDialog::Rejected: a failed set-up must not look like a finished one to the caller of
    // exec().
    QCOMPARE(result, 0);
    QCOMPARE(accepted.size(), 0);
    // The application was told to end (with 0), after exactly one box.
    QVERIFY(quitting.size() >= 1);
    // A mismatch ends the test function here, so first() below is not reached with an empty list.
    QCOMPARE(script.boxes.size(), 1);
    const dialogs::ShownBox box = script.boxes.first();
    QCOMPARE(box.icon, dialogs::BoxIcon::Critical);
    QCOMPARE(box.title, QStringLiteral("Backup Creation Failed"));
    // The title, a colon and the service's own answer: "Backup Creation Failed" plus "storage is
    // closed".
    QCOMPARE(box.text, QStringLiteral("Backup Creation Failed: storage is closed"));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.default_button, QMessageBox::Ok);
    // The stored flag stays at "no" after a failure, where the successful run above leaves "yes".
    QCOMPARE(test::meta("initialized"), QStringLiteral("no"));
}

void TestFirstRunDialogs::welcome_restore_files_data()
{
    QTest::addColumn<bool>("choose");
    QTest::newRow("computer chosen") << true;
    QTest::newRow("chooser closed") << false;
}

void TestFirstRunDialogs::welcome_restore_files()
{
    QFETCH(bool, choose);
    const QString old_id = add_account_computer(QStringLiteral("old-desk"));
    QVERIFY(!old_id.isEmpty());
    // Switched before the dialog is built, so that the heading handed to the chooser is also
    // checked in translation.
    test::use_language(QStringLiteral("de"));
    WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD);
    dialog.show();
    QVERIFY(!dialog.restore_files_label->isHidden());
    // Empty means that Continue was not pressed, which is a different outcome from an empty id.
    // The lambda below fills it by reference.
    std::optional<QString> chosen;
    test::ModalDriver driver;
    // Runs while the chooser is open, inside the linkActivated call further down. A QCOMPARE that
    // fails in here records the failure but leaves just the lambda, not the test function.
    driver.then<ChooseComputerDialog>([&](ChooseComputerDialog *chooser) {
        QCOMPARE(chooser->parentWidget(), &dialog);
        QCOMPARE(without_mnemonic(chooser->heading_label->text()),
                 QStringLiteral("Wählen Sie den Computer, von dem Sie wiederherstellen möchten."));
        QCOMPARE(combo_texts(chooser->computers_combo_box), QStringList {"old-desk"});
        // The id is copied straight after the press, while the chooser still exists; the pointer
        // must not be kept beyond this step.
        if (choose) {
            QTest::mousePress(chooser->continue_button, Qt::LeftButton);
            chosen = chooser->computer_id;
        } else {
            chooser->reject();
        }
    });
    // The chosen computer's restore dialog opens over the welcome dialog, with
    // the credentials just used; closing it comes back here.
    dialogs::Script boxes;
    // This step is added only when a computer gets chosen. With the chooser closed no restore
    // dialog appears, and a step waiting for one would never be carried out.
    if (choose)
        driver.then<RestoreDialog>([&](RestoreDialog *restore) {
            QCOMPARE(restore->parentWidget(), &dialog);
            QCOMPARE(restore->computer_id, old_id);
            QCOMPARE(restore->username, ClientFixture::USER);
            QCOMPARE(restore->password, ClientFixture::PASSWORD);
            restore->reject();
        });
    // The handler runs within this call, so by the time it returns both dialogs have opened and
    // closed, and the driver can be asked for its outcome.
    emit dialog.restore_files_label->linkActivated(QStringLiteral("#"));
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(chosen, choose ? std::optional<QString>(old_id) : std::nullopt);
    // Back to the welcome dialog as it was.
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.isEnabled());
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Willkommen - Corvane"));
    // Neither running nor finished means never started: going through the restore path must not
    // begin a set-up.
    QVERIFY(!dialog.initialize_thread->isRunning() && !dialog.initialize_thread->isFinished());
}

void TestFirstRunDialogs::chooser_texts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("button");
    QTest::newRow("en") << "en"
                        << "Choose Computer - Corvane"
                        << "Continue";
    QTest::newRow("de") << "de"
                        << "Computer auswählen - Corvane"
                        << "Weiter";
}

void TestFirstRunDialogs::chooser_texts()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, button);
    test::use_language(language);
    ChooseComputerDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                                QStringLiteral("From which computer?"));
    QCOMPARE(dialog.windowTitle(), title);
    QCOMPARE(without_mnemonic(dialog.continue_button->text()), button);
    // The heading is the caller's text and is shown unchanged, which is why it stays English in
    // the German row.
    QCOMPARE(dialog.heading_label->text(), QStringLiteral("From which computer?"));
    // The heading is the list's label.
    QCOMPARE(dialog.heading_label->buddy(), dialog.computers_combo_box);
    QCOMPARE(dialog.computers_combo_box->accessibleName(), QStringLiteral("From which computer?"));
    QCOMPARE(dialog.size(), QSize(400, 150));
    QCOMPARE(dialog.minimumSize(), QSize(400, 150));
    QCOMPARE(dialog.continue_button->minimumSize(), QSize(100, 24));
    QCOMPARE(dialog.continue_button->focusPolicy(), Qt::StrongFocus);
    QVERIFY(dialog.continue_button->isDefault());
    QVERIFY(dialog.computers_combo_box->styleSheet().contains(QLatin1String("#0b5ed7")));
    QCOMPARE(dialog.username, ClientFixture::USER);
    // Stays empty until Continue has been pressed with an entry selected.
    QVERIFY(!dialog.computer_id);
}

void TestFirstRunDialogs::chooser_lists_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("not set up: every computer") << "all" << QStringList {"desk", "laptop"};
    QTest::newRow("this installation's computer is never listed")
        << "own" << QStringList {"laptop"};
    QTest::newRow("list refused") << "500" << QStringList();
    QTest::newRow("answer that is no JSON") << "garbage" << QStringList();
    // The answer holds the number 5, the string "desk", an object without an id, and an object
    // with id 7 and the name "seven". The first three are dropped and the last one is still
    // listed, so a bad entry does not spoil the rest.
    QTest::newRow("entries without an id skipped") << "entries" << QStringList {"seven"};
}

void TestFirstRunDialogs::chooser_lists()
{
    QFETCH(QString, case_name);
    QFETCH(QStringList, names);
    const QString desk = add_account_computer(QStringLiteral("desk"));
    const QString laptop = add_account_computer(QStringLiteral("laptop"));
    QVERIFY(!desk.isEmpty() && !laptop.isEmpty());
    // Two real computers exist in every case. An empty list in the refused and garbage rows
    // therefore comes from the bad answer and not from an empty account. In the "own" case the
    // stored computer id is set to that of "desk", which leaves "laptop".
    const QString list_path = QStringLiteral("/api/v1/backups/get_my");
    if (case_name == QLatin1String("own"))
        config().set(QStringLiteral("meta"), QStringLiteral("computer_id"), desk);
    else if (case_name == QLatin1String("500"))
        QVERIFY(m_fixture->service().fail_next(list_path, 500));
    else if (case_name == QLatin1String("garbage"))
        QVERIFY(m_fixture->service().fail_next(list_path, 200, 1, "[[[["));
    else if (case_name == QLatin1String("entries"))
        QVERIFY(m_fixture->service().fail_next(
            list_path, 200, 1,
            "{\"backups\":[5,\"desk\",{\"name\":\"no id\"},{\"id\":7,\"name\":\"seven\"}]}"));

    ChooseComputerDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("?"));
    QCOMPARE(combo_texts(dialog.computers_combo_box), names);
    // The id travels as data of the combo box entry, next to the visible name. A numeric id must
    // come out as text: 7 in the answer becomes "7".
    QStringList ids;
    for (int i = 0; i < dialog.computers_combo_box->count(); ++i)
        ids << dialog.computers_combo_box->itemData(i).toString();
    // The two failing cases are left out because their empty lists were already compared above.
    // The extra parentheses around the list of two keep its comma from splitting the macro's
    // arguments.
    if (case_name == QLatin1String("all"))
        QCOMPARE(ids, (QStringList {desk, laptop}));
    else if (case_name == QLatin1String("own"))
        QCOMPARE(ids, QStringList {laptop});
    else if (case_name == QLatin1String("entries"))
        QCOMPARE(ids, QStringList {QStringLiteral("7")});
}

void TestFirstRunDialogs::chooser_continue()
{
    {
        // Nothing to choose: Continue leaves the chooser open and empty-handed.
        ChooseComputerDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                                    QStringLiteral("?"));
        // Shown without exec(), so the press can be made from here and the dialog examined while
        // it is still open.
        dialog.show();
        QCOMPARE(dialog.computers_combo_box->count(), 0);
        QTest::mousePress(dialog.continue_button, Qt::LeftButton);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), 0);
        QVERIFY(!dialog.computer_id);
    }
    add_account_computer(QStringLiteral("desk"));
    const QString laptop = add_account_computer(QStringLiteral("laptop"));
    ChooseComputerDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, QStringLiteral("?"));
    dialog.show();
    // Index 0 is "desk" and index 1 is "laptop", in the order of creation. Moving away from the
    // first entry proves that the selection is used and not simply the top of the list.
    dialog.computers_combo_box->setCurrentIndex(1);
    QTest::mousePress(dialog.continue_button, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.computer_id, std::optional<QString>(laptop));
}

void TestFirstRunDialogs::full_disk_texts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>(
        "texts"); // title, label_3, guide sentence start, guide word, open, skip
    // The third entry ends with an opening bracket and the fourth is the link word after it. The
    // markup between them is not listed, so the test checks the two parts separately.
    QTest::newRow("en") << "en"
                        << QStringList {
                               "Full Disk Access - Corvane",
                               "Corvane requires \"Full Disk Access\" to work properly.",
                               "Please grant it from System Preferences and restart the app (",
                               "Guide",
                               "Open System Preferences",
                               "Skip"};
    QTest::newRow("de") << "de"
                        << QStringList {"Festplattenvollzugriff - Corvane",
                                        "Corvane benötigt „Festplattenvollzugriff“, um richtig zu "
                                        "funktionieren.",
                                        "Bitte erteilen Sie ihn in den Systemeinstellungen und "
                                        "starten Sie die App neu (",
                                        "Anleitung",
                                        "Systemeinstellungen öffnen",
                                        "Überspringen"};
}

void TestFirstRunDialogs::full_disk_texts()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    test::use_language(language);
    RequestFullDiskDialog dialog;
    QCOMPARE(dialog.windowTitle(), texts.at(0));
    QCOMPARE(dialog.label_3->text(), texts.at(1));
    const QString guide = dialog.guide_label->text();
    QVERIFY2(guide.startsWith(texts.at(2)), qPrintable(guide));
    // For English the piece is `color:#fcfdff;">Guide</span></a>)`. The closing bracket belongs to
    // it, as the partner of the one at the end of the sentence start.
    QVERIFY2(guide.contains(QStringLiteral("color:#fcfdff;\">") + texts.at(3)
                            + QStringLiteral("</span></a>)")),
             qPrintable(guide));
    QCOMPARE(without_mnemonic(dialog.open_button->text()), texts.at(4));
    QVERIFY(
        dialog.skip_button->text().contains(QStringLiteral(">") + texts.at(5) + QLatin1Char('<')));
    QVERIFY(
        test::shows_image(dialog.screenshot_label, FULL_DISK_SCREENSHOT_PATH(), QSize(450, 403)));
    // The screenshot is 403 pixels high, more than the minimum height of 400, so the minimum alone
    // would not show all of it.
    QCOMPARE(dialog.minimumSize(), QSize(500, 400));
    // Tall enough for the whole screenshot.
    QVERIFY(dialog.height() >= dialog.sizeHint().height());
    QCOMPARE(dialog.open_button->minimumSize(), QSize(200, 24));
    QCOMPARE(dialog.open_button->focusPolicy(), Qt::StrongFocus);
    QVERIFY(dialog.open_button->isDefault());
    QVERIFY(dialog.label_3->wordWrap());
}

void TestFirstRunDialogs::full_disk_ways_out_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("opened"); // empty: nothing
    // The other values are those of QDialog: 1 for accepted and 0 for rejected. -1 is neither,
    // which makes it usable as a mark for a dialog that has not ended.
    QTest::addColumn<int>("result"); // -1: still open
    QTest::newRow("guide: the guide page, still open") << "guide"
                                                       << "guide page" << -1;
    // Opening the settings ends the dialog as rejected, like Escape does; of the four actions,
    // skipping is the one that accepts.
    QTest::newRow("open system preferences: the pane, rejected")
        << "open"
        << "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles" << 0;
    QTest::newRow("skip: accepted") << "skip"
                                    << "" << 1;
    QTest::newRow("escape: rejected") << "escape"
                                      << "" << 0;
}

void TestFirstRunDialogs::full_disk_ways_out()
{
    QFETCH(QString, action);
    QFETCH(QString, opened);
    QFETCH(int, result);
    // The row holds a placeholder, replaced here by the address the application itself uses.
    if (opened == QLatin1String("guide page"))
        opened = GUIDE_URL();
    dialogs::Script script;
    RequestFullDiskDialog dialog;
    dialog.show();
    // `finished` is emitted for acceptance and rejection alike, so one spy covers both ways of
    // ending.
    QSignalSpy finished(&dialog, &QDialog::finished);
    // The expectation for the guide is GUIDE_URL(), whatever the signal carries: the dialog is to
    // open the guide page by its own address.
    if (action == QLatin1String("guide"))
        emit dialog.guide_label->linkActivated(BASE_URL());
    else if (action == QLatin1String("open"))
        QTest::mousePress(dialog.open_button, Qt::LeftButton);
    else if (action == QLatin1String("skip"))
        emit dialog.skip_button->linkActivated(QStringLiteral("#"));
    else
        QTest::keyClick(&dialog, Qt::Key_Escape);
    // The whole list is compared, so an extra address fails the row as much as a missing one. Rows
    // with an empty `opened` demand that nothing was opened.
    QCOMPARE(script.opened_urls, opened.isEmpty() ? QList<QUrl>() : QList<QUrl> {QUrl(opened)});
    if (result < 0) {
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);
    } else {
        QVERIFY(!dialog.isVisible());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(dialog.result(), result);
    }
    // Compared once more as text, to make sure the address keeps its exact spelling, including the
    // part after the question mark that names the pane.
    if (action == QLatin1String("open"))
        QCOMPARE(script.opened_urls.first().toString(), opened);
}

int main(int argc, char **argv)
{
    // Widgets need an application object, so it is created first; being declared first, it is also
    // destroyed last.
    Application app;
    TestFirstRunDialogs test;
    // The return value is the number of failed tests, so the process ends with 0 when all of them
    // pass.
    return QTest::qExec(&test, argc, argv);
}

#include "test_first_run_dialogs.moc"
