// The control panel and the tray without a service: the form, the tick, the
// ticker, the links, the prompts that end the program, the tray menu.

#include "core/addresses.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/statusthread.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/backupstarteddialog.h"
#include "gui/dialogs.h"
#include "gui/look.h"
#include "gui/notifications.h"
#include "gui/settingsdialog.h"
#include "gui/systemtrayicon.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"

#include <QAccessible>
#include <QAction>
#include <QFile>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

using namespace corvane;
using test::TestWindow;

namespace {

// What a status file holds for a row: nothing at all, or these bytes.
struct FileContent
{
    // When false, the row's file must not exist at all and bytes is ignored. That differs from
    // present with empty bytes, which leaves a file of length zero.
    bool present = true;
    QByteArray bytes;
};

// Removing the file first gives the row a known start even if the window or its worker has already
// written one. The QFile closes when it goes out of scope, so the bytes are on disk before a
// caller ticks. A failed QVERIFY returns from this helper only; the calling test runs on, marked
// as failed.
void put_status_file(const QString &path, const FileContent &content)
{
    QFile::remove(path);
    if (!content.present)
        return;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content.bytes);
}

// An empty value still gives a present file, so text(QString()) tests an empty file where MISSING
// tests an absent one.
FileContent text(const QString &value)
{
    return {true, value.toUtf8()};
}

const FileContent MISSING {false, {}};

// The single character U+2026, not three dots: a text cut after 200 characters is therefore
// compared as 201 characters.
QString ellipsis()
{
    return QString(QChar(0x2026));
}

// Text that is no number, the empty text included, gives -1. That lies far below any current time
// in seconds, so the range check in tick_table fails on it without a separate test.
double heartbeat_value()
{
    bool ok = false;
    const double value = test::read_text(HEARTBEAT_PATH()).toDouble(&ok);
    return ok ? value : -1;
}

// Flattens the menu in display order, so one QStringList comparison covers wording, order and the
// place of the separator. Mnemonic marks are taken out, which lets the expected texts stay plain
// words.
QStringList menu_texts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("---") : without_mnemonic(action->text()));
    return texts;
}

} // namespace

// QTest keeps data columns as meta types, so addColumn and QFETCH need these two declared. The
// macro must stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(FileContent)
Q_DECLARE_METATYPE(corvane::Platform)

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    // QTest calls init and cleanup around each data row, not just around each function, so rows
    // cannot lean on what an earlier row left behind.
    void init();
    void cleanup();

    // QTest pairs a slot with the one of the same name ending in _data and runs it once per row.
    // Renaming one without the other leaves QFETCH with no columns to read.
    void form_texts_data();
    void form_texts();
    void form_layout_and_images();
    void tick_table_data();
    void tick_table();
    void broken_configuration_keeps_labels_and_logs_once();
    void links_open_their_pages_data();
    void links_open_their_pages();
    void first_run_shows_backup_started_first_data();
    void first_run_shows_backup_started_first();
    void ticker_emits_at_once_and_ends_when_asked();
    void window_ends_its_threads();

    void restore_asks_for_the_configured_user();
    void api_error_data();
    void api_error();
    void api_error_prompts_once_at_a_time();
    void space_limit_shows_box_opens_login_and_ends();
    void quit_answered_no_changes_nothing();

    void tray_menu_data();
    void tray_menu();
    void tray_entries_act();
    void tray_clicks_data();
    void tray_clicks();
    void tray_icon_chosen_once();
    void tray_tooltip_follows_the_tick();
    void first_close_says_corvane_keeps_running_data();
    void first_close_says_corvane_keeps_running();
    void failure_shown_in_panel_and_tray_data();
    void failure_shown_in_panel_and_tray();
    void warning_icon_in_the_theme_chosen_at_start();

private:
    // Held by pointer so that init can build a new home for each row and cleanup can drop it,
    // while the test object itself lives through the whole run.
    std::unique_ptr<test::TempHome> m_home;
};

// The home is made before the settings, which are meant for it. Tests count on what is set here:
// the name alice shows up in the account link and in the restore prompt, and windows start in
// English unless a test changes the language first.
void TestMainWindow::init()
{
    m_home = std::make_unique<test::TempHome>(true);
    test::set_setting("meta", "username", QStringLiteral("alice"));
    test::log_everything();
    test::use_language(QStringLiteral("en"));
}

// Windows are locals of the test functions, so they and their threads are gone by the time this
// runs, even when a check failed and returned early. The home may therefore be dropped last.
void TestMainWindow::cleanup()
{
    m_home.reset();
}

void TestMainWindow::form_texts_data()
{
    // form_texts reads the list by position, 0 to 11, so a new text belongs at the end or every
    // later index has to move. The last two entries carry the surrounding > and < and the escaped
    // ampersand because they are searched for inside the labels' markup.
    QTest::addColumn<QString>("language");
    // title, logout, backup now, restore, settings, three captions, schedule
    // sample, last-backed-up sample, privacy words, help words
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("en") << "en"
                        << QStringList {"Corvane Control Panel",
                                        "Logout",
                                        "Backup Now",
                                        "Restore Files",
                                        "Settings",
                                        "Selected Files:",
                                        "Schedule:",
                                        "Current Status:",
                                        "Automatic",
                                        "You are backed up as of 5:30 pm on Jan 21, 2021",
                                        ">Privacy<",
                                        ">Help &amp; Support<"};
    QTest::newRow("de") << "de"
                        << QStringList {
                               "Corvane-Kontrollzentrum",
                               "Abmelden",
                               "Jetzt sichern",
                               "Dateien wiederherstellen",
                               "Einstellungen",
                               "Auswahl:",
                               "Zeitplan:",
                               "Aktueller Status:",
                               "Automatisch",
                               "Ihre Daten sind gesichert, Stand: 21. Jan. 2021, 17:30 Uhr",
                               ">Datenschutz<",
                               ">Hilfe &amp; Support<"};
}

void TestMainWindow::form_texts()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    // The window is built while the language is still English. The German row thus passes only if
    // retranslateUi replaces texts that are already there, not merely because the constructor
    // picked the right ones.
    TestWindow w;
    // A language saved in the settings shows at once after retranslateUi.
    test::use_language(language);
    w->retranslateUi(w.get());
    QCOMPARE(w->windowTitle(), texts.at(0));
    QCOMPARE(without_mnemonic(w->logout_button->text()), texts.at(1));
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), texts.at(2));
    QCOMPARE(without_mnemonic(w->restore_button->text()), texts.at(3));
    QCOMPARE(without_mnemonic(w->settings_button->text()), texts.at(4));
    QCOMPARE(w->label_3->text(), texts.at(5));
    QCOMPARE(w->label_4->text(), texts.at(6));
    QCOMPARE(w->label_5->text(), texts.at(7));
    QCOMPARE(w->backup_schedule_label->text(), texts.at(8));
    QCOMPARE(w->last_backed_up_label->text(), texts.at(9));
    QVERIFY2(w->privacy_label->text().contains(texts.at(10)), qPrintable(w->privacy_label->text()));
    QVERIFY2(w->help_label->text().contains(texts.at(11)), qPrintable(w->help_label->text()));
    // Both links carry the base address in their markup, which is not where a click leads:
    // links_open_their_pages shows that the label decides that itself.
    for (QLabel *link : {w->privacy_label, w->help_label}) {
        QVERIFY(link->text().contains(QStringLiteral("href=\"") + BASE_URL() + QLatin1Char('"')));
        QVERIFY(link->text().contains(QLatin1String("text-decoration: underline; color:#ffffff;")));
    }
    QCOMPARE(w->label_2->text(), QStringLiteral("Corvane"));
    // Controls are found by their accessible names in the current language.
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(w->backup_now_button);
    // The name is compared below without going through without_mnemonic, so a screen reader must
    // be given the words free of any mnemonic mark.
    QVERIFY(button);
    QCOMPARE(button->text(QAccessible::Name), texts.at(2));
    QCOMPARE(w->current_status_label->accessibleDescription(),
             QStringLiteral("current_status_label"));
}

// Pins sizes, style fragments and images as the window stands before any tick of the test's own.
// Style sheets are checked by fragments, so other rules in them may change freely.
void TestMainWindow::form_layout_and_images()
{
    TestWindow w;
    QCOMPARE(w->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w->size(), QSize(500, 400));
    // The starting height of 400 lies above the minimum of 350, while the width starts at its
    // minimum of 500. The last check of this function relies on that width.
    QCOMPARE(w->minimumSize(), QSize(500, 350));
    QVERIFY(w->styleSheet().contains(QLatin1String("#2465b5")));
    for (QGroupBox *box : {w->groupBox, w->groupBox_2, w->groupBox_3, w->groupBox_4}) {
        QVERIFY(box->title().isEmpty());
        QVERIFY(box->styleSheet().contains(QLatin1String("rgba(255,255,255,0.1)")));
    }
    for (QPushButton *button :
         {w->logout_button, w->backup_now_button, w->restore_button, w->settings_button}) {
        QCOMPARE(button->minimumSize(), QSize(150, 24));
        QVERIFY(button->styleSheet().contains(QLatin1String(":pressed { background: #cddcee")));
    }
    // Equal minimum and maximum fix the caption column at 110 pixels, so the values beside it
    // start at the same place in each language.
    for (QLabel *caption : {w->label_3, w->label_4, w->label_5}) {
        QCOMPARE(caption->minimumWidth(), 110);
        QCOMPARE(caption->maximumWidth(), 110);
    }
    QCOMPARE(w->label_2->font().pointSize(), 18);
    QVERIFY(w->login_label->font().underline());
    QVERIFY(w->privacy_label->font().bold());
    QCOMPARE(w->arrow_label->minimumWidth(), 64);
    QCOMPARE(w->cloud_label->minimumWidth(), 64);
    QVERIFY(test::shows_image(w->logo_label, LOGO_PATH(), QSize(20, 20)));
    QVERIFY(test::shows_image(w->computer_label, COMPUTER_PATH(), QSize(24, 24)));
    QVERIFY(test::shows_image(w->cloud_label, CLOUD_PATH(), QSize(32, 32)));
    // The arrow until the first tick says otherwise.
    QVERIFY(test::shows_image(w->arrow_label, ARROW_PATH(), QSize(50, 50)));
    QVERIFY(!w->windowIcon().isNull());
    // Texts from files are shown as they are, never as markup.
    for (QLabel *value : {w->last_backed_up_label, w->selected_for_backup_label,
                          w->backup_schedule_label, w->current_status_label})
        QCOMPARE(value->textFormat(), Qt::PlainText);
    // A long status widens nothing: the window keeps its minimum width.
    put_status_file(CURRENT_STATUS_PATH(), text(QStringLiteral("Processing ") + QString(150, 'x')));
    // The status is 11 + 150 = 161 characters, below the 200 at which texts are cut, so the label
    // gets it whole. The run of x has no space to break at, which makes it the hard case for the
    // layout.
    w->update_status();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->minimumSizeHint().width() <= 500);
}

// Each row gives the settings and the raw content of three status files, then what one tick must
// make of them. The shown list is read by position: 0 last backed up, 1 selected files, 2
// schedule, 3 status, 4 button.
void TestMainWindow::tick_table_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<QString>("username");
    QTest::addColumn<FileContent>("last_backed_up");
    QTest::addColumn<FileContent>("selected_files");
    QTest::addColumn<FileContent>("current_status");
    // last backed up, selected files, schedule, status, button; the account
    // link's words
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("account_words");

    const FileContent backed_up
        = text(QStringLiteral("You are backed up as of 05:30 PM on Jan 21 2021"));
    QTest::newRow("en, automatic")
        << "en"
        << "Automatic"
        << "alice" << backed_up << text(QStringLiteral("1,234 files / 1.50 KB"))
        << text(QStringLiteral("Idle"))
        << QStringList {"You are backed up as of 05:30 PM on Jan 21 2021", "1,234 files / 1.50 KB",
                        "Automatic", "Idle", "Backup Now"}
        << "Account: alice";
    // Status files are shown as written, in the language they were written in.
    QTest::newRow("de, manual") << "de"
                                << "Manual"
                                << "bob" << backed_up << text(QStringLiteral("0 files / 0 B"))
                                << text(QStringLiteral("Bereit"))
                                << QStringList {"You are backed up as of 05:30 PM on Jan 21 2021",
                                                "0 files / 0 B", "Manuell", "Bereit",
                                                "Jetzt sichern"}
                                << "Konto: bob";
    // A schedule word the translator does not know comes out as its domain and key, here
    // MainWindow.Weekly, rather than as an empty label.
    QTest::newRow("schedule without translation")
        << "en"
        << "Weekly"
        << "alice" << backed_up << text(QStringLiteral("x")) << text(QStringLiteral("Idle"))
        << QStringList {"You are backed up as of 05:30 PM on Jan 21 2021", "x", "MainWindow.Weekly",
                        "Idle", "Backup Now"}
        << "Account: alice";
    // An empty schedule gives an empty label, not the bare domain prefix that an unknown word
    // would get. Absent files empty their labels in the same way, and the tick goes on to the
    // account link.
    QTest::newRow("status files missing, no schedule")
        << "en"
        << ""
        << "alice" << MISSING << MISSING << MISSING << QStringList {"", "", "", "", "Backup Now"}
        << "Account: alice";
    QTest::newRow("empty and non-ASCII files")
        << "en"
        << "Automatic"
        << "alice" << text(QString()) << text(QStringLiteral("3 files / 1.00 KB"))
        << text(QStringLiteral("Processing Überweisung März.pdf"))
        << QStringList {"", "3 files / 1.00 KB", "Automatic", "Processing Überweisung März.pdf",
                        "Backup Now"}
        << "Account: alice";
    // The explicit length 6 is needed because the bytes hold a zero, which would otherwise end the
    // array after the a. The zero, the 01 and the line feed each turn into one space: a, space, b,
    // two spaces, c. The two bytes that are not UTF-8 become one U+FFFD each, and the trailing CR
    // and LF become two spaces, since nothing is trimmed.
    QTest::newRow("binary files: control characters become spaces")
        << "en"
        << "Automatic"
        << "alice" << FileContent {true, QByteArray("a\0b\x01\nc", 6)}
        << FileContent {true, QByteArray("\xff\xfe", 2)} << text(QStringLiteral("Idle\r\n"))
        << QStringList {"a b  c", QString(2, QChar(0xfffd)), "Automatic", "Idle  ", "Backup Now"}
        << "Account: alice";
    // Covers both sides of the limit of 200 characters. The 1,048,576 and the 300 characters are
    // cut to 200 plus the ellipsis, while exactly 200 stay whole and get none.
    QTest::newRow("huge files are cut")
        << "en"
        << "Automatic"
        << "alice" << FileContent {true, QByteArray(1 << 20, 'a')}
        << FileContent {true, QByteArray(300, 'b')} << text(QString(200, 'c'))
        << QStringList {QString(200, 'a') + ellipsis(), QString(200, 'b') + ellipsis(), "Automatic",
                        QString(200, 'c'), "Backup Now"}
        << "Account: alice";
    // The value labels are plain text and show the tags literally. The account label is rich text,
    // so the user name must be escaped before it goes into the link; unescaped, the name would
    // turn bold and its ampersand would be read as markup.
    QTest::newRow("markup stays text") << "en"
                                       << "Automatic"
                                       << "<b>eve</b> & co" << text(QStringLiteral("<i>x</i>"))
                                       << text(QStringLiteral("1 files / 1.00 B"))
                                       << text(QStringLiteral("Processing <img src=x>.txt"))
                                       << QStringList {"<i>x</i>", "1 files / 1.00 B", "Automatic",
                                                       "Processing <img src=x>.txt", "Backup Now"}
                                       << "Account: &lt;b&gt;eve&lt;/b&gt; &amp; co";
}

// Lays down settings and files, ticks once by a direct call and compares the panel. A second tick
// at the end covers the case where nothing has changed in between.
void TestMainWindow::tick_table()
{
    QFETCH(QString, language);
    QFETCH(QString, schedule);
    QFETCH(QString, username);
    QFETCH(FileContent, last_backed_up);
    QFETCH(FileContent, selected_files);
    QFETCH(FileContent, current_status);
    QFETCH(QStringList, shown);
    QFETCH(QString, account_words);

    TestWindow w;
    // The worker runs beside the test and writes status files of its own, so its first pass has to
    // be over before the row's files are put in place. Otherwise it could overwrite them between
    // writing and ticking.
    QVERIFY(test::wait_until_worker_skips());
    test::use_language(language);
    // Written to the file, as the settings dialog or the worker would: the
    // tick reads it back.
    test::set_setting("general", "backup_schedule", schedule);
    test::set_setting("meta", "username", username);
    // Leaves a wrong name in the program's own copy of the settings. Only a tick that reads the
    // file again can show the row's name; one that trusts the copy would show stale.
    config().set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("stale"));
    put_status_file(LAST_BACKED_UP_PATH(), last_backed_up);
    put_status_file(SELECTED_FILES_PATH(), selected_files);
    put_status_file(CURRENT_STATUS_PATH(), current_status);
    // With the old heartbeat gone, the value read further down must have been written after this
    // point.
    QFile::remove(HEARTBEAT_PATH());

    // Milliseconds are turned into seconds with a fraction, the unit the heartbeat file holds.
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    w->update_status();
    QCOMPARE(w->last_backed_up_label->text(), shown.at(0));
    QCOMPARE(w->selected_for_backup_label->text(), shown.at(1));
    QCOMPARE(w->backup_schedule_label->text(), shown.at(2));
    QCOMPARE(w->current_status_label->text(), shown.at(3));
    // A status cut by the label's width can be read whole in its tooltip.
    QCOMPARE(w->current_status_label->toolTip(), shown.at(3));
    QCOMPARE(without_mnemonic(w->backup_now_button->text()), shown.at(4));
    // No row records a failed pass, so the arrow gives way to the check mark even where all three
    // status files are missing.
    QVERIFY(test::shows_image(w->arrow_label, CHECK_PATH(), QSize(20, 20)));
    const QString link = w->login_label->text();
    // The closing tag is part of the search, so the words must end there: a longer name that
    // merely begins with alice would not match.
    QVERIFY2(link.contains(QStringLiteral(">") + account_words + QStringLiteral("</span>")),
             qPrintable(link));
    QVERIFY2(link.contains(QStringLiteral("href=\"") + STORAGE_LOGIN_URL() + QLatin1Char('"')),
             qPrintable(link));
    QVERIFY(link.contains(QLatin1String("text-decoration: underline; color:#ffffff;")));
    // The heartbeat is written on every tick, whatever the files held.
    const double beat = heartbeat_value();
    // One second of slack below allows for a heartbeat written without its fraction: with before
    // at 1000.9, a file holding 1000 still passes, as the bound is 999.9. The 60 seconds above are
    // room for a slow machine. The -1 of an unreadable file fails the lower bound.
    QVERIFY2(beat >= before - 1 && beat <= before + 60, qPrintable(QString::number(beat, 'f', 3)));
    // Settings and files are the same as at the first tick, so this fails if the heartbeat were
    // written only when something on the panel changes.
    QFile::remove(HEARTBEAT_PATH());
    w->update_status();
    QVERIFY(QFile::exists(HEARTBEAT_PATH()));
}

// Goes through good, broken, mended and broken again. The panel must keep its last good values
// while the file is broken, and the log must get one line for each time it breaks, not one for
// each tick.
void TestMainWindow::broken_configuration_keeps_labels_and_logs_once()
{
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    w->update_status();
    QCOMPARE(w->backup_schedule_label->text(), QStringLiteral("Manual"));
    const QString message = QStringLiteral("The configuration file cannot be read: ");
    // Counts afresh at each call over the whole log, so the expected numbers add up: 1 after the
    // first break, 2 after the second.
    const auto broken_lines = [&] { return int(test::log_text().count(message)); };

    // Kept as the base for the mended file, so that it differs from the good one in nothing but
    // the schedule.
    const QByteArray good = test::read_bytes(CONFIG_PATH());
    // The broken text still holds a well-formed schedule line saying Automatic. That the label
    // stays at Manual shows that no value is picked out of a file that fails to parse as a whole.
    test::write_text(
        CONFIG_PATH(),
        QStringLiteral("this is no ini file\n[general]\nbackup_schedule = Automatic\n"));
    // Three ticks over the same broken file must leave one log line. The heartbeat is removed each
    // time to show that a tick that cannot read the settings still completes.
    for (int i = 0; i < 3; ++i) {
        QFile::remove(HEARTBEAT_PATH());
        w->update_status();
        QCOMPARE(w->backup_schedule_label->text(), QStringLiteral("Manual"));
        QVERIFY(w->login_label->text().contains(QLatin1String("Account: alice")));
        QVERIFY(QFile::exists(HEARTBEAT_PATH()));
    }
    QCOMPARE(broken_lines(), 1);

    // Mended, the file is read again; broken anew, it is logged anew.
    test::write_text(
        CONFIG_PATH(),
        QString::fromUtf8(good).replace(QStringLiteral("backup_schedule = Manual"),
                                        QStringLiteral("backup_schedule = Automatic")));
    // The label can change to Automatic only if the replacement above found its text, so this also
    // fails if the settings come to be written in another style, say without spaces around the
    // equals sign.
    w->update_status();
    QCOMPARE(w->backup_schedule_label->text(), QStringLiteral("Automatic"));
    test::write_text(CONFIG_PATH(), QStringLiteral("[general\n"));
    // Two ticks on the second broken file raise the count from 1 to 2, not to 3: reading the good
    // file in between has allowed one new line, and no more.
    w->update_status();
    w->update_status();
    QCOMPARE(broken_lines(), 2);
}

void TestMainWindow::links_open_their_pages_data()
{
    // Holds the label's object name, which findChild looks up, so a renamed control shows up as a
    // null pointer in the test rather than as a compile error.
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("url");
    QTest::newRow("account") << "login_label" << STORAGE_LOGIN_URL();
    QTest::newRow("privacy") << "privacy_label" << PRIVACY_URL();
    QTest::newRow("help") << "help_label" << SUPPORT_URL();
}

void TestMainWindow::links_open_their_pages()
{
    QFETCH(QString, label);
    QFETCH(QString, url);
    TestWindow w;
    // While it lives, opened addresses and message boxes are collected here instead of reaching a
    // browser or the screen. It has to exist before the signal is emitted.
    dialogs::Script script;
    auto *link = w->findChild<QLabel *>(label);
    QVERIFY(link);
    // Whatever link the text holds, the label opens its own page.
    emit link->linkActivated(QStringLiteral("https://elsewhere.invalid/"));
    QCOMPARE(script.opened_urls, QList<QUrl> {QUrl(url)});
}

void TestMainWindow::first_run_shows_backup_started_first_data()
{
    QTest::addColumn<bool>("first_time");
    QTest::newRow("first run") << true;
    QTest::newRow("later runs") << false;
}

// The dialog runs inside the window's constructor, so the test cannot reach it from the line
// after. A timer set beforehand looks at the half-built window from within the dialog's own event
// loop.
void TestMainWindow::first_run_shows_backup_started_first()
{
    QFETCH(bool, first_time);
    bool dialog_seen = false;
    bool tray_missing_then = false;
    bool window_hidden_then = false;
    // Zero delay means the first event loop to run takes it. On the first run that is the
    // dialog's; on later runs no dialog opens, and it fires in the processEvents below, finds
    // nothing and leaves all three flags false.
    QTimer::singleShot(0, [&] {
        auto *dialog = test::open_modal<BackupStartedDialog>();
        if (!dialog)
            return;
        dialog_seen = true;
        auto *window = qobject_cast<MainWindow *>(dialog->parentWidget());
        // Both flags also need the dialog's parent to be the main window. With another parent or
        // none they stay false, and the first run fails.
        tray_missing_then = window && !window->tray;
        window_hidden_then = window && !window->isVisible();
        // Ends the dialog's loop so that the constructor can go on to the tray. Without it the
        // construction of the window below would never return.
        dialog->accept();
    });
    TestWindow w(Platform::Other, first_time);
    // Lets the timer fire in the row without a dialog while the flags it refers to are still
    // alive.
    QCoreApplication::processEvents();
    QCOMPARE(dialog_seen, first_time);
    QCOMPARE(tray_missing_then, first_time);
    QCOMPARE(window_hidden_then, first_time);
    // The tray comes last, and is made visible.
    QVERIFY(w->tray);
    QVERIFY(w->tray->isVisible());
    QVERIFY(w->backup_thread);
    QVERIFY(w->backup_thread->isRunning());
}

void TestMainWindow::ticker_emits_at_once_and_ends_when_asked()
{
    {
        // This block covers a ticker with an hour's pause, the second one a short pause. The first
        // shows the immediate tick and the early end, the second shows that ticks repeat.
        StatusThread ticker;
        ticker.set_interval_ms(3600 * 1000);
        // Connected before start, so the immediate first tick cannot slip by uncounted.
        QSignalSpy spy(&ticker, &StatusThread::update_status);
        ticker.start();
        // An hour between ticks, and still the first one comes at once.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        ticker.stop();
        // Ten seconds is far less than the hour the ticker is pausing for, so stop has to cut the
        // pause short. If it only set a flag to be looked at after the pause, the wait would time
        // out.
        QVERIFY(ticker.wait(10000));
        // Being woken by stop must not count as a tick: the number stays at 1.
        QCOMPARE(spy.count(), 1);
    }
    StatusThread ticker;
    // At 20 ms three ticks take well under a second; the ten seconds are only a limit for a loaded
    // machine.
    ticker.set_interval_ms(20);
    QSignalSpy spy(&ticker, &StatusThread::update_status);
    ticker.start();
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 3, 10000);
    // Its destructor stops and waits for it.
}

void TestMainWindow::window_ends_its_threads()
{
    // These turn null when the thread objects are deleted. After the block that tells deletion
    // apart from a thread that merely stopped, which a plain pointer could not do.
    QPointer<StatusThread> ticker;
    QPointer<BackupThread> worker;
    {
        // Built directly rather than through TestWindow, so that the end of the block destroys the
        // window at a point the test chooses.
        MainWindow window(false, nullptr, Platform::Other);
        ticker = window.status_thread;
        worker = window.backup_thread;
        QVERIFY(ticker->isRunning());
        QSignalSpy ticks(window.status_thread, &StatusThread::update_status);
        // The ticker keeps the heartbeat fresh without the test asking.
        QFile::remove(HEARTBEAT_PATH());
        // The waiting macro runs the event loop, which lets a tick from the ticker's thread reach
        // the window. A bare loop without events would keep it from being delivered.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(HEARTBEAT_PATH()), 10000);
        QVERIFY(test::wait_until_worker_skips());
    }
    // No thread of the window is left running once it is gone.
    QVERIFY(!ticker);
    QVERIFY(!worker);
}

// The button and the tray entry must both ask for the user in the settings, once each. The prompt
// is replaced, so no dialog opens and the names it was given can be compared.
void TestMainWindow::restore_asks_for_the_configured_user()
{
    TestWindow w;
    QStringList asked;
    w->verify_prompt = [&asked](const QString &username, QWidget *) {
        asked << username;
        // Here 0 ends nothing, unlike the 0 of reauth_prompt in api_error, which ends the program.
        return 0;
    };
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Only a press is sent, with no release, so the button has to act on the press itself. A
    // handler tied to a full click would never run, and the name would be recorded once instead of
    // twice.
    QTest::mousePress(w->restore_button, Qt::LeftButton);
    w->tray->restore_action->trigger();
    QCOMPARE(asked, (QStringList {QStringLiteral("alice"), QStringLiteral("alice")}));
    QVERIFY(w.ended.isEmpty());
}

// The ended column lists the exit codes the program asked to end with: an empty list means it goes
// on, and a list holding 0 means it asked once, with code 0.
void TestMainWindow::api_error_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QList<int>>("ended");
    QTest::newRow("signed in again: nothing more") << 1 << QList<int> {};
    QTest::newRow("closed: the program ends with 0") << 0 << QList<int> {0};
}

void TestMainWindow::api_error()
{
    QFETCH(int, answer);
    QFETCH(QList<int>, ended);
    TestWindow w;
    int prompts = 0;
    // A prompt opened over anything but this window gets -1, which is neither row's answer. The
    // parent is checked this way because a failed macro cannot return from a function that has to
    // give back an int.
    w->reauth_prompt = [&](QWidget *parent) {
        ++prompts;
        return parent == w.get() ? answer : -1;
    };
    QVERIFY(test::wait_until_worker_skips());
    // As the worker reports it, through its signal.
    emit w->backup_thread->api_error();
    // The signal was emitted from the test's own thread, so the prompt has come and gone before
    // emit returned, and no event loop is needed here.
    QCOMPARE(prompts, 1);
    QCOMPARE(w.ended, ended);
    QCOMPARE(w->is_ending(), !ended.isEmpty());
    // When the program ends, the worker must already have stopped, not merely have been asked to.
    if (!ended.isEmpty())
        QVERIFY(!w->backup_thread->isRunning());
}

// The prompt runs an event loop of its own, in which further reports can arrive. They must neither
// open a second prompt nor a box over the first, and must not block later reports once the prompt
// is closed.
void TestMainWindow::api_error_prompts_once_at_a_time()
{
    TestWindow w;
    int prompts = 0;
    w->reauth_prompt = [&](QWidget *) {
        // Counted before the reports are queued, so a prompt opened from within this one would
        // show in the total.
        ++prompts;
        // While the prompt's own loop runs, the worker reports again.
        QMetaObject::invokeMethod(w->backup_thread, &BackupThread::api_error, Qt::QueuedConnection);
        // The other kind of report is queued as well: a full storage would show a box and end the
        // program, so the empty boxes and ended lists below prove that it too is held back.
        QMetaObject::invokeMethod(w->backup_thread, &BackupThread::space_limit,
                                  Qt::QueuedConnection);
        // The first round delivers the two queued signals; the second takes up events that
        // handling them may have posted in turn.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return 1;
    };
    dialogs::Script script;
    emit w->backup_thread->api_error();
    QCOMPARE(prompts, 1);
    QVERIFY(script.boxes.isEmpty());
    QVERIFY(w.ended.isEmpty());
    // Once it is closed, a new report asks again.
    emit w->backup_thread->api_error();
    QCOMPARE(prompts, 2);
}

// The order matters here: the user reads the box first, and only after it is closed does the login
// page open and the program end with 0.
void TestMainWindow::space_limit_shows_box_opens_login_and_ends()
{
    TestWindow w;
    dialogs::Script script;
    QList<int> ended_while_open;
    // Runs while the box is open and copies the exit codes gathered so far. An end requested
    // before the user has closed the box would appear in this copy, while the final list alone
    // could not tell the two orders apart.
    script.on_box = [&](const dialogs::ShownBox &) { ended_while_open = w.ended; };
    emit w->backup_thread->space_limit();
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.at(0).icon, dialogs::BoxIcon::Information);
    QCOMPARE(script.boxes.at(0).title, QStringLiteral("Free space exhausted"));
    QCOMPARE(script.boxes.at(0).text,
             QStringLiteral("Unable to start backup because of not enough of space accorging to "
                            "Your subscription plan."));
    QVERIFY(ended_while_open.isEmpty());
    // This is the address from LOGIN_URL, not the STORAGE_LOGIN_URL that the account link leads
    // to.
    QCOMPARE(script.opened_urls, QList<QUrl> {QUrl(LOGIN_URL())});
    QCOMPARE(w.ended, QList<int> {0});
}

// Answering No must leave the worker running, the tray visible and no exit code behind. The
// worker's first pass is waited for, so that a thread still starting up is not mistaken for one
// that was stopped.
void TestMainWindow::quit_answered_no_changes_nothing()
{
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    dialogs::Script script;
    script.answer_box(QMessageBox::No);
    w->quit_application();
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.at(0).title, QStringLiteral("Quit Corvane?"));
    QCOMPARE(script.boxes.at(0).text, QStringLiteral("Are you sure you want to quit Corvane?"));
    // With No as the default, pressing Enter without reading keeps the program running.
    QCOMPARE(script.boxes.at(0).default_button, QMessageBox::No);
    QVERIFY(w.ended.isEmpty());
    QVERIFY(w->backup_thread->isRunning());
    QVERIFY(w->tray->isVisible());
    // The line belongs to a confirmed quit, so it must not be written before the answer is known.
    QCOMPARE(test::log_count(QStringLiteral("Quit application.")), 0);
}

void TestMainWindow::tray_menu_data()
{
    // Entries are written as menu_texts returns them, with --- for the separator. The state entry
    // reads as no backup because the row's new home holds no recorded pass. The version is spelled
    // out in both rows, so a new version number means changing both.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("en") << "en"
                        << QStringList {"Version 1.5.4", "No backup yet", "---",
                                        "Open Control Panel", "Backup Now", "Restore Files",
                                        "Settings", "Help", "Quit"};
    QTest::newRow("de") << "de"
                        << QStringList {"Version 1.5.4",
                                        "Noch keine Sicherung",
                                        "---",
                                        "Kontrollzentrum öffnen",
                                        "Jetzt sichern",
                                        "Dateien wiederherstellen",
                                        "Einstellungen",
                                        "Hilfe",
                                        "Beenden"};
}

// Changes the language of a living tray and checks that the menu is built again as a whole, stays
// attached as the context menu, and that the action pointers lead to the new entries.
void TestMainWindow::tray_menu()
{
    QFETCH(QString, language);
    QFETCH(QStringList, entries);
    TestWindow w;
    SystemTrayIcon *tray = w->tray;
    QCOMPARE(tray->contextMenu(), tray->menu.get());
    // Only the number of entries is compared here, since the texts are still English in both rows.
    QCOMPARE(menu_texts(tray->menu.get()).size(), entries.size());
    // Watched, not compared by address: a new entry may well be made where
    // the old one was.
    const QPointer<QAction> old_quit = tray->quit_action;

    test::use_language(language);
    tray->retranslateUi();
    // The state entry follows at the next tick, in the new language.
    w->update_status();
    QCOMPARE(menu_texts(tray->menu.get()), entries);
    // Checked again because a rebuild could leave the tray holding the earlier menu.
    QCOMPARE(tray->contextMenu(), tray->menu.get());
    // The version and state entries cannot be chosen; the others can.
    QVERIFY(!tray->version_action->isEnabled());
    QVERIFY(!tray->state_action->isEnabled());
    for (const QAction *action : {tray->open_action, tray->backup_action, tray->restore_action,
                                  tray->settings_action, tray->help_action, tray->quit_action})
        QVERIFY(action->isEnabled());
    const QList<QAction *> actions = tray->menu->actions();
    // The positions count the separator: 0 version, 1 state, 2 separator, 3 open, 4 backup, 5
    // restore, 6 settings, 7 help, 8 quit.
    QCOMPARE(actions.at(0), tray->version_action);
    QCOMPARE(actions.at(1), tray->state_action);
    QCOMPARE(actions.at(3), tray->open_action);
    QCOMPARE(actions.at(4), tray->backup_action);
    QCOMPARE(actions.at(8), tray->quit_action);
    // Rebuilt, not relabelled: the old entries are gone and new ones stand.
    QVERIFY(old_quit.isNull());
    QVERIFY(tray->quit_action);
}

// Triggers the entries one after another on a single window. Quit is answered No, so the window
// and tray are still there for the entries tried after it.
void TestMainWindow::tray_entries_act()
{
    TestWindow w;
    dialogs::Script script;
    w->tray->help_action->trigger();
    QCOMPARE(script.opened_urls, QList<QUrl> {QUrl(SUPPORT_URL())});
    // Quit asks the window's question first; No leaves everything as it was.
    script.answer_box(QMessageBox::No);
    w->tray->quit_action->trigger();
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.at(0).title, QStringLiteral("Quit Corvane?"));
    QVERIFY(w.ended.isEmpty());
    QVERIFY(w->tray->isVisible());
    // Open Control Panel brings a hidden window back.
    QVERIFY(!w->isVisible());
    w->tray->open_action->trigger();
    QVERIFY(w->isVisible());
    // Settings opens the settings dialog over the window.
    test::ModalDriver driver;
    // The answer is queued before the entry is triggered, as the dialog is modal and trigger
    // returns only once it is closed. Rejecting it ends its loop.
    driver.then<SettingsDialog>([&](SettingsDialog *settings) {
        QCOMPARE(settings->main_window, w.get());
        settings->reject();
    });
    w->tray->settings_action->trigger();
    // Tells whether the dialog turned up at all. Without this check the test would also pass if
    // the settings entry did nothing.
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QVERIFY(w.ended.isEmpty());
}

void TestMainWindow::tray_clicks_data()
{
    // The two flags describe the state right after one single click. Each platform is handed to
    // the window as a value, so all four rows run on whatever system the tests are run on.
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<bool>("timer_after_click");
    QTest::addColumn<bool>("window_after_click");
    QTest::newRow("Windows: the menu waits 250 ms") << Platform::Windows << true << false;
    QTest::newRow("macOS: the system shows the menu") << Platform::Mac << false << false;
    QTest::newRow("Linux: a click opens the control panel") << Platform::Linux << false << true;
    QTest::newRow("other systems") << Platform::Other << false << false;
}

// Sends the click signals by hand and follows one window through a single, a double and a right
// click, hiding it in between so that no step can pass on what the step before had shown.
void TestMainWindow::tray_clicks()
{
    QFETCH(Platform, platform);
    QFETCH(bool, timer_after_click);
    QFETCH(bool, window_after_click);
    TestWindow w(platform);
    SystemTrayIcon *tray = w->tray;
    // A repeating timer would open the menu again every 250 ms, hence the check that it fires
    // once.
    QVERIFY(tray->click_timer->isSingleShot());
    QCOMPARE(tray->click_timer->interval(), 250);

    emit tray->activated(QSystemTrayIcon::Trigger);
    QCOMPARE(tray->click_timer->isActive(), timer_after_click);
    QCOMPARE(w->isVisible(), window_after_click);
    w->hide();
    // The second click of a double click cancels the menu and shows the window.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    // On Windows the first click has started the timer, so this shows that the second one stops
    // it. On the other platforms it was not running.
    QVERIFY(!tray->click_timer->isActive());
    QVERIFY(w->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    // A right click leaves it to the platform.
    w->hide();
    emit tray->activated(QSystemTrayIcon::Context);
    QVERIFY(!tray->click_timer->isActive());
    QVERIFY(!w->isVisible());
    // The delayed menu opens at the pointer on Windows only.
    tray->show_context_menu_at_cursor();
    QCOMPARE(tray->menu->isVisible(), platform == Platform::Windows);
    // Closes the popup before the window and its tray are taken down.
    tray->menu->hide();
}

void TestMainWindow::tray_icon_chosen_once()
{
    // Kept because the palette belongs to the whole process: left dark, it would reach the tests
    // that run after this one.
    const QPalette original = QGuiApplication::palette();
    QPalette dark = original;
    // The colours 30 against 230 make a window darker than its text, clear enough for
    // desktop_is_dark to say yes.
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    // Two QIcon objects cannot be compared with each other, so both are drawn at 22 by 22 and
    // their pixels are compared.
    const auto icon_image = [](const QIcon &icon) { return icon.pixmap(22, 22).toImage(); };
    const QImage white = icon_image(look::icon(LOGO_PADDED_WHITE()));
    const QImage black = icon_image(look::icon(LOGO_PADDED_BLACK()));
    // If the two files drew alike, the comparisons below would pass whichever icon the tray had
    // chosen.
    QVERIFY(white != black);

    // Set before the window is made, since the theme is read once, while the tray is being built.
    QGuiApplication::setPalette(dark);
    QVERIFY(desktop_is_dark());
    {
        TestWindow w;
        QVERIFY(w->tray->dark_theme());
        QCOMPARE(icon_image(w->tray->icon()), white);
        // Switching the desktop back while it runs keeps the icon.
        QGuiApplication::setPalette(original);
        // Delivers the events of the palette change, so that anything listening for it has had its
        // chance to swap the icon.
        QCoreApplication::processEvents();
        QCOMPARE(icon_image(w->tray->icon()), white);
    }
    QGuiApplication::setPalette(original);
    QVERIFY(!desktop_is_dark());
    // A new window made under the light palette takes the black icon, so the choice is kept per
    // tray and not for the whole process.
    TestWindow w;
    QVERIFY(!w->tray->dark_theme());
    QCOMPARE(icon_image(w->tray->icon()), black);
}

// The tooltip is the program's name plus one line for each text there is. The steps add both
// lines, change one, switch the language and then take both away again.
void TestMainWindow::tray_tooltip_follows_the_tick()
{
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    QCOMPARE(w->tray->toolTip(), QStringLiteral("Corvane"));
    save_current_status(QStringLiteral("Processing report.txt"));
    save_selected_files(QStringLiteral("3 files / 1.50 KB"));
    w->update_status();
    QCOMPARE(w->tray->toolTip(),
             QStringLiteral("Corvane\nCurrent Status: Processing report.txt\nSelected Files: 3 "
                            "files / 1.50 KB"));
    // Only the status is written anew; the line with the selected files must come back unchanged
    // from its own file.
    save_current_status(QStringLiteral("Idle"));
    w->update_status();
    QCOMPARE(w->tray->toolTip(),
             QStringLiteral("Corvane\nCurrent Status: Idle\nSelected Files: 3 files / 1.50 KB"));
    // A saved language reaches the tooltip with the menu.
    test::use_language(QStringLiteral("de"));
    // No tick follows the language change, so retranslateUi has to rebuild the tooltip itself. The
    // captions turn German, while Idle and the file count stay as they stand in the status files.
    w->tray->retranslateUi();
    QCOMPARE(w->tray->toolTip(),
             QStringLiteral("Corvane\nAktueller Status: Idle\nAuswahl: 3 files / 1.50 KB"));
    QFile::remove(CURRENT_STATUS_PATH());
    QFile::remove(SELECTED_FILES_PATH());
    w->update_status();
    // Missing files take their whole lines away, captions included, rather than leaving empty
    // ones.
    QCOMPARE(w->tray->toolTip(), QStringLiteral("Corvane"));
}

void TestMainWindow::first_close_says_corvane_keeps_running_data()
{
    // Only titles are listed; the test asks no more of the body than that it is not empty.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::newRow("en") << "en"
                        << "Corvane is still running";
    QTest::newRow("de") << "de"
                        << "Corvane läuft weiter";
}

// Closes one window twice and then a second window after the settings have been read back. The
// hint may appear at the first close only, and proving its absence takes a marker rather than a
// fixed wait.
void TestMainWindow::first_close_says_corvane_keeps_running()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    test::use_language(language);
    // The suite's bus has no notification service: the hint goes the way of
    // every notification without one, to the tray's message.
    QStringList shown;
    // Joins the three parts with a bar, so a marker without body and icon reads as marker||. The
    // split further down expects that no bar stands in the title or body.
    const auto record = [&shown](const QString &summary, const QString &body, const QString &icon) {
        shown << summary + QLatin1Char('|') + body + QLatin1Char('|') + icon;
    };
    // The refusals come back in order: what was said before a marker is in
    // once the marker is.
    const auto said_until_now = [&shown](Notifications *notifications) {
        // The marker is sent after whatever the window has said and comes back last, so once it is
        // there, everything in front of it is complete. The text returned on a timeout matches no
        // expected list, so the comparison fails and prints the cause.
        notifications->notify(QStringLiteral("marker"), QString(), QString());
        if (!QTest::qWaitFor([&shown] { return shown.endsWith(QStringLiteral("marker||")); },
                             10000))
            return QStringList {QStringLiteral("the marker never came")};
        return shown.mid(0, shown.size() - 1);
    };
    QStringList said;
    {
        // Given Platform::Linux, as the tray row of the other tests is Platform::Other by default
        // and the hint here goes by the bus first.
        TestWindow w(Platform::Linux);
        w->notifications->show_in_tray = record;
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // Closing hides the window; the program goes on in the tray, and says so.
        QVERIFY(w->close());
        QVERIFY(!w->isVisible());
        QVERIFY(w.ended.isEmpty());
        said = said_until_now(w->notifications);
        QCOMPARE(said.size(), 1);
        const QStringList parts = said.first().split(QLatin1Char('|'));
        QCOMPARE(parts.at(0), title);
        QVERIFY(!parts.at(1).isEmpty());
        QCOMPARE(parts.at(2), LOGO_PATH());
        // Once: not at the next close.
        shown.clear();
        // The list was cleared just before: the old marker at its end would otherwise satisfy the
        // wait at once, before the new notifications had come in.
        w->show();
        QVERIFY(w->close());
        QCOMPARE(said_until_now(w->notifications), QStringList());
    }
    // Nor after a restart: it is kept with the settings.
    load_config();
    QCOMPARE(config().get_or(QStringLiteral("general"), QStringLiteral("close_hint_shown")),
             QStringLiteral("yes"));
    shown.clear();
    // A second window takes the part of the restarted program: it knows about the earlier hint
    // only through the settings.
    TestWindow again(Platform::Linux);
    again->notifications->show_in_tray = record;
    again->show();
    QVERIFY(again->close());
    QCOMPARE(said_until_now(again->notifications), QStringList());
}

void TestMainWindow::failure_shown_in_panel_and_tray_data()
{
    // Passes an hour apart from 09:00 on 1 March, the panel's tick some hours
    // after the first, with the status file's "Idle" of the language.
    QTest::addColumn<QString>("language");
    // The words are keys of the outcomes table in the test. Pass number i is recorded at 09:00
    // plus i hours, and the panel's time is given in hours from the same start.
    QTest::addColumn<QStringList>("passes");
    QTest::addColumn<int>("tick_after_hours");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("last_backed_up");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("tooltip");
    const QString backed_up = QStringLiteral("You are backed up as of 09:00 AM on Mar 01 2025");
    const QString failed = QStringLiteral("Last backup failed: the service cannot be reached");
    // A success at 09:00 and a failure at 10:00, seen at 11:00: the reason takes the place of
    // Idle, while the row above still names the last success.
    QTest::newRow("failed: the reason, and the last success still named")
        << "en" << QStringList {"ok", "down"} << 2 << failed << backed_up << true
        << QString(QStringLiteral("Corvane\nCurrent Status: ") + failed);
    QTest::newRow("the storage full")
        << "en" << QStringList {"ok", "full"} << 2 << "Last backup failed: the storage is full"
        << backed_up << true << "Corvane\nCurrent Status: Last backup failed: the storage is full";
    // The last success is at 11:00, yet the row names 09:00: the test writes the status file once,
    // with the start time, and the panel shows what the file says.
    QTest::newRow("recovered: no trace of the failure")
        << "en" << QStringList {"ok", "down", "ok"} << 3 << "Idle" << backed_up << false
        << "Corvane\nCurrent Status: Idle";
    // Stopping is neither a success nor a failure, so the failure at 10:00 still counts at 12:00.
    QTest::newRow("stopped by the user after a failure: still failed")
        << "en" << QStringList {"ok", "locked", "stopped"} << 3
        << "Last backup failed: the repository is locked" << backed_up << true
        << "Corvane\nCurrent Status: Last backup failed: the repository is locked";
    // At 73 hours, 10:00 on 4 March, the row changes from a date of success to a statement that
    // there has been none since, and the tooltip gains a line for it ahead of the status.
    QTest::newRow("three days without success")
        << "en" << QStringList {"ok", "engine"} << 73
        << "Last backup failed: the backup engine reported an error"
        << "Not backed up since 09:00 AM on Mar 01 2025" << true
        << "Corvane\nNot backed up since 09:00 AM on Mar 01 2025\nCurrent Status: Last backup "
           "failed: the backup engine reported an error";
    // Exactly 72 hours, 09:00 on 4 March, already counts as too long. Both later passes were
    // skipped, so nothing failed and the status stays Idle; the warning comes from the age of the
    // last success alone.
    QTest::newRow("three days on the manual schedule")
        << "en" << QStringList {"ok", "manual", "manual"} << 72 << "Idle"
        << "Not backed up since 09:00 AM on Mar 01 2025" << true
        << "Corvane\nNot backed up since 09:00 AM on Mar 01 2025\nCurrent Status: Idle";
    // German writes both times its own way, alike.
    QTest::newRow("de: failed")
        << "de" << QStringList {"ok", "down"} << 2
        << "Letzte Sicherung fehlgeschlagen: der Dienst ist nicht erreichbar"
        << "Ihre Daten sind gesichert, Stand: 01.03.2025 09:00" << true
        << "Corvane\nAktueller Status: Letzte Sicherung fehlgeschlagen: der Dienst ist nicht "
           "erreichbar";
    // At 80 hours both texts change together, and the date keeps the German form in the panel as
    // well as in the tooltip.
    QTest::newRow("de: three days")
        << "de" << QStringList {"ok", "down"} << 80
        << "Letzte Sicherung fehlgeschlagen: der Dienst ist nicht erreichbar"
        << "Nicht gesichert seit 01.03.2025 09:00" << true
        << "Corvane\nNicht gesichert seit 01.03.2025 09:00\nAktueller Status: Letzte "
           "Sicherung fehlgeschlagen: der Dienst ist nicht erreichbar";
    // A snapshot made without what the engine could not read: the check stays
    // (the backup exists), the row and the tooltip say what is missing.
    const QString left_out
        = QStringLiteral("Last backup left out 2 items it could not read (see the backup log)");
    QTest::newRow("items left out")
        << "en" << QStringList {"ok", "left 2"} << 2 << left_out << backed_up << false
        << QString(QStringLiteral("Corvane\nCurrent Status: ") + left_out);
    // There is no plain success before it, so a pass that left something out counts as a success
    // by itself. One item needs the singular.
    QTest::newRow("one item left out")
        << "en" << QStringList {"left 1"} << 1
        << "Last backup left out 1 item it could not read (see the backup log)" << backed_up
        << false
        << "Corvane\nCurrent Status: Last backup left out 1 item it could not read (see the "
           "backup log)";
    // A later complete pass clears the note, just as a success clears a failure.
    QTest::newRow("items left out, then a clean pass")
        << "en" << QStringList {"left 2", "ok"} << 2 << "Idle" << backed_up << false
        << "Corvane\nCurrent Status: Idle";
    // The failure is the newer outcome, and its reason replaces the note about the items.
    QTest::newRow("items left out, then a failure")
        << "en" << QStringList {"left 2", "down"} << 2 << failed << backed_up << true
        << QString(QStringLiteral("Corvane\nCurrent Status: ") + failed);
    QTest::newRow("de: items left out")
        << "de" << QStringList {"left 2"} << 1
        << "Die letzte Sicherung hat 2 Elemente ausgelassen, die nicht gelesen werden konnten "
           "(siehe Sicherungsprotokoll)"
        << "Ihre Daten sind gesichert, Stand: 01.03.2025 09:00" << false
        << "Corvane\nAktueller Status: Die letzte Sicherung hat 2 Elemente ausgelassen, die "
           "nicht gelesen werden konnten (siehe Sicherungsprotokoll)";
    // The singular changes more than the noun: the pronoun and the verb change with it, so each
    // number needs a whole sentence of its own.
    QTest::newRow("de: one item left out")
        << "de" << QStringList {"left 1"} << 1
        << "Die letzte Sicherung hat 1 Element ausgelassen, das nicht gelesen werden konnte "
           "(siehe Sicherungsprotokoll)"
        << "Ihre Daten sind gesichert, Stand: 01.03.2025 09:00" << false
        << "Corvane\nAktueller Status: Die letzte Sicherung hat 1 Element ausgelassen, das "
           "nicht gelesen werden konnte (siehe Sicherungsprotokoll)";
}

// Records a row's passes with made-up times, writes the status files as a worker would, sets the
// clock and ticks once. Panel and tray are then compared, as both must tell the same story.
void TestMainWindow::failure_shown_in_panel_and_tray()
{
    QFETCH(QString, language);
    QFETCH(QStringList, passes);
    QFETCH(int, tick_after_hours);
    QFETCH(QString, status);
    QFETCH(QString, last_backed_up);
    QFETCH(bool, warning);
    QFETCH(QString, tooltip);
    // The time is left empty here and filled in for each pass; the fourth value is the number of
    // items left out. A name that is not in this table yields a default outcome without any error,
    // so a new word in the rows has to be added here first.
    const QHash<QString, PassOutcome> outcomes {
        {QStringLiteral("ok"), {PassResult::Succeeded, PassReason::None, {}}},
        {QStringLiteral("down"), {PassResult::Failed, PassReason::ServiceUnreachable, {}}},
        {QStringLiteral("full"), {PassResult::Failed, PassReason::StorageFull, {}}},
        {QStringLiteral("locked"), {PassResult::Failed, PassReason::RepositoryLocked, {}}},
        {QStringLiteral("engine"), {PassResult::Failed, PassReason::EngineError, {}}},
        {QStringLiteral("stopped"), {PassResult::Stopped, PassReason::None, {}}},
        {QStringLiteral("manual"), {PassResult::Skipped, PassReason::ManualSchedule, {}}},
        {QStringLiteral("left 1"), {PassResult::Succeeded, PassReason::None, {}, 1}},
        {QStringLiteral("left 2"), {PassResult::Succeeded, PassReason::None, {}, 2}},
    };
    test::use_language(language);
    TestWindow w;
    QVERIFY(test::wait_until_worker_skips());
    // In local time, as the expected texts name 09:00 without a zone.
    const QDateTime start(QDate(2025, 3, 1), QTime(9, 0));
    for (int i = 0; i < passes.size(); ++i) {
        PassOutcome outcome = outcomes.value(passes[i]);
        // Oldest first, an hour apart: with ok, down and ok the times are 09:00, 10:00 and 11:00.
        outcome.at = start.addSecs(3600 * i);
        QVERIFY(record_pass_outcome(outcome));
    }
    // What the worker wrote after its last succeeded pass, in the language.
    save_last_backed_up(
        translate(MAIN_WINDOW_DOMAIN, QStringLiteral("You are backed up as of %{last_backed_up}"),
                  {{QStringLiteral("last_backed_up"), backed_up_time_text(start)}}));
    // Idle is in the file in every row, so a failure shown on the panel must come from the
    // recorded outcomes and not from the status file.
    save_current_status(translate(MAIN_WINDOW_DOMAIN, QStringLiteral("Idle")));
    const QDateTime now = start.addSecs(3600 * tick_after_hours);
    // The time is captured by value, because the clock function is kept outside this test while
    // now is a local of it.
    set_clock([now] { return now; });
    // Puts the real clock back even when a comparison fails and returns early; later tests would
    // otherwise live in March 2025.
    const auto restore = qScopeGuard([] { set_clock({}); });
    w->update_status();

    QCOMPARE(w->current_status_label->text(), status);
    // A sentence of the panel's own wraps rather than being cut.
    QCOMPARE(w->current_status_label->wordWrap(),
             status != translate(MAIN_WINDOW_DOMAIN, QStringLiteral("Idle")));
    QCOMPARE(w->last_backed_up_label->text(), last_backed_up);
    // The warning image follows the desktop's theme, while the check mark has one version for
    // both.
    const QString image = !warning ? CHECK_PATH()
        : desktop_is_dark()        ? WARNING_DARK_PATH()
                                   : WARNING_PATH();
    QVERIFY2(test::shows_image(w->arrow_label, image, QSize(20, 20)), qPrintable(image));
    // Checked apart from the arrow: in the rows with items left out the tooltip carries a note,
    // yet neither the tray nor the arrow may warn.
    QCOMPARE(w->tray->showing_warning(), warning);
    QCOMPARE(w->tray->toolTip(), tooltip);
}

// Takes the tray icon from plain to warning and back under both palettes. The warning version must
// match the theme found at the start, so a dark desktop never gets the black logo because of a
// failure.
void TestMainWindow::warning_icon_in_the_theme_chosen_at_start()
{
    const QPalette original = QGuiApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    const auto icon_image = [](const QIcon &icon) { return icon.pixmap(22, 22).toImage(); };
    for (const bool is_dark : {true, false}) {
        // Comes before the window, because the tray settles its theme while being built. The
        // window of each round is gone before the next palette is set.
        QGuiApplication::setPalette(is_dark ? dark : original);
        TestWindow w;
        QVERIFY(test::wait_until_worker_skips());
        const QString plain = is_dark ? LOGO_PADDED_WHITE() : LOGO_PADDED_BLACK();
        const QString warned = is_dark ? LOGO_PADDED_WHITE_WARNING() : LOGO_PADDED_BLACK_WARNING();
        // Makes sure the two drawings differ at this size; if they did not, the checks for the
        // change would prove nothing.
        QVERIFY(icon_image(look::icon(plain)) != icon_image(look::icon(warned)));
        QCOMPARE(icon_image(w->tray->icon()), icon_image(look::icon(plain)));
        // Stamped with the current time, as this test leaves the real clock in place.
        QVERIFY(record_pass_outcome(
            {PassResult::Failed, PassReason::ServiceError, QDateTime::currentDateTime()}));
        w->update_status();
        QCOMPARE(icon_image(w->tray->icon()), icon_image(look::icon(warned)));
        QCOMPARE(w->current_status_label->text(),
                 QStringLiteral("Last backup failed: the service reported an error"));
        QVERIFY(record_pass_outcome(
            {PassResult::Succeeded, PassReason::None, QDateTime::currentDateTime()}));
        // The success brings the plain icon back at the next tick, in the same theme and without a
        // new window.
        w->update_status();
        QCOMPARE(icon_image(w->tray->icon()), icon_image(look::icon(plain)));
        QVERIFY(!w->tray->showing_warning());
    }
    QGuiApplication::setPalette(original);
}

// Written out because the tests need the program's own Application, which has to exist before any
// widget. The arguments go to QTest only, so test names and options work as usual, and the exit
// code is the number of failed tests.
int main(int argc, char **argv)
{
    Application app;
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainwindow.moc"
