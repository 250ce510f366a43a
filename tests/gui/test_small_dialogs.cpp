// The shared pieces every window uses: the look, the dialog seams, and the two
// small dialogs (please-wait and backup-started).
#include "core/paths.h"
#include "gui/application.h"
#include "gui/backupstarteddialog.h"
#include "gui/dialogs.h"
#include "gui/loadingdialog.h"
#include "gui/look.h"
#include "gui/requestfulldiskdialog.h"
#include "tests/support/gui.h"
#include "tests/support/temphome.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace corvane;

// Runs as a Qt Test object: the slots ending in _data fill tables, and the slot named without that
// ending runs once for each row. Before each run init() builds a fresh home and sets English, and
// cleanup() drops the home again, so a test may switch the language or write files without undoing
// it. Widgets are built for real and read through their public members, while message boxes,
// choosers and opened links go to a dialogs::Script that answers and records them. The expected
// values are literal texts, colours and sizes, so a changed wording or style must be changed here
// too.
class TestSmallDialogs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void look_by_role_data();
    void look_by_role();
    void link_in_sentence_data();
    void link_in_sentence();
    void pixmap_scaled_exactly();

    void script_answers_and_records();

    void loading_dialog_title_and_message_data();
    void loading_dialog_title_and_message();
    void loading_dialog_cannot_be_dismissed();
    void loading_dialog_wraps_a_long_message();

    void toolkit_texts_follow_the_language();

    void backup_started_texts_data();
    void backup_started_texts();
    void backup_started_closes_on_press();

    void windows_wear_the_logo_data();
    void windows_wear_the_logo();

private:
    // Held by pointer so that each run can build and destroy its own home while the test object
    // itself lives on through all of them.
    std::unique_ptr<test::TempHome> m_home;
};

void TestSmallDialogs::init()
{
    m_home = std::make_unique<test::TempHome>(true);
    // Tests with German rows do not switch back themselves; without this line the next test would
    // find German texts.
    test::use_language(QStringLiteral("en"));
}

void TestSmallDialogs::cleanup()
{
    // Destroyed here rather than by the next assignment in init(), which would build the new home
    // while the old one still existed.
    m_home.reset();
}

// Rows list fragments instead of whole style sheets, so rules not named here can change freely. A
// fragment must match to the letter, spaces included: the hover and pressed ones also fix the
// background as the first declaration after the brace.
void TestSmallDialogs::look_by_role_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QStringList>("contains");
    QTest::newRow("window") << "window" << QStringList {"#2465b5", "#ffffff"};
    QTest::newRow("panel") << "panel"
                           << QStringList {"rgba(255,255,255,0.1)", "border-radius: 5px"};
    QTest::newRow("button") << "button"
                            << QStringList {"#fff", "#0b5ed7", ":hover { background: #f3f7fb",
                                            ":pressed { background: #cddcee", "border-radius: 5px"};
    QTest::newRow("input") << "input" << QStringList {"background: #fff", "color: #0b5ed7"};
    QTest::newRow("plain") << "plain" << QStringList {"background: none", "border: 0"};
}

void TestSmallDialogs::look_by_role()
{
    QFETCH(QString, role);
    QFETCH(QStringList, contains);
    QWidget window;
    // The role is a dynamic property named "look". The roles are set before apply_look() runs, and
    // one call on the window must style the window and its child alike.
    window.setProperty("look", QStringLiteral("window"));
    auto *child = new QLabel(&window);
    child->setProperty("look", role);
    // A sibling in the same window but without a role, to show that the walk over the children
    // leaves it alone.
    auto *untouched = new QLabel(&window);
    untouched->setStyleSheet(QStringLiteral("color: red;"));
    look::apply_look(&window);
    for (const QString &part : contains)
        QVERIFY2(child->styleSheet().contains(part), qPrintable(child->styleSheet()));
    QVERIFY(window.styleSheet().contains(QLatin1String("#2465b5")));
    // Widgets without a role keep their own style sheet.
    QCOMPARE(untouched->styleSheet(), QStringLiteral("color: red;"));
    // An unknown role yields an empty sheet and no error, so a misspelt role shows itself only by
    // the missing style.
    QVERIFY(look::style_for(QStringLiteral("no such role")).isEmpty());
}

void TestSmallDialogs::link_in_sentence_data()
{
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("expected");
    // The test passes the address with a bare ampersand, and here it must come out escaped inside
    // the href. The result is compared as a whole, so even the space at the start of the style
    // attribute counts. Each row fills %1 with its own link words.
    const QString link
        = QStringLiteral("<a href=\"https://x/t?a=1&amp;b=2\"><span style=\" "
                         "text-decoration: underline; color:#ffffff;\">%1</span></a>");
    QTest::newRow("words inside") << "I agree to the terms, ok"
                                  << "the terms"
                                  << "I agree to " + link.arg("the terms") + ", ok";
    // A translation may not contain the words looked for. The whole sentence then becomes the
    // link, so the reader can still reach the page.
    QTest::newRow("words missing: whole sentence") << "Ich stimme zu"
                                                   << "terms" << link.arg("Ich stimme zu");
    // The text around the link and the link words are both escaped, yet the words are given
    // unescaped and must still be found in the sentence.
    QTest::newRow("markup escaped") << "a <b> & \"c\""
                                    << "\"c\""
                                    << "a &lt;b&gt; &amp; " + link.arg("&quot;c&quot;");
}

void TestSmallDialogs::link_in_sentence()
{
    QFETCH(QString, sentence);
    QFETCH(QString, words);
    QFETCH(QString, expected);
    QCOMPARE(look::sentence_with_link(sentence, words, QStringLiteral("https://x/t?a=1&b=2")),
             expected);
}

void TestSmallDialogs::pixmap_scaled_exactly()
{
    const QString path = m_home->program_home() + QStringLiteral("/img.png");
    // The source is four times as wide as high. Scaling that kept the proportions would give 16 by
    // 4, so the square result below proves that both sides are stretched to the size asked for.
    QImage image(40, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(path));
    const QPixmap pixmap = get_pixmap(path, 16, 16);
    QCOMPARE(pixmap.size(), QSize(16, 16));
}

void TestSmallDialogs::script_answers_and_records()
{
    // Takes over the dialog functions for as long as it lives, so none of the calls below waits
    // for a user.
    dialogs::Script script;
    QWidget parent;
    // Nothing queued: a question answers its default (No), a plain box OK,
    // choosers and input boxes are cancelled.
    QVERIFY(!dialogs::confirm(&parent, QStringLiteral("Quit?"), QStringLiteral("Sure?")));
    QCOMPARE(dialogs::show_box(&parent, dialogs::BoxIcon::Warning, QStringLiteral("W"),
                               QStringLiteral("w")),
             QMessageBox::Ok);
    QVERIFY(dialogs::choose_folder(&parent).isEmpty());
    QVERIFY(!dialogs::input_text(&parent, QStringLiteral("Add exclusion"),
                                 QStringLiteral("Path or pattern")));

    // One answer of each kind is queued before the calls that use them; the box, folder and text
    // calls each find the answer meant for their kind.
    script.answer_box(QMessageBox::Yes);
    script.answer_folder(QStringLiteral("/tmp/target folder"));
    script.answer_text(QStringLiteral("*.iso"));
    int seen_while_open = 0;
    // Called for each box shown, adding one only for the title Logout. The failure box further
    // down adds nothing, so the count ends at 1.
    script.on_box = [&](const dialogs::ShownBox &box) {
        seen_while_open += box.title == QLatin1String("Logout");
    };
    QVERIFY(dialogs::confirm(&parent, QStringLiteral("Logout"), QStringLiteral("Sure?")));
    QCOMPARE(dialogs::choose_folder(&parent), QStringLiteral("/tmp/target folder"));
    // The optional tells a cancelled input, which has no value, from an entered text.
    QCOMPARE(dialogs::input_text(&parent, QStringLiteral("Add exclusion"),
                                 QStringLiteral("Path or pattern")),
             std::optional<QString>(QStringLiteral("*.iso")));
    dialogs::open_url(QUrl(QStringLiteral("https://example.invalid/support")));
    dialogs::critical(&parent, QStringLiteral("Backup Creation Failed"),
                      QStringLiteral("Backup Creation Failed: x"));

    QCOMPARE(seen_while_open, 1);
    // Unanswered boxes are recorded as well: Quit?, W, Logout and the failure box, in that order.
    // Index 0 is therefore the first question and index 3 the error.
    QCOMPARE(script.boxes.size(), 4);
    const dialogs::ShownBox &question = script.boxes.at(0);
    QCOMPARE(question.icon, dialogs::BoxIcon::Information);
    // Both buttons are offered but No is the default, which is why the unanswered question at the
    // top came back as false.
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);
    QCOMPARE(question.parent.data(), &parent);
    const dialogs::ShownBox &error = script.boxes.at(3);
    QCOMPARE(error.icon, dialogs::BoxIcon::Critical);
    QCOMPARE(error.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(error.default_button, QMessageBox::Ok);
    QCOMPARE(error.text, QStringLiteral("Backup Creation Failed: x"));
    // Two, because the cancelled request counts just like the answered one; the same holds for the
    // text requests.
    QCOMPARE(script.folder_requests, 2);
    QCOMPARE(script.text_requests.size(), 2);
    QCOMPARE(script.text_requests.at(0).first, QStringLiteral("Add exclusion"));
    QCOMPARE(script.opened_urls,
             QList<QUrl> {QUrl(QStringLiteral("https://example.invalid/support"))});

    // A script made inside another answers until it goes; then the outer one does again.
    {
        dialogs::Script inner;
        inner.answer_box(QMessageBox::Yes);
        QVERIFY(dialogs::confirm(&parent, QStringLiteral("T"), QStringLiteral("t")));
        QCOMPARE(inner.boxes.size(), 1);
    }
    dialogs::information(&parent, QStringLiteral("I"), QStringLiteral("i"));
    // The four from before and the box just shown. The one answered by the inner script was
    // recorded there and not here.
    QCOMPARE(script.boxes.size(), 5);
}

void TestSmallDialogs::loading_dialog_title_and_message_data()
{
    QTest::addColumn<QString>("language");
    // Optional, because a title or message left out differs from an empty one. The rows must spell
    // out the optional type: a bare literal would be stored as a QString and not match the column.
    QTest::addColumn<std::optional<QString>>("title");
    QTest::addColumn<std::optional<QString>>("message");
    QTest::addColumn<QString>("shown_title");
    QTest::addColumn<QString>("shown_message");
    const std::optional<QString> none;
    QTest::newRow("defaults: the title twice") << "en" << none << none << "Loading. Please Wait..."
                                               << "Loading. Please Wait...";
    QTest::newRow("defaults in German") << "de" << none << none << "Wird geladen. Bitte warten..."
                                        << "Wird geladen. Bitte warten...";
    // With no message given, the label repeats the title, whether that is the default or the
    // caller's own.
    QTest::newRow("title only") << "en" << std::optional<QString>("Restoring. Please Wait...")
                                << none << "Restoring. Please Wait..."
                                << "Restoring. Please Wait...";
    QTest::newRow("title and message")
        << "en" << std::optional<QString>("Retrieving Backups. Please Wait...")
        << std::optional<QString>("We're retrieving your backups")
        << "Retrieving Backups. Please Wait..."
        << "We're retrieving your backups";
    // Guards against testing the message for emptiness instead of for presence, which would put
    // the title "T" in the label.
    QTest::newRow("empty message is a message")
        << "en" << std::optional<QString>("T") << std::optional<QString>("") << "T"
        << "";
}

void TestSmallDialogs::loading_dialog_title_and_message()
{
    QFETCH(QString, language);
    QFETCH(std::optional<QString>, title);
    QFETCH(std::optional<QString>, message);
    QFETCH(QString, shown_title);
    QFETCH(QString, shown_message);
    // Must come before the dialog is built, since the default texts are expected in this language
    // straight after construction.
    test::use_language(language);
    // Declared before the dialog so that it is destroyed after it. The other way round, the owner
    // would delete a child that lives on the stack.
    QWidget owner;
    LoadingDialog dialog(&owner, title, message);
    QCOMPARE(dialog.objectName(), QStringLiteral("LoadingDialog"));
    QCOMPARE(dialog.windowTitle(), shown_title);
    QCOMPARE(dialog.message_label->text(), shown_message);
    QCOMPARE(dialog.parentWidget(), &owner);
    // The size equals the minimum for every row, even with an empty message: short texts must not
    // change the window's size.
    QCOMPARE(dialog.size(), QSize(400, 100));
    QCOMPARE(dialog.minimumSize(), QSize(400, 100));
    // A busy bar: no maximum, so Qt draws it moving without a value.
    QCOMPARE(dialog.progressBar->minimum(), 0);
    QCOMPARE(dialog.progressBar->maximum(), 0);
    QCOMPARE(dialog.windowType(), Qt::Sheet);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(dialog.styleSheet().contains(QLatin1String("#2465b5")));
}

void TestSmallDialogs::loading_dialog_cannot_be_dismissed()
{
    QWidget owner;
    owner.show();
    LoadingDialog dialog(&owner);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Two ways out are tried: Escape, which QDialog turns into a reject, and close(), which
    // returns false when the window refuses.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.close());
    QVERIFY(dialog.isVisible());
    // Only the owner ends it, and may show it again.
    dialog.hide();
    QVERIFY(!dialog.isVisible());
    dialog.show();
    QVERIFY(dialog.isVisible());
}

void TestSmallDialogs::loading_dialog_wraps_a_long_message()
{
    QWidget owner;
    const QString message = QStringLiteral(
        "We're retrieving your backups for the first time on this computer. Depending on your "
        "backup "
        "size and internet speed, this may take up to an hour. Thanks for your patience :-)");
    LoadingDialog dialog(&owner, QStringLiteral("Retrieving Backups. Please Wait..."), message);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.message_label->wordWrap());
    const int line = dialog.message_label->fontMetrics().lineSpacing();
    // Word wrap alone does not prove that the text has room. With a line spacing of 17, for
    // example, the label must be at least 34 high, so that two lines fit.
    QVERIFY2(dialog.message_label->height() >= 2 * line,
             qPrintable(QStringLiteral("label height %1, line %2")
                            .arg(dialog.message_label->height())
                            .arg(line)));
    // The long text must make the window grow in height, not width; one pixel of tolerance is
    // allowed.
    QVERIFY(dialog.width() <= 400 + 1);
}

void TestSmallDialogs::toolkit_texts_follow_the_language()
{
    // Qt's own words (a message box's Yes and No) come in the chosen language
    // too, and go back to English with it.
    const auto yes_text = [] {
        // Built anew on each call, so that the button takes its text from the language set at that
        // moment.
        QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("t"),
                        QMessageBox::Yes | QMessageBox::No);
        return box.button(QMessageBox::Yes)->text();
    };
    test::use_language(QStringLiteral("de"));
    QCOMPARE(yes_text(), QStringLiteral("&Ja"));
    test::use_language(QStringLiteral("en"));
    QCOMPARE(yes_text(), QStringLiteral("&Yes"));
}

void TestSmallDialogs::backup_started_texts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts"); // title, label_3, label_4, label, close_button
    // The order matters: backup_started_texts() reads these by index, so a text inserted in the
    // middle shifts all that follow.
    QTest::newRow("en") << "en"
                        << QStringList {
                               "Backup Started - Corvane", "Backup Started!",
                               "Corvane is now backing up your computer in the background.",
                               "You can safely close this window.", "Close"};
    QTest::newRow("de") << "de"
                        << QStringList {"Sicherung gestartet - Corvane", "Sicherung gestartet!",
                                        "Corvane sichert Ihren Computer jetzt im Hintergrund.",
                                        "Sie können dieses Fenster gefahrlos schließen.",
                                        "Schließen"};
}

void TestSmallDialogs::backup_started_texts()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    test::use_language(language);
    BackupStartedDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("BackupStartedDialog"));
    QCOMPARE(dialog.windowTitle(), texts.at(0));
    QCOMPARE(dialog.label_3->text(), texts.at(1));
    QCOMPARE(dialog.label_4->text(), texts.at(2));
    QCOMPARE(dialog.label->text(), texts.at(3));
    // The button text may carry an ampersand for its keyboard shortcut; it is stripped so that the
    // table can hold the plain word.
    QCOMPARE(without_mnemonic(dialog.close_button->text()), texts.at(4));
    // The program's name is the same in every language, so it is compared here and not listed in
    // the table.
    QCOMPARE(dialog.label_2->text(), QStringLiteral("Corvane"));
    QCOMPARE(dialog.label_2->font().pointSize(), 19);
    QVERIFY(test::shows_image(dialog.logo_label, LOGO_PATH(), QSize(20, 20)));
    QVERIFY(test::shows_image(dialog.check_label, CHECK_PATH(), QSize(20, 20)));
    QCOMPARE(dialog.minimumSize(), QSize(500, 350));
    // Reached from the keyboard: it takes the focus and Enter presses it.
    QCOMPARE(dialog.close_button->focusPolicy(), Qt::StrongFocus);
    QVERIFY(dialog.close_button->isDefault());
    QVERIFY(dialog.label_3->wordWrap());
    // These two fragments also appear in the button and panel rows of look_by_role_data(), and
    // show that the dialog's widgets received those styles.
    QVERIFY(dialog.close_button->styleSheet().contains(QLatin1String(":pressed")));
    QVERIFY(dialog.label_4->styleSheet().contains(QLatin1String("rgba(255,255,255,0.1)")));
    // Labels are found by their description, which their object name gives.
    QCOMPARE(dialog.label_3->accessibleDescription(), QStringLiteral("label_3"));
}

void TestSmallDialogs::backup_started_closes_on_press()
{
    BackupStartedDialog dialog;
    // Neither Accepted (1) nor Rejected (0), so the start value cannot pass for a real result.
    int result = -1;
    // exec() blocks, so the press is queued first and runs once the dialog's own event loop turns.
    // If the press did not close the dialog, exec() would not return and the test would hang
    // instead of failing at the comparison.
    QTimer::singleShot(0, &dialog, [&dialog] {
        // Mouse button down is enough: the button acts on pressed, not on a completed click.
        QTest::mousePress(dialog.close_button, Qt::LeftButton);
    });
    result = dialog.exec();
    QCOMPARE(result, int(QDialog::Accepted));
}

int main(int argc, char **argv)
{
    // Must exist before any widget is made. The command line goes to qExec(), whose result, the
    // number of failed tests, becomes the exit code.
    Application app;
    TestSmallDialogs test;
    return QTest::qExec(&test, argc, argv);
}

void TestSmallDialogs::windows_wear_the_logo_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("loading") << "loading";
    QTest::newRow("backup started") << "backup started";
    QTest::newRow("full disk") << "full disk";
}

void TestSmallDialogs::windows_wear_the_logo()
{
    QFETCH(QString, window);
    // Outlives the dialog because it is declared first. Otherwise the owner would delete its child
    // and the unique_ptr would delete it again.
    QWidget owner;
    std::unique_ptr<QDialog> dialog;
    // Any name not matched ends in the last branch, so a new row needs its own branch or it will
    // quietly test the full disk dialog.
    if (window == QLatin1String("loading"))
        dialog = std::make_unique<LoadingDialog>(&owner); // its flags change after the set-up
    else if (window == QLatin1String("backup started"))
        dialog = std::make_unique<BackupStartedDialog>();
    else
        dialog = std::make_unique<RequestFullDiskDialog>();
    // QIcon has no comparison of its own, so both icons are drawn at the same size and in the same
    // pixel format and compared as images.
    const auto image = [](const QIcon &icon) {
        return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    // Checked first, because two null icons would give equal empty images and the comparison below
    // would pass.
    QVERIFY(!dialog->windowIcon().isNull());
    QCOMPARE(image(dialog->windowIcon()), image(look::icon(LOGO_PATH())));
}

#include "test_small_dialogs.moc"
