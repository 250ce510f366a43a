// Every window of the program in every language, against the development
// service and the real engine: finished with the keyboard alone (its Tab
// order, Enter on its main action, Escape), a mnemonic on every button, tab
// and label and none twice among what shows at once, its controls named for
// assistive tools (combo boxes by their labels, not their values; images by
// what they show), its texts fitting and in one language, and its images
// drawn at the screens' pixel density. Registered twice: at scale 1 and at
// QT_SCALE_FACTOR=2.

#include "core/api.h"
#include "core/apirestic.h"
#include "core/backupprogress.h"
#include "core/backupthread.h"
#include "core/config.h"
#include "core/outcomeview.h"
#include "core/passoutcome.h"
#include "core/status.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/backupstarteddialog.h"
#include "gui/choosecomputerdialog.h"
#include "gui/developerdialog.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/look.h"
#include "gui/requestfulldiskdialog.h"
#include "gui/restoredialog.h"
#include "gui/settingsdialog.h"
#include "gui/systemtrayicon.h"
#include "gui/welcomedialog.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocumentFragment>

#include <functional>
#include <memory>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

constexpr int WAIT_MS = 180000;

// The windows, as the program makes them, in the states a person sees.
const QStringList WINDOWS = {
    QStringLiteral("sign-in"),
    QStringLiteral("verification"),
    QStringLiteral("welcome"),
    QStringLiteral("chooser"),
    QStringLiteral("control panel, first backup"),
    QStringLiteral("control panel during a backup"),
    // Every file read, the engine still sending; then after Stop Backup.
    QStringLiteral("control panel while uploading"),
    QStringLiteral("control panel after Stop Backup"),
    QStringLiteral("control panel after a backup"),
    // A snapshot made without two items the engine could not read.
    QStringLiteral("control panel after a backup that left items out"),
    QStringLiteral("control panel after a failed backup"),
    QStringLiteral("control panel, not backed up for days"),
    QStringLiteral("settings"),
    // The tree, then a search's match, then a search that matches nothing.
    QStringLiteral("restore"),
    QStringLiteral("backup started"),
    QStringLiteral("full disk access"),
};

// Object names of the controls Tab visits from the window's first focus, in
// order, and the button Enter presses there.
struct Keyboard
{
    QStringList tab_order;
    QString default_button;
};

Keyboard keyboard_of(const QString &window)
{
    if (window == QLatin1String("sign-in"))
        return {{"login_line_edit", "password_line_edit", "sign_in_button", "register_button",
                 "language_combo_box"},
                "sign_in_button"};
    if (window == QLatin1String("verification"))
        return {{"password_line_edit", "sign_in_button", "login_line_edit"}, "sign_in_button"};
    if (window == QLatin1String("welcome"))
        return {{"start_backing_up_button", "restore_files_label", "terms_of_service_label"},
                "start_backing_up_button"};
    if (window == QLatin1String("chooser"))
        return {{"computers_combo_box", "continue_button"}, "continue_button"};
    if (window.startsWith(QLatin1String("control panel")))
        return {{"backup_now_button", "restore_button", "settings_button", "privacy_label",
                 "help_label", "login_label", "logout_button"},
                "backup_now_button"};
    if (window == QLatin1String("settings"))
        // The Advanced tab shows first.
        return {{"qt_tabwidget_tabbar", "max_upload_kibs_spin_box",
                 "backup_connected_file_systems_combo_box", "number_of_backup_threads_spin_box",
                 "use_cache_checkbox", "cache_ttl_spin_box", "cache_size_spin_box",
                 "restore_different_computer_label", "save_button"},
                "save_button"};
    if (window == QLatin1String("restore"))
        return {
            {"snapshots_combo_box", "search_line_edit", "snapshot_tree_widget", "restore_button"},
            "restore_button"};
    if (window == QLatin1String("backup started"))
        return {{"close_button"}, "close_button"};
    return {{"open_button", "skip_button", "guide_label"}, "open_button"};
}

bool is_ours(const QWidget *widget)
{
    // Qt's own parts of a control (a spin box's text field, a combo box's
    // list, scroll bars) are named with the control.
    return !widget->objectName().isEmpty()
        && !widget->objectName().startsWith(QLatin1String("qt_"));
}

bool shows(const QWidget *widget, const QWidget *window)
{
    return widget->isVisibleTo(window) && widget->isVisible();
}

QString plain(const QLabel *label)
{
    const QString text = label->text();
    if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(text))
        return text;
    return QTextDocumentFragment::fromHtml(text).toPlainText();
}

// The texts a window shows or announces now: its title, labels, buttons,
// tabs, fields' placeholders, combo boxes' items, tree headers and every
// accessible name.
QStringList texts_of(QWidget *window)
{
    QStringList texts {window->windowTitle()};
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!shows(widget, window))
            continue;
        if (!widget->accessibleName().isEmpty())
            texts << widget->accessibleName();
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts << without_mnemonic(plain(label));
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << without_mnemonic(button->text());
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            texts << edit->placeholderText();
        else if (auto *combo = qobject_cast<QComboBox *>(widget))
            texts << test::combo_texts(combo);
        else if (auto *tabs = qobject_cast<QTabBar *>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                texts << without_mnemonic(tabs->tabText(i));
        else if (auto *tree = qobject_cast<QTreeWidget *>(widget))
            texts << tree->headerItem()->text(0);
    }
    return texts;
}

QSet<QString> words_of(const QStringList &texts)
{
    static const QRegularExpression WORD(QStringLiteral("[\\p{L}']{2,}"));
    QSet<QString> words;
    for (const QString &text : texts)
        for (auto it = WORD.globalMatch(text); it.hasNext();)
            words.insert(it.next().captured().toLower());
    return words;
}

// Every word of a language's catalogues (their values; for English their
// source texts).
QSet<QString> catalogue_words(const QString &language, bool keys)
{
    QStringList texts;
    const QDir folder(QStringLiteral(CORVANE_SOURCE_DIR "/assets/translations"));
    for (const QString &name :
         folder.entryList({QStringLiteral("*.") + language + QStringLiteral(".json")})) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject catalogue = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
            const QString text = keys ? it.key() : without_mnemonic(it.value().toString());
            // Link words stand in rich text between markup.
            texts << text << QTextDocumentFragment::fromHtml(text).toPlainText();
        }
    }
    return words_of(texts);
}

// The words of `texts` that come from the program's English texts and are no
// words of `language`'s own catalogues (a word both share, "Cache", "Backup",
// may stay), sorted.
QStringList english_left(const QStringList &texts, const QString &language)
{
    static const QSet<QString> english = catalogue_words(QStringLiteral("en"), true);
    QSet<QString> own = catalogue_words(language, false);
    own.insert(QStringLiteral("corvane"));
    QStringList left;
    for (const QString &word : words_of(texts))
        if (english.contains(word) && !own.contains(word))
            left << word;
    left.sort();
    return left;
}

// One row per language the program offers.
void add_language_rows()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : language_codes())
        QTest::newRow(qPrintable(language)) << language;
}

// What shows at once, as groups of (text, widget) whose mnemonics must differ.
using Group = QList<QPair<QString, QWidget *>>;

Group mnemonic_group(QWidget *window)
{
    Group group;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!shows(widget, window))
            continue;
        // Our buttons and check boxes (not a tab bar's arrows).
        if (qobject_cast<QPushButton *>(widget) || qobject_cast<QCheckBox *>(widget))
            group.append({static_cast<QAbstractButton *>(widget)->text(), widget});
        else if (auto *label = qobject_cast<QLabel *>(widget); label && label->buddy())
            group.append({label->text(), label});
        else if (auto *tabs = qobject_cast<QTabBar *>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                group.append({tabs->tabText(i), tabs});
    }
    return group;
}

QString clash_in(const Group &group)
{
    QMap<QString, QString> taken;
    for (const auto &[text, widget] : group) {
        const QString letter = mnemonic_of(text);
        if (letter.isEmpty())
            return QStringLiteral("no mnemonic: ") + text + QStringLiteral(" (")
                + widget->objectName() + QLatin1Char(')');
        if (taken.contains(letter))
            return QStringLiteral("\"%1\" and \"%2\" share %3")
                .arg(taken.value(letter), text, letter);
        taken.insert(letter, text);
    }
    return QString();
}

} // namespace

class TestEveryWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void keyboard_alone_data();
    void keyboard_alone();
    void mnemonics_once_per_window_data();
    void mnemonics_once_per_window();
    void named_for_assistive_tools_data();
    void named_for_assistive_tools();
    void texts_fit_data();
    void texts_fit();
    void one_language_data();
    void one_language();
    void images_at_the_screens_density_data();
    void images_at_the_screens_density();

    void completion_box_in_every_language_data();
    void completion_box_in_every_language();
    void tray_menu_mnemonics_data();
    void tray_menu_mnemonics();
    void developer_dialog_mnemonics();
    void images_from_vector_sources_data();
    void images_from_vector_sources();
    void round_logo_without_a_tile();

private:
    void add_rows(bool every_language = true);
    // Makes the window in the current language, shows it, waits until it is
    // ready and runs the check; then closes it.
    void open(const QString &window, const std::function<void(QWidget *)> &check);
    void write_first_backup_status();

    std::unique_ptr<ClientFixture> m_fx;
    std::unique_ptr<dialogs::Script> m_script;
    QString m_data;
};

void TestEveryWindow::initTestCase()
{
    m_fx = std::make_unique<ClientFixture>(false);
    QVERIFY2(m_fx->start(), qPrintable(m_fx->error()));
    QVERIFY2(m_fx->add_computer(QStringLiteral("desk"), true), qPrintable(m_fx->error()));
    // A second computer, so that the chooser and the settings' restore link show.
    QVERIFY(api::create_new_computer(ClientFixture::USER, ClientFixture::PASSWORD,
                                     QStringLiteral("old-desk"), QStringLiteral("OS"))
                .computer);
    // One snapshot for the restore dialog.
    m_data = m_fx->home().user_home() + QStringLiteral("/data");
    QDir().mkpath(m_data);
    test::write_text(m_data + QStringLiteral("/letter.txt"), QStringLiteral("Dear reader"));
    apirestic::RunOptions options;
    options.capture_output = true;
    const apirestic::FinishedRun run = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("backup"), m_data},
        apirestic::_get_restic_env(m_fx->computer(), ClientFixture::PASSWORD), options);
    QVERIFY2(run.exit_code == 0, qPrintable(run.stderr_text()));
    // The control panel's worker stays asleep.
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
}

void TestEveryWindow::init()
{
    m_script = std::make_unique<dialogs::Script>();
    test::set_setting("meta", "initialized", QStringLiteral("yes"));
}

void TestEveryWindow::cleanup()
{
    m_script.reset();
    test::use_language(QStringLiteral("en"));
}

void TestEveryWindow::cleanupTestCase()
{
    m_fx.reset();
    clear_file_map_cache();
}

void TestEveryWindow::add_rows(bool every_language)
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("language");
    for (const QString &window : WINDOWS)
        for (const QString &language : language_codes()) {
            if (!every_language && language == QLatin1String("en"))
                continue;
            QTest::newRow(qPrintable(window + QLatin1Char(' ') + language)) << window << language;
        }
}

void TestEveryWindow::write_first_backup_status()
{
    save_last_backed_up(translate(QStringLiteral("MainWindow"),
                                  "Creating your first backup. This window can be safely closed."));
    save_selected_files(translate(QStringLiteral("MainWindow"), "0 files / 0 B"));
    save_current_status(translate(QStringLiteral("MainWindow"), "Preparing for backup"));
}

void TestEveryWindow::open(const QString &window, const std::function<void(QWidget *)> &check)
{
    const auto shown = [&](QWidget *widget) {
        widget->show();
        QVERIFY(QTest::qWaitForWindowActive(widget));
        check(widget);
    };
    if (window == QLatin1String("sign-in")) {
        test::set_setting("meta", "initialized", QStringLiteral("no"));
        LoginDialog dialog;
        shown(&dialog);
    } else if (window == QLatin1String("verification")) {
        test::ModalDriver driver;
        driver.then<LoginDialog>([&](LoginDialog *dialog) {
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            check(dialog);
            dialog->reject();
        });
        verify_password(ClientFixture::USER);
        QVERIFY2(driver.done(), qPrintable(driver.failure()));
    } else if (window == QLatin1String("welcome")) {
        test::set_setting("meta", "initialized", QStringLiteral("no"));
        WelcomeDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD, nullptr,
                             Platform::Linux);
        shown(&dialog);
    } else if (window == QLatin1String("chooser")) {
        ChooseComputerDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                                    translate(QStringLiteral("SettingsDialog"),
                                              "Choose the computer you want to restore from."));
        shown(&dialog);
    } else if (window.startsWith(QLatin1String("control panel"))) {
        write_first_backup_status();
        test::TestWindow panel;
        if (window != QLatin1String("control panel, first backup")) {
            // The worker's own texts, as it writes them during and after a pass.
            BackupThread worker;
            worker.status_updated_at = 0;
            const QJsonArray current {QJsonValue(m_data + QStringLiteral("/Bericht.txt"))};
            worker.handle_backup_output(QJsonObject {{QStringLiteral("message_type"), "status"},
                                                     {QStringLiteral("files_done"), 2},
                                                     {QStringLiteral("bytes_done"), 40915000},
                                                     {QStringLiteral("current_files"), current}},
                                        {});
            // The next line after the throttle's second.
            worker.status_updated_at = 0;
            if (window == QLatin1String("control panel while uploading"))
                worker.handle_backup_output(
                    QJsonObject {{QStringLiteral("message_type"), "status"},
                                 {QStringLiteral("percent_done"), 1},
                                 {QStringLiteral("total_files"), 2},
                                 {QStringLiteral("files_done"), 2},
                                 {QStringLiteral("total_bytes"), 40915000},
                                 {QStringLiteral("bytes_done"), 40915000},
                                 {QStringLiteral("seconds_elapsed"), 39}},
                    {});
            if (window == QLatin1String("control panel after Stop Backup")) {
                worker.stop_backup();
                worker.post_backup(2, 40915000, false);
            } else if (window != QLatin1String("control panel during a backup")
                       && window != QLatin1String("control panel while uploading")) {
                worker.post_backup(2, 40915000, true);
            }
        }
        // The recorded outcomes: a pass an hour ago that failed after a good
        // one, or nothing good for longer than the panel lets pass unsaid.
        const QDateTime now = QDateTime::currentDateTime();
        const auto cleared = qScopeGuard([] {
            QFile::remove(PASS_OUTCOME_PATH());
            forget_pass_outcome_state();
        });
        if (window == QLatin1String("control panel after a failed backup")) {
            QVERIFY(
                record_pass_outcome({PassResult::Succeeded, PassReason::None, now.addSecs(-7200)}));
            QVERIFY(record_pass_outcome(
                {PassResult::Failed, PassReason::ServiceUnreachable, now.addSecs(-3600)}));
        } else if (window == QLatin1String("control panel after a backup that left items out")) {
            QVERIFY(record_pass_outcome(
                {PassResult::Succeeded, PassReason::None, now.addSecs(-3600), 2}));
        } else if (window == QLatin1String("control panel, not backed up for days")) {
            QVERIFY(record_pass_outcome(
                {PassResult::Succeeded, PassReason::None, now.addDays(-NOT_BACKED_UP_DAYS - 1)}));
            QVERIFY(record_pass_outcome(
                {PassResult::Failed, PassReason::StorageFull, now.addSecs(-3600)}));
        }
        panel->update_status();
        if (window == QLatin1String("control panel after a failed backup"))
            QCOMPARE(panel->current_status_label->text(),
                     failure_text(PassReason::ServiceUnreachable));
        if (window == QLatin1String("control panel after a backup that left items out")) {
            QCOMPARE(panel->current_status_label->text(), unread_items_text(2));
            QVERIFY(panel->current_status_label->wordWrap());
            QVERIFY(panel->tray->toolTip().contains(unread_items_text(2)));
        }
        // The bar and its line while a backup runs; the stopped word after.
        const bool running_state = window == QLatin1String("control panel during a backup")
            || window == QLatin1String("control panel while uploading");
        QCOMPARE(panel->backup_progress_bar->isVisibleTo(panel.get()), running_state);
        QCOMPARE(panel->backup_progress_label->isVisibleTo(panel.get()), running_state);
        if (window == QLatin1String("control panel while uploading")) {
            QCOMPARE(panel->backup_progress_bar->maximum(), 0);
            QCOMPARE(panel->current_status_label->text(),
                     translate(QStringLiteral("MainWindow"), "Uploading …"));
        }
        if (window == QLatin1String("control panel after Stop Backup"))
            QVERIFY(panel->current_status_label->text().startsWith(
                translate(QStringLiteral("MainWindow"), "Backup stopped")));
        const auto settled = qScopeGuard([] { QFile::remove(BACKUP_PROGRESS_PATH()); });
        if (window == QLatin1String("control panel, not backed up for days"))
            QVERIFY(panel->last_backed_up_label->text().startsWith(
                translate(QStringLiteral("MainWindow"), "Not backed up since %{time}")
                    .section(QStringLiteral("%{time}"), 0, 0)));
        shown(panel.get());
    } else if (window == QLatin1String("settings")) {
        SettingsDialog dialog(nullptr);
        shown(&dialog);
    } else if (window == QLatin1String("restore")) {
        RestoreDialog dialog(ClientFixture::USER, ClientFixture::PASSWORD,
                             QString::number(m_fx->computer_id()));
        // Each state of the one dialog (its snapshot is listed once): the
        // tree; part of a name typed as a person types it, with its match;
        // a name that is not there.
        const auto show_state = [&dialog](const QString &typed) {
            if (!dialog.isVisible())
                dialog.show();
            QTRY_VERIFY_WITH_TIMEOUT(dialog.restore_button->isEnabled(), WAIT_MS);
            dialog.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            dialog.search_line_edit->clear();
            QTest::keyClicks(dialog.search_line_edit, typed);
            if (typed == QLatin1String("ETTER"))
                QTRY_COMPARE_WITH_TIMEOUT(dialog.search_results_widget->topLevelItemCount(), 1,
                                          WAIT_MS);
            else if (!typed.isEmpty())
                QTRY_COMPARE_WITH_TIMEOUT(dialog.search_status_label->text(),
                                          translate(QStringLiteral("RestoreDialog"),
                                                    "No file or folder in this backup matches."),
                                          WAIT_MS);
            // The first Tab stop of a window, as on opening.
            dialog.snapshots_combo_box->setFocus();
        };
        for (const QString &typed : {QString(), QStringLiteral("ETTER"), QStringLiteral("zzq")}) {
            qInfo("restore, searched for \"%s\"", qPrintable(typed));
            show_state(typed);
            if (QTest::currentTestFailed())
                return;
            check(&dialog);
            if (QTest::currentTestFailed())
                return;
        }
    } else if (window == QLatin1String("backup started")) {
        BackupStartedDialog dialog;
        shown(&dialog);
    } else {
        RequestFullDiskDialog dialog;
        shown(&dialog);
    }
}

// ---- Keyboard ---------------------------------------------------------------------

void TestEveryWindow::keyboard_alone_data()
{
    add_rows();
}

void TestEveryWindow::keyboard_alone()
{
    QFETCH(QString, window);
    QFETCH(QString, language);
    test::use_language(language);
    open(window, [&](QWidget *shown) {
        Keyboard expected = keyboard_of(window);
        // While a search shows, its matches stand in the tree's place.
        if (auto *restore = qobject_cast<RestoreDialog *>(shown);
            restore && restore->search_results_widget->isVisible())
            expected.tab_order.replace(
                expected.tab_order.indexOf(QStringLiteral("snapshot_tree_widget")),
                QStringLiteral("search_results_widget"));
        // Tab from the first focus around the window and back to it; a link
        // label takes a second Tab for its link.
        QStringList visited;
        for (int i = 0; i < 2 * expected.tab_order.size() + 2; ++i) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(focus, "nothing has the focus");
            if (visited.isEmpty() || visited.last() != focus->objectName())
                visited << focus->objectName();
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        QCOMPARE(visited.mid(0, expected.tab_order.size()), expected.tab_order);
        // Then round again.
        QCOMPARE(visited.mid(expected.tab_order.size(), expected.tab_order.size()),
                 expected.tab_order.mid(0, visited.size() - expected.tab_order.size()));

        // Enter where the window starts (a field or the button itself) presses
        // the main action; the action's own work is cut off here.
        shown->findChild<QWidget *>(expected.tab_order.first())->setFocus();
        auto *button = shown->findChild<QPushButton *>(expected.default_button);
        QVERIFY(button);
        QVERIFY(button->isDefault() || button->autoDefault());
        QObject::disconnect(button, &QPushButton::pressed, nullptr, nullptr);
        QSignalSpy pressed(button, &QPushButton::pressed);
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus, Qt::Key_Return);
        QCOMPARE(pressed.count(), 1);

        // Escape closes a dialog without doing anything else.
        if (auto *dialog = qobject_cast<QDialog *>(shown)) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), int(QDialog::Rejected));
        }
    });
}

void TestEveryWindow::mnemonics_once_per_window_data()
{
    add_rows();
}

void TestEveryWindow::mnemonics_once_per_window()
{
    QFETCH(QString, window);
    QFETCH(QString, language);
    test::use_language(language);
    open(window, [&](QWidget *shown) {
        QList<Group> groups;
        if (auto *settings = qobject_cast<SettingsDialog *>(shown)) {
            // What shows at once: the tabs, one page, the Save button.
            for (int tab = 0; tab < settings->tabWidget->count(); ++tab) {
                settings->tabWidget->setCurrentIndex(tab);
                groups << mnemonic_group(shown);
            }
        } else if (auto *panel = qobject_cast<MainWindow *>(shown)) {
            groups << mnemonic_group(shown);
            panel->backup_now_button->setText(
                translate(QStringLiteral("MainWindow"), "Stop Backup"));
            groups << mnemonic_group(shown);
        } else {
            groups << mnemonic_group(shown);
        }
        for (const Group &group : groups) {
            QVERIFY(!group.isEmpty());
            const QString clash = clash_in(group);
            QVERIFY2(clash.isEmpty(), qPrintable(clash));
        }
        // A label without a buddy shows an "&" as it stands: none has one.
        for (QLabel *label : shown->findChildren<QLabel *>())
            if (!label->buddy())
                QVERIFY2(mnemonic_of(label->text()).isEmpty()
                             || label->textFormat() == Qt::RichText,
                         qPrintable(label->objectName()));
    });
}

void TestEveryWindow::tray_menu_mnemonics_data()
{
    add_language_rows();
}

void TestEveryWindow::tray_menu_mnemonics()
{
    QFETCH(QString, language);
    test::use_language(language);
    test::TestWindow panel;
    Group group;
    for (QAction *action : panel->tray->menu->actions())
        if (action->isEnabled() && !action->isSeparator())
            group.append({action->text(), panel->tray->menu.get()});
    // Open Control Panel, Backup Now, Restore Files, Settings, Help, Quit.
    QCOMPARE(group.size(), 6);
    // And with the toggle's other word, while a backup runs.
    Group running = group;
    running[1].first = translate(QStringLiteral("MainWindow"), "Stop Backup");
    const QString running_clash = clash_in(running);
    QVERIFY2(running_clash.isEmpty(), qPrintable(running_clash));
    const QString clash = clash_in(group);
    QVERIFY2(clash.isEmpty(), qPrintable(clash));
}

void TestEveryWindow::completion_box_in_every_language_data()
{
    add_language_rows();
}

void TestEveryWindow::completion_box_in_every_language()
{
    // The box that ends a restore, with its own button beside Qt's OK.
    QFETCH(QString, language);
    test::use_language(language);
    m_script.reset();
    const auto text
        = [](const char *english) { return translate(QStringLiteral("RestoreDialog"), english); };
    const QString action = text("Open Folder");
    QWidget parent;
    parent.setProperty("look", QStringLiteral("window"));
    test::ModalDriver driver;
    driver.then<QMessageBox>([&](QMessageBox *box) {
        // A failed check leaves no box open behind it.
        const auto closed = qScopeGuard([box] {
            if (box->isVisible())
                box->reject();
        });
        QVERIFY(QTest::qWaitForWindowActive(box));
        Group group;
        for (QAbstractButton *button : box->buttons()) {
            QVERIFY2(button->sizeHint().width() <= button->width(), qPrintable(button->text()));
            // Qt's own buttons carry a mnemonic where its catalogues give one.
            if (button->text() == action || !mnemonic_of(button->text()).isEmpty())
                group.append({button->text(), button});
        }
        QVERIFY(group.size() >= 1);
        const QString clash = clash_in(group);
        QVERIFY2(clash.isEmpty(), qPrintable(clash));
        if (language != QLatin1String("en")) {
            const QStringList left = english_left(texts_of(box), language);
            QVERIFY2(left.isEmpty(), qPrintable(left.join(u", ")));
        }
        // The mnemonic presses it (with the button's short animation).
        const QChar letter = mnemonic_of(action).toUpper().at(0);
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key(letter.unicode()), QString(letter),
                            Qt::AltModifier);
        QTRY_VERIFY(!box->isVisible());
    });
    const bool opened = dialogs::information_with_action(
        &parent, text("Restore Complete"), text("Your files have been restored to ") + m_data,
        action);
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QVERIFY(opened);
}

void TestEveryWindow::developer_dialog_mnemonics()
{
    // English only, as the developer dialog speaks it.
    test::TestWindow panel;
    DeveloperDialog dialog(panel.get());
    dialog.show();
    const QString clash = clash_in(mnemonic_group(&dialog));
    QVERIFY2(clash.isEmpty(), qPrintable(clash));
}

// ---- Assistive tools ----------------------------------------------------------------

void TestEveryWindow::named_for_assistive_tools_data()
{
    add_rows();
}

void TestEveryWindow::named_for_assistive_tools()
{
    QFETCH(QString, window);
    QFETCH(QString, language);
    test::use_language(language);
    open(window, [&](QWidget *shown) {
        for (QWidget *widget : shown->findChildren<QWidget *>()) {
            if (!shows(widget, shown) || !is_ours(widget))
                continue;
            auto *label = qobject_cast<QLabel *>(widget);
            const bool image = label && !label->pixmap().isNull();
            const bool control = qobject_cast<QAbstractButton *>(widget)
                || qobject_cast<QLineEdit *>(widget) || qobject_cast<QComboBox *>(widget)
                || qobject_cast<QAbstractSpinBox *>(widget)
                || qobject_cast<QAbstractItemView *>(widget);
            if (!image && !control)
                continue;
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible);
            const QString name = accessible->text(QAccessible::Name);
            QVERIFY2(!name.trimmed().isEmpty(), qPrintable(widget->objectName()));
            if (auto *combo = qobject_cast<QComboBox *>(widget)) {
                // Named by its label; its item is its value.
                QVERIFY2(name != combo->currentText(), qPrintable(widget->objectName()));
                QCOMPARE(accessible->text(QAccessible::Value), combo->currentText());
                // Read on Linux as the control's text.
                QVERIFY(accessible->textInterface());
                QCOMPARE(accessible->textInterface()->text(0, -1), combo->currentText());
                QCOMPARE(accessible->role(), QAccessible::ComboBox);
                QVERIFY(accessible->actionInterface()->actionNames().contains(
                    QAccessibleActionInterface::pressAction()));
            }
        }
        if (auto *restore = qobject_cast<RestoreDialog *>(shown)) {
            // The hidden header is announced with every row.
            const QString header = restore->snapshot_tree_widget->headerItem()->text(0);
            QCOMPARE(header, translate(QStringLiteral("RestoreDialog"), "Name"));
        }
        if (auto *panel = qobject_cast<MainWindow *>(shown)) {
            // The status image says what it shows, and changes with it.
            const QString idle = translate(QStringLiteral("MainWindow"), "No backup in progress");
            const QString running = translate(QStringLiteral("MainWindow"), "Backup in progress");
            const QString failed = translate(QStringLiteral("MainWindow"), "Last backup failed");
            const bool warning = window.contains(QLatin1String("fail"))
                || window.contains(QLatin1String("not backed up"));
            QCOMPARE(panel->arrow_label->accessibleName(), warning ? failed : idle);
            QCOMPARE((QSet<QString> {idle, running, failed}).size(), 3);
        }
    });
}

// ---- Texts ----------------------------------------------------------------------------

void TestEveryWindow::texts_fit_data()
{
    add_rows();
}

void TestEveryWindow::texts_fit()
{
    QFETCH(QString, window);
    QFETCH(QString, language);
    test::use_language(language);
    open(window, [&](QWidget *shown) {
        QCoreApplication::processEvents();
        const auto check_fit = [&] {
            for (QWidget *widget : shown->findChildren<QWidget *>()) {
                if (!shows(widget, shown) || !is_ours(widget))
                    continue;
                const QString name = widget->objectName();
                auto *label = qobject_cast<QLabel *>(widget);
                // Cut on purpose, with the whole text in its tooltip: a file
                // name. A failure wraps instead and must fit.
                if (name == QLatin1String("current_status_label") && !label->wordWrap())
                    continue;
                if (label && label->wordWrap()) {
                    // A wrapping label gets the lines it needs; the captions
                    // of the control panel stay on one line.
                    QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                             qPrintable(name + QStringLiteral(": ") + label->text()));
                    if (name == QLatin1String("label_3") || name == QLatin1String("label_4")
                        || name == QLatin1String("label_5"))
                        if (qobject_cast<MainWindow *>(shown))
                            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text())
                                         <= label->contentsRect().width(),
                                     qPrintable(name + QStringLiteral(": ") + label->text()));
                    continue;
                }
                if (!label && !qobject_cast<QAbstractButton *>(widget))
                    continue;
                QVERIFY2(widget->sizeHint().width() <= widget->width(),
                         qPrintable(QStringLiteral("%1 needs %2 pixels, has %3")
                                        .arg(name)
                                        .arg(widget->sizeHint().width())
                                        .arg(widget->width())));
            }
        };
        if (auto *settings = qobject_cast<SettingsDialog *>(shown)) {
            for (int tab = 0; tab < settings->tabWidget->count(); ++tab) {
                settings->tabWidget->setCurrentIndex(tab);
                QCoreApplication::processEvents();
                check_fit();
            }
        } else {
            check_fit();
        }
    });
}

void TestEveryWindow::one_language_data()
{
    add_rows(false);
}

void TestEveryWindow::one_language()
{
    // No word of the program's English texts shows unless the language's own
    // catalogues use it too (a word both languages share, "Cache", "Backup").
    QFETCH(QString, window);
    QFETCH(QString, language);
    test::use_language(language);
    open(window, [&](QWidget *shown) {
        QStringList texts = texts_of(shown);
        if (auto *panel = qobject_cast<MainWindow *>(shown)) {
            for (QAction *action : panel->tray->menu->actions())
                texts << without_mnemonic(action->text());
            texts << panel->tray->toolTip();
        }
        const QStringList left = english_left(texts, language);
        QVERIFY2(left.isEmpty(),
                 qPrintable(left.join(u", ") + QStringLiteral(" in ") + texts.join(u" | ")));
    });
}

// ---- Images -----------------------------------------------------------------------------

void TestEveryWindow::images_at_the_screens_density_data()
{
    QTest::addColumn<QString>("window");
    for (const QString &window : WINDOWS)
        QTest::newRow(qPrintable(window)) << window;
}

void TestEveryWindow::images_at_the_screens_density()
{
    QFETCH(QString, window);
    const qreal ratio = qApp->devicePixelRatio();
    open(window, [&](QWidget *shown) {
        for (QLabel *label : shown->findChildren<QLabel *>()) {
            if (label->pixmap().isNull()
                || label->objectName() == QLatin1String("screenshot_label"))
                continue;
            // As many pixels as the screen has for the image's place.
            QCOMPARE(label->pixmap().devicePixelRatio(), ratio);
            QCOMPARE(label->pixmap().size(),
                     (label->pixmap().deviceIndependentSize() * ratio).toSize());
        }
    });
}

void TestEveryWindow::images_from_vector_sources_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("logo") << LOGO_PATH();
    QTest::newRow("tray, dark desktop") << LOGO_PADDED_WHITE();
    QTest::newRow("tray, light desktop") << LOGO_PADDED_BLACK();
    QTest::newRow("check") << CHECK_PATH();
    QTest::newRow("arrow") << ARROW_PATH();
    QTest::newRow("computer") << COMPUTER_PATH();
    QTest::newRow("cloud") << CLOUD_PATH();
}

void TestEveryWindow::images_from_vector_sources()
{
    QFETCH(QString, path);
    const QString source = look::image_source(path);
    QVERIFY2(source.endsWith(QLatin1String(".svg")) || source.endsWith(QLatin1String("@2x.png")),
             qPrintable(source));
    // Drawn anew at each density, not a small bitmap blown up: at twice the
    // density the picture has detail a doubled 1x picture cannot have.
    const QImage once = look::pixmap(path, 32, 32, 1.0).toImage();
    const QImage twice = look::pixmap(path, 32, 32, 2.0).toImage();
    QCOMPARE(once.size(), QSize(32, 32));
    QCOMPARE(twice.size(), QSize(64, 64));
    const QImage blown_up = once.scaled(64, 64).convertToFormat(twice.format());
    QVERIFY(twice != blown_up);
}

void TestEveryWindow::round_logo_without_a_tile()
{
    const QImage logo = look::pixmap(LOGO_PATH(), 64, 64, 1.0).toImage();
    // Corners see through; the middle is the logo.
    for (const QPoint corner : {QPoint(1, 1), QPoint(62, 1), QPoint(1, 62), QPoint(62, 62)})
        QCOMPARE(qAlpha(logo.pixel(corner)), 0);
    QCOMPARE(qAlpha(logo.pixel(32, 32)), 255);
}

int main(int argc, char **argv)
{
    Application app;
    TestEveryWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_every_window.moc"
