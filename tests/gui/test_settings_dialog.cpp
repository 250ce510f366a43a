// The settings dialog: its form, the field table read and written back, the
// list buttons, saving and not saving on a computer that is set up but cannot
// reach the service; and against the development service, the name sent to it
// and the restore link.

#include "core/addresses.h"
#include "core/api.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/application.h"
#include "gui/choosecomputerdialog.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/look.h"
#include "gui/restoredialog.h"
#include "gui/settingsdialog.h"
#include "gui/systemtrayicon.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/clientfixture.h"
#include "tests/support/gui.h"
#include "tests/support/modal_driver.h"

#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include <atomic>

using namespace corvane;
using corvane::test::ClientFixture;
using corvane::test::OfflineClient;

namespace {

// The limit for the modal driver in the case that lets the engine load a snapshot and restore from
// it. The other cases do with the driver's default.
constexpr int RESTORE_WAIT_MS = 180000;

// Row by row and unchanged: duplicates and spaces stay visible to the comparison.
QStringList entries_of(const QListWidget *list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries << list->item(row)->text();
    return entries;
}

// What the dialog shows for a key, as text: a line edit's or a combo box's
// text, a spin box's number, "checked" or "unchecked", list entries joined by "|".
QString shown(const SettingsDialog &dialog, const QString &key)
{
    // Keys are written "section/option", the same form that store() and saved() take, so one
    // column of a data table can drive all three.
    if (key == QLatin1String("general/computer_name"))
        return dialog.computer_name_line_edit->text();
    // A combo box shows its value translated; its item carries the value.
    if (key == QLatin1String("general/backup_schedule"))
        return dialog.backup_schedule_combo_box->currentData().toString();
    if (key == QLatin1String("general/language"))
        return dialog.language_combo_box->currentData().toString();
    if (key == QLatin1String("general/max_upload_kibs"))
        return QString::number(dialog.max_upload_kibs_spin_box->value());
    if (key == QLatin1String("general/backup_connected_file_systems"))
        return dialog.backup_connected_file_systems_combo_box->currentData().toString();
    if (key == QLatin1String("general/num_backup_threads"))
        return QString::number(dialog.number_of_backup_threads_spin_box->value());
    if (key == QLatin1String("general/use_cache"))
        return dialog.use_cache_checkbox->isChecked() ? QStringLiteral("checked")
                                                      : QStringLiteral("unchecked");
    if (key == QLatin1String("general/cache_ttl_in_days"))
        return QString::number(dialog.cache_ttl_spin_box->value());
    if (key == QLatin1String("general/cache_size_percent"))
        return QString::number(dialog.cache_size_spin_box->value());
    const QListWidget *list = key == QLatin1String("inclusions/paths")
        ? dialog.inclusions_list_widget
        : key == QLatin1String("exclusions/paths") ? dialog.exclusions_list_widget
                                                   : nullptr;
    // An empty list gives an empty text, while a key that is not known gives a text of its own. A
    // mistyped key in a table therefore fails instead of passing for an empty list.
    return list ? entries_of(list).join(QLatin1Char('|')) : QStringLiteral("<unknown key>");
}

// Splits at the first slash: "general/language" gives "general" and "language". A key without a
// slash would come back whole as both parts.
QPair<QString, QString> split_key(const QString &key)
{
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    return {key.left(slash), key.mid(slash + 1)};
}

void store(const QString &key, const QString &value)
{
    // The two names are used inside the lambda below; capturing structured bindings needs C++20.
    const auto [section, option] = split_key(key);
    // The value is set and written to the file in one transaction, so memory and file hold it
    // together. The memory keeps the value exactly as given, which matters for the rows with outer
    // spaces.
    config().transaction([&](IniFile &c) {
        c.add_section(section);
        c.set_text(section, option, value);
        save_config();
    });
}

// The configuration as the file holds it now.
IniFile file_config()
{
    // A separate object reads the file afresh, so config() is neither used nor changed and the two
    // can be compared with each other.
    IniFile file;
    file.read_file(CONFIG_PATH());
    return file;
}

// Every section but the account's, as stored.
QString settings_text(const IniFile &file)
{
    QString text;
    for (const QString &section : file.sections()) {
        // "meta" holds the account's entries, such as the computer id. A verification renews the
        // sign-in token, so with this section included, comparisons before and after would differ
        // though no setting changed.
        if (section == QLatin1String("meta"))
            continue;
        // Raw values are taken, as a stray "%" could not be read through the interpolation and an
        // escaped one would look the same as a plain one.
        for (const QString &option : file.options(section))
            text += section + QLatin1Char('/') + option + QLatin1Char('=')
                + file.get_raw(section, option) + QLatin1Char('\n');
    }
    return text;
}

// Reads from the file, not from memory. The fallback text tells an option that is absent from one
// stored empty, which the rows for empty lists expect.
QString saved(const QString &key)
{
    const auto [section, option] = split_key(key);
    return file_config().get(section, option, QStringLiteral("<missing>"));
}

// Just "inclusions" is looked for; any other text means the exclusions. The same goes for
// add_button_of().
QListWidget *list_of(SettingsDialog &dialog, const QString &which)
{
    return which == QLatin1String("inclusions") ? dialog.inclusions_list_widget
                                                : dialog.exclusions_list_widget;
}

QPushButton *add_button_of(SettingsDialog &dialog, const QString &which)
{
    return which == QLatin1String("inclusions") ? dialog.inclusions_add_button
                                                : dialog.exclusions_add_button;
}

// Opens the folders of a snapshot tree down to `path` and answers its item.
QTreeWidgetItem *open_to(QTreeWidget *tree, const QString &path)
{
    // With an empty tree the item is null, and the check inside the loop then answers null. A path
    // without parts answers the root item itself.
    QTreeWidgetItem *item = tree->topLevelItem(0);
    QString walked;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!item)
            return nullptr;
        // The folder is expanded before its children are read, and the children are then matched
        // by their whole path, as "/home" and then "/home/u".
        tree->expandItem(item);
        walked += QLatin1Char('/') + part;
        QTreeWidgetItem *next = nullptr;
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->whatsThis(0) == walked)
                next = item->child(i);
        }
        // If no child matched, the next round of the loop answers null; after the last part the
        // null is returned as it is.
        item = next;
    }
    return item;
}

// Only the press is sent. The buttons of this dialog act on it at once, so the callers can check
// the outcome on the next line without waiting for a release.
void press(QPushButton *button)
{
    QTest::mousePress(button, Qt::LeftButton);
}

// Fetches the record from the service each time, so it shows what the service holds and not what
// the dialog or the configuration believes.
QString service_name(const ClientFixture &fx)
{
    return fx.fetch_computer().value(QStringLiteral("name")).toString();
}

} // namespace

// Each case starts with a client that is set up but offline, and a slot ending in _data supplies
// the rows for the case of the same name. A case that needs the service calls start_service()
// before it touches m_fx. The dialog under test is a local in each case and reads the
// configuration when it is built, so settings and language are put in place before it.
class TestSettingsDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void form_data();
    void form();
    void texts_fit_data();
    void texts_fit();

    void field_round_trip_data();
    void field_round_trip();
    void stray_percent_written_by_hand_is_shown_and_kept();
    void closing_without_save_keeps_everything_data();
    void closing_without_save_keeps_everything();
    void save_is_not_split_by_reloads();

    void list_add_data();
    void list_add();
    void list_remove_data();
    void list_remove();

    void list_remove_with_the_keyboard_data();
    void list_remove_with_the_keyboard();
    void language_switch_reaches_the_window_and_the_tray_data();
    void language_switch_reaches_the_window_and_the_tray();
    void name_sent_trimmed_on_every_save();
    void name_refused_by_the_service_keeps_the_local_save();
    void unwritable_file_keeps_the_dialog_open();
    void restore_link_shown_only_with_another_computer_data();
    void restore_link_shown_only_with_another_computer();
    void restores_a_file_from_another_computer();
    void restore_different_computer_data();
    void restore_different_computer();
    void connected_file_systems_on_windows_data();
    void connected_file_systems_on_windows();

private:
    // The cases that talk to the service call this first.
    bool start_service();

    // Every case starts offline; start_service() puts the service in its place.
    std::unique_ptr<OfflineClient> m_offline;
    // Null until start_service() has run, so the offline cases must not use it.
    std::unique_ptr<ClientFixture> m_fx;
};

void TestSettingsDialog::init()
{
    m_offline = std::make_unique<OfflineClient>();
    QVERIFY2(m_offline->is_valid(), qPrintable(m_offline->error()));
    // The language is set again for each case, as several cases leave another one in force.
    test::use_language(QStringLiteral("en"));
}

void TestSettingsDialog::cleanup()
{
    // At most one of the two is in place at a time; resetting the empty one does nothing.
    m_fx.reset();
    m_offline.reset();
}

// The development service with the account signed in and this computer's
// record "desk", each case a service and an account of its own: the cases
// add computers, stop the service, and read the record back.
bool TestSettingsDialog::start_service()
{
    // The offline client is taken down before the fixture is built, so that the two do not stand
    // side by side with their configuration.
    m_offline.reset();
    m_fx = std::make_unique<ClientFixture>(false);
    // On failure m_fx stays set, because the callers read the reason from m_fx->error().
    if (!m_fx->start_with_computer())
        return false;
    // The new fixture brings a new configuration, so the language chosen in init() is set once
    // more.
    test::use_language(QStringLiteral("en"));
    return true;
}

void TestSettingsDialog::form_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts");
    // The first two are the schedule items and the last two the connected file system items;
    // form() cuts the list at that point.
    QTest::addColumn<QStringList>("choices"); // schedule items, then connected items
    // title, tabs 1-4, label, label_2, label_5, add folder, remove, add, label_4,
    // connected label, label_3, check box, label_6, label_7, link words, save
    QTest::newRow("en") << "en"
                        << QStringList {"Corvane Settings",
                                        "General",
                                        "Inclusions",
                                        "Exclusions",
                                        "Advanced",
                                        "Computer Name",
                                        "Backup Schedule",
                                        "Language",
                                        "Add Folder",
                                        "Remove",
                                        "Add",
                                        "Max Upload KiB/s (0 = Unlimited)",
                                        "Backup Connected File Systems",
                                        "Number of Backup Threads",
                                        "Use cache to speed up backups and restores (recommended).",
                                        "Cache time to live, days",
                                        "Cache allowed size, percent from backup size",
                                        "Restore Different Computer",
                                        "Save"}
                        << QStringList {"Automatic", "Manual", "No", "Yes"};
    // Same order as the row above: form() pairs the texts with the widgets by position, so a text
    // added to one row needs its place in the other and in shown_texts.
    QTest::newRow("de")
        << "de"
        << QStringList {"Corvane-Einstellungen",
                        "Allgemein",
                        "Einschlüsse",
                        "Ausschlüsse",
                        "Erweitert",
                        "Computername",
                        "Sicherungszeitplan",
                        "Sprache",
                        "Ordner hinzufügen",
                        "Entfernen",
                        "Hinzufügen",
                        "Max. Upload in KiB/s (0 = unbegrenzt)",
                        "Verbundene Dateisysteme sichern",
                        "Anzahl der Sicherungs-Threads",
                        "Cache für schnelleres Sichern und Wiederherstellen (empfohlen).",
                        "Aufbewahrungsdauer des Caches, Tage",
                        "Zulässige Cache-Größe, Prozent der Sicherungsgröße",
                        "Anderen Computer wiederherstellen",
                        "Speichern"}
        << QStringList {"Automatisch", "Manuell", "Nein", "Ja"};
}

void TestSettingsDialog::form()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, choices);
    // Set before the dialog is built, which takes its texts from the language then in force.
    test::use_language(language);
    SettingsDialog dialog(nullptr);
    QCOMPARE(dialog.objectName(), QStringLiteral("SettingsDialog"));
    // Sizes and places are exact pixels, the same for both languages: the form does not grow with
    // longer words. texts_fit() checks that the words still have room.
    QCOMPARE(dialog.size(), QSize(501, 431));
    QCOMPARE(dialog.minimumSize(), QSize(500, 350));
    QCOMPARE(dialog.tabWidget->geometry(), QRect(12, 6, 476, 381));
    QCOMPARE(dialog.save_button->parentWidget()->geometry(), QRect(20, 390, 458, 36));
    QVERIFY(!dialog.windowIcon().isNull());

    // The Advanced tab first, the language at its first item until populated.
    QCOMPARE(dialog.tabWidget->currentWidget(), dialog.tab_4);
    const QStringList tab_names {"tab", "tab_2", "tab_3", "tab_4"};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(dialog.tabWidget->widget(i)->objectName(), tab_names.at(i));

    // Listed in the order of the "texts" column, since the loop below compares by position. An
    // entry out of place shows up as a wrong translation.
    const QStringList shown_texts {dialog.windowTitle(),
                                   dialog.tabWidget->tabText(0),
                                   dialog.tabWidget->tabText(1),
                                   dialog.tabWidget->tabText(2),
                                   dialog.tabWidget->tabText(3),
                                   dialog.label->text(),
                                   dialog.label_2->text(),
                                   dialog.label_5->text(),
                                   dialog.inclusions_add_button->text(),
                                   dialog.inclusions_remove_button->text(),
                                   dialog.exclusions_add_button->text(),
                                   dialog.label_4->text(),
                                   dialog.backup_connected_file_systems_label->text(),
                                   dialog.label_3->text(),
                                   dialog.use_cache_checkbox->text(),
                                   dialog.label_6->text(),
                                   dialog.label_7->text(),
                                   dialog.restore_different_computer_label->text(),
                                   dialog.save_button->text()};
    for (int i = 0; i < texts.size(); ++i) {
        // Entry 17 is a label with markup around its words, so a plain comparison would fail.
        if (i == 17)
            continue; // the link, below
        // The keyboard marker in a text is taken out first; it may sit on another letter in each
        // language.
        QCOMPARE(without_mnemonic(shown_texts.at(i)), texts.at(i));
    }
    // Both Remove buttons carry the same word, so the table has it once, at index 9, and the
    // second button is compared with that entry.
    QCOMPARE(without_mnemonic(dialog.exclusions_remove_button->text()), texts.at(9));
    // The link: the translated words, underlined, white, pointing at the web site.
    const QString link = dialog.restore_different_computer_label->text();
    // The words are looked for between ">" and "<", so they must be the whole content of an
    // element, and they are escaped as the markup has them.
    QVERIFY2(
        link.contains(QStringLiteral(">") + texts.at(17).toHtmlEscaped() + QStringLiteral("<")),
        qPrintable(link));
    QVERIFY(link.contains(QLatin1String("underline")));
    QVERIFY(link.contains(QLatin1String("#ffffff")));
    QVERIFY(link.contains(QStringLiteral("href=\"") + BASE_URL()));
    // The label must not open a browser by itself: the click arrives as linkActivated, on which
    // the dialog starts its own windows.
    QVERIFY(!dialog.restore_different_computer_label->openExternalLinks());

    // Combo box items show their values in the current language (languages by
    // their own names); the item data is the value stored.
    QCOMPARE(test::combo_texts(dialog.backup_schedule_combo_box), choices.mid(0, 2));
    // The stored values are the same English words in both rows. Storing the shown text instead
    // would put "Automatisch" into the file.
    QCOMPARE(test::combo_data(dialog.backup_schedule_combo_box),
             (QStringList {"Automatic", "Manual"}));
    QCOMPARE(test::combo_texts(dialog.language_combo_box),
             (QStringList {"English", "Deutsch", "Español", "Français", "Magyar", "Italiano",
                           "Polski", "Русский"}));
    // Codes and names run in the same order, so a language added in one list needs its place in
    // the other.
    QCOMPARE(test::combo_data(dialog.language_combo_box),
             (QStringList {"en", "de", "es", "fr", "hu", "it", "pl", "ru"}));
    QCOMPARE(test::combo_texts(dialog.backup_connected_file_systems_combo_box), choices.mid(2));
    QCOMPARE(test::combo_data(dialog.backup_connected_file_systems_combo_box),
             (QStringList {"No", "Yes"}));

    // One row per number field: the spin box, its largest value, and the label that names it.
    struct Range
    {
        QSpinBox *spin;
        int maximum;
        const QLabel *caption;
    };
    // The first maximum is the largest int, which is also the most a QSpinBox can hold; the row
    // "upload: beyond 64 bits" relies on it.
    for (const Range &range : {Range {dialog.max_upload_kibs_spin_box, 2147483647, dialog.label_4},
                               Range {dialog.number_of_backup_threads_spin_box, 64, dialog.label_3},
                               Range {dialog.cache_ttl_spin_box, 99, dialog.label_6},
                               Range {dialog.cache_size_spin_box, 99, dialog.label_7}}) {
        // Zero must stay allowed: it means unlimited for the upload, and it is what text that is
        // no number turns into.
        QCOMPARE(range.spin->minimum(), 0);
        QCOMPARE(range.spin->maximum(), range.maximum);
        QVERIFY(range.spin->minimumHeight() >= 24);
        QVERIFY(range.spin->styleSheet().contains(QLatin1String("#0b5ed7")));
        QCOMPARE(range.spin->accessibleName(), without_mnemonic(range.caption->text()));
        // With the spin box as its buddy, the label's keyboard shortcut moves the focus into the
        // field.
        QCOMPARE(range.caption->buddy(), range.spin);
    }

    // The look, by role.
    QVERIFY(dialog.styleSheet().contains(QLatin1String("#2465b5")));
    QVERIFY(dialog.tabWidget->styleSheet().contains(QLatin1String("padding: 5px 20px")));
    QVERIFY(dialog.tabWidget->styleSheet().contains(QLatin1String("rgba(255,255,255,0.2)")));
    // The name field looks like a field: white, like the other inputs.
    QVERIFY(dialog.computer_name_line_edit->styleSheet().contains(QLatin1String("#0b5ed7")));
    for (QWidget *panel : {static_cast<QWidget *>(dialog.inclusions_list_widget),
                           static_cast<QWidget *>(dialog.exclusions_list_widget),
                           static_cast<QWidget *>(dialog.use_cache_checkbox)})
        QVERIFY(panel->styleSheet().contains(QLatin1String("rgba(255,255,255,0.1)")));
    // The lists take the keyboard, so that an entry can be chosen to remove
    // without a mouse (and a screen reader reads the entries).
    for (QListWidget *list : {dialog.inclusions_list_widget, dialog.exclusions_list_widget})
        QCOMPARE(list->focusPolicy(), Qt::StrongFocus);
    // Minimum sizes are checked rather than exact ones, so that a longer translation may widen a
    // button.
    for (QPushButton *button : {dialog.inclusions_add_button, dialog.inclusions_remove_button,
                                dialog.exclusions_add_button, dialog.exclusions_remove_button}) {
        QVERIFY(button->minimumWidth() >= 100 && button->minimumHeight() >= 24);
        QVERIFY(button->styleSheet().contains(QLatin1String(":pressed { background: #cddcee")));
    }
    QVERIFY(dialog.save_button->minimumWidth() >= 70 && dialog.save_button->minimumHeight() >= 24);

    // Every control a person uses has a name in the current language; labels
    // and combo boxes are told apart by their descriptions.
    QCOMPARE(dialog.computer_name_line_edit->accessibleName(), texts.at(5));
    QCOMPARE(dialog.backup_schedule_combo_box->accessibleName(), texts.at(6));
    QCOMPARE(dialog.language_combo_box->accessibleName(), texts.at(7));
    QCOMPARE(dialog.inclusions_list_widget->accessibleName(), texts.at(2));
    QCOMPARE(dialog.exclusions_list_widget->accessibleName(), texts.at(3));
    QCOMPARE(dialog.backup_connected_file_systems_combo_box->accessibleName(), texts.at(12));
    // The description is the object name and stays the same in both languages, unlike the
    // accessible name above.
    QCOMPARE(dialog.language_combo_box->accessibleDescription(),
             QStringLiteral("language_combo_box"));
    QCOMPARE(dialog.restore_different_computer_label->accessibleDescription(),
             QStringLiteral("restore_different_computer_label"));
}

void TestSettingsDialog::texts_fit_data()
{
    QTest::addColumn<QString>("language");
    // The same codes as the items of the language combo box; a new language belongs here too, as
    // nothing else checks the room for its words.
    for (const char *language : {"en", "de", "es", "fr", "hu", "it", "pl", "ru"})
        QTest::newRow(language) << language;
}

void TestSettingsDialog::texts_fit()
{
    QFETCH(QString, language);
    test::use_language(language);
    SettingsDialog dialog(nullptr);
    // The link is hidden while the service cannot be reached, and hidden widgets are skipped
    // below, so it is shown by hand to have its words measured.
    dialog.restore_different_computer_label->show();
    dialog.show();
    // Widths are only meaningful once the window is on the screen and its layouts have run.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Tab titles are drawn by the tab bar and not by labels, so the loop over the labels and
    // buttons does not cover them.
    QVERIFY2(dialog.tabWidget->tabBar()->sizeHint().width() <= dialog.tabWidget->width(),
             "the tab titles need more room than the tab bar has");
    for (int tab = 0; tab < dialog.tabWidget->count(); ++tab) {
        // Each page is made the current one first, because widgets on the other pages are not
        // visible and would be skipped. Handling the events lets the page lay itself out before it
        // is measured.
        dialog.tabWidget->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        const auto widgets = dialog.tabWidget->currentWidget()->findChildren<QWidget *>();
        for (QWidget *widget : widgets) {
            // Only labels, buttons and check boxes are measured: their words are fixed and would
            // be cut off, while lists and fields can scroll.
            if (!widget->isVisible()
                || !(qobject_cast<QLabel *>(widget) || qobject_cast<QAbstractButton *>(widget)))
                continue;
            QVERIFY2(widget->sizeHint().width() <= widget->width(),
                     qPrintable(QStringLiteral("%1 needs %2 pixels, has %3")
                                    .arg(widget->objectName())
                                    .arg(widget->sizeHint().width())
                                    .arg(widget->width())));
        }
    }
    // The save button stands below the tabs and is not found among the children of a page.
    QVERIFY(dialog.save_button->sizeHint().width() <= dialog.save_button->width());
}

void TestSettingsDialog::field_round_trip_data()
{
    // Each row goes from the stored value over the shown one to the one saved by pressing Save
    // without an edit. So a row with different first and last columns tells what a mere save
    // changes.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown_text");
    QTest::addColumn<QString>("saved_text");
    // clang-format off
    QTest::newRow("name: spaces trimmed on save") << "general/computer_name" << "  Office PC  " << "  Office PC  " << "Office PC";
    // The three columns are the same because the "%" is doubled in the file only; saved() reads it
    // back as one.
    QTest::newRow("name: non-ASCII and %") << "general/computer_name" << "Büro 100%" << "Büro 100%" << "Büro 100%";
    QTest::newRow("schedule: Manual kept") << "general/backup_schedule" << "Manual" << "Manual" << "Manual";
    // The match with the item data minds the case: "automatic" finds nothing, the combo box stays
    // on its first item, and the save stores "Automatic".
    QTest::newRow("schedule: unknown keeps the first item") << "general/backup_schedule" << "automatic" << "Automatic" << "Automatic";
    QTest::newRow("language: de") << "general/language" << "de" << "de" << "de";
    QTest::newRow("language: unknown keeps the first item") << "general/language" << "xx" << "en" << "en";
    QTest::newRow("upload: a number") << "general/max_upload_kibs" << "512" << "512" << "512";
    // A number outside the range moves to the nearest limit: -5 to 0 here, and 65 threads to 64
    // further down.
    QTest::newRow("upload: below the range") << "general/max_upload_kibs" << "-5" << "0" << "0";
    // Twenty digits do not fit into 64 bits. The value must still count as a large number and end
    // at the maximum, not at 0 like text that is no number.
    QTest::newRow("upload: beyond 64 bits") << "general/max_upload_kibs" << "99999999999999999999" << "2147483647" << "2147483647";
    QTest::newRow("upload: not a number") << "general/max_upload_kibs" << "fast" << "0" << "0";
    QTest::newRow("upload: empty") << "general/max_upload_kibs" << "" << "0" << "0";
    QTest::newRow("connected: Yes") << "general/backup_connected_file_systems" << "Yes" << "Yes" << "Yes";
    QTest::newRow("connected: unknown keeps the first item") << "general/backup_connected_file_systems" << "maybe" << "No" << "No";
    QTest::newRow("threads: a number") << "general/num_backup_threads" << "8" << "8" << "8";
    QTest::newRow("threads: above the range") << "general/num_backup_threads" << "65" << "64" << "64";
    // Not rounded and not cut to 2: a text that is not a whole number counts as 0.
    QTest::newRow("threads: a fraction is not a number") << "general/num_backup_threads" << "2.5" << "0" << "0";
    QTest::newRow("cache: False") << "general/use_cache" << "False" << "unchecked" << "False";
    // Several spellings are read, but a save writes only "True" or "False", so "off" comes back as
    // "False" and "yes" as "True".
    QTest::newRow("cache: off") << "general/use_cache" << "off" << "unchecked" << "False";
    QTest::newRow("cache: yes") << "general/use_cache" << "yes" << "checked" << "True";
    // Unlike the number fields, which fall to 0, a value that cannot be read leaves this box
    // checked.
    QTest::newRow("cache: not a boolean keeps the cache") << "general/use_cache" << "maybe" << "checked" << "True";
    QTest::newRow("ttl: above the range") << "general/cache_ttl_in_days" << "100" << "99" << "99";
    QTest::newRow("ttl: a number") << "general/cache_ttl_in_days" << "7" << "7" << "7";
    QTest::newRow("size: below the range") << "general/cache_size_percent" << "-1" << "0" << "0";
    QTest::newRow("inclusions: empty") << "inclusions/paths" << "" << "" << "";
    // Splitting at the commas gives four empty parts, all of which are dropped, so the list is
    // empty and an empty value is saved.
    QTest::newRow("inclusions: only commas") << "inclusions/paths" << ",,," << "" << "";
    // The file format drops white space around a whole value, never inside it.
    QTest::newRow("inclusions: spaces kept") << "inclusions/paths" << "/a , /b ,/c" << "/a | /b |/c" << "/a , /b ,/c";
    // Loading keeps an entry that is there twice, though the Add button does not add one that is
    // already listed.
    QTest::newRow("inclusions: duplicates kept") << "inclusions/paths" << "/a,/a" << "/a|/a" << "/a,/a";
    // The parts are "/a", "", "/b" and ""; the empty ones are dropped, and the save joins the
    // other two with one comma.
    QTest::newRow("inclusions: empty entries dropped") << "inclusions/paths" << "/a,,/b," << "/a|/b" << "/a,/b";
    QTest::newRow("inclusions: non-ASCII and %") << "inclusions/paths" << "/home/zoë/100%,/Фото" << "/home/zoë/100%|/Фото" << "/home/zoë/100%,/Фото";
    // Neither sorted nor changed in case: the order is the user's, and "*.iso" and "*.TMP" keep
    // their letters.
    QTest::newRow("exclusions: patterns in order") << "exclusions/paths" << "*.iso,/tmp,*.TMP" << "*.iso|/tmp|*.TMP" << "*.iso,/tmp,*.TMP";
    // clang-format on
}

void TestSettingsDialog::field_round_trip()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, shown_text);
    QFETCH(QString, saved_text);
    // Stored before the dialog is built, since the constructor fills the form. The dialog then
    // reads the value from memory, with outer spaces that a reading of the file would have
    // dropped.
    store(key, stored);
    SettingsDialog dialog(nullptr);
    QCOMPARE(shown(dialog, key), shown_text);
    press(dialog.save_button);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(saved(key), saved_text);
    // Memory and file agree, and a "%" is escaped in the file only.
    const auto [section, option] = split_key(key);
    // config() is the memory of this process and saved() the file, and a save must leave the same
    // value in both.
    QCOMPARE(config().get(section, option), saved_text);
    // Read raw, the file must show the doubled sign. A single "%" would be stored text that the
    // next reading could not resolve.
    if (saved_text.contains(QLatin1Char('%')))
        QVERIFY(file_config().get_raw(section, option).contains(QLatin1String("%%")));
    // A second save of what is shown changes nothing more.
    SettingsDialog again(nullptr);
    // The second dialog starts from the corrected value: "-5" was saved as "0", is shown as 0, and
    // must be saved as "0" again.
    press(again.save_button);
    QCOMPARE(saved(key), saved_text);
}

void TestSettingsDialog::stray_percent_written_by_hand_is_shown_and_kept()
{
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    // A "%" that is no escape cannot be read back through the store's
    // interpolation; the dialog shows it as written and a save escapes it.
    store(QStringLiteral("general/computer_name"), QStringLiteral("placeholder"));
    // The file is edited as text because store() would escape the sign and so could not make this
    // state. The replacement depends on the "name = value" form of the line, which the placeholder
    // makes easy to find.
    QString text = test::read_text(CONFIG_PATH());
    text.replace(QStringLiteral("computer_name = placeholder"),
                 QStringLiteral("computer_name = 50% off"));
    test::write_text(CONFIG_PATH(), text);
    // Until the file is loaded again, memory still holds the placeholder and the dialog would show
    // that.
    load_config();
    SettingsDialog dialog(nullptr);
    QCOMPARE(dialog.computer_name_line_edit->text(), QStringLiteral("50% off"));
    press(dialog.save_button);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(saved(QStringLiteral("general/computer_name")), QStringLiteral("50% off"));
    // The save has doubled the sign, so from here on the value can be read in the ordinary way,
    // and the service gets it with a single "%".
    QCOMPARE(file_config().get_raw(QStringLiteral("general"), QStringLiteral("computer_name")),
             QStringLiteral("50%% off"));
    QCOMPARE(service_name(*m_fx), QStringLiteral("50% off"));
}

void TestSettingsDialog::closing_without_save_keeps_everything_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Escape") << true;
    QTest::newRow("window closed") << false;
}

void TestSettingsDialog::closing_without_save_keeps_everything()
{
    QFETCH(bool, escape);
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    // Text that is no number is shown as 0. If closing wrote anything at all, "fast" would become
    // "0", and the comparison of the bytes below would catch it.
    store(QStringLiteral("general/max_upload_kibs"), QStringLiteral("fast"));
    store(QStringLiteral("general/computer_name"), QStringLiteral("desk"));
    // Whole bytes are compared rather than values, so a rewrite with the same settings in another
    // order or spacing would count as a change too.
    const QByteArray before = test::read_bytes(CONFIG_PATH());
    const QString name_before = service_name(*m_fx);

    SettingsDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // One edit in each kind of field: text, choice, number and list.
    dialog.computer_name_line_edit->setText(QStringLiteral("renamed"));
    dialog.backup_schedule_combo_box->setCurrentIndex(1);
    dialog.number_of_backup_threads_spin_box->setValue(9);
    dialog.inclusions_list_widget->addItem(QStringLiteral("/new"));
    // Two ways out that must end alike: the key goes through the dialog's own reject, close()
    // through the window's close event.
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    // The number that is no number stays as it was written.
    QCOMPARE(test::read_bytes(CONFIG_PATH()), before);
    QCOMPARE(config().get(QStringLiteral("general"), QStringLiteral("max_upload_kibs")),
             QStringLiteral("fast"));
    QCOMPARE(service_name(*m_fx), name_before);
}

void TestSettingsDialog::save_is_not_split_by_reloads()
{
    // The worker re-reads the file before every pass; here a thread does so
    // without pause while the dialog saves, again and again.
    std::atomic<bool> stop {false};
    // The thread only reloads. A reload that came between two fields of a save would put the old
    // value of one of them back into memory and, with the next write, into the file.
    QThread *reloader = QThread::create([&stop] {
        while (!stop)
            load_config();
    });
    reloader->start();
    // The round number goes into each field, so a value left from an earlier round is noticed. The
    // rounds 0 to 19 stay inside the limits of 64 threads and 99 percent; beyond them the spin
    // boxes would cut the values.
    for (int round = 0; round < 20; ++round) {
        const QString name = QStringLiteral("desk-%1").arg(round);
        SettingsDialog dialog(nullptr);
        dialog.computer_name_line_edit->setText(name);
        dialog.number_of_backup_threads_spin_box->setValue(round);
        dialog.cache_size_spin_box->setValue(round + 1);
        dialog.exclusions_list_widget->addItem(QStringLiteral("*.r%1").arg(round));
        press(dialog.save_button);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Both the file and the memory are checked, as a reload in the middle could spoil one and
        // leave the other right.
        for (const IniFile &seen : {file_config(), config()}) {
            QCOMPARE(seen.get(QStringLiteral("general"), QStringLiteral("computer_name")), name);
            QCOMPARE(seen.get(QStringLiteral("general"), QStringLiteral("num_backup_threads")),
                     QString::number(round));
            QCOMPARE(seen.get(QStringLiteral("general"), QStringLiteral("cache_size_percent")),
                     QString::number(round + 1));
            // The list grows by one pattern each round, because each new dialog loads what the
            // last one saved; only its end is known to belong to this round.
            QVERIFY(seen.get(QStringLiteral("exclusions"), QStringLiteral("paths"))
                        .endsWith(QStringLiteral("*.r%1").arg(round)));
        }
    }
    // First the flag, then the wait, then the delete: a QThread must not be destroyed while it
    // runs.
    stop = true;
    reloader->wait();
    delete reloader;
}

void TestSettingsDialog::list_add_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("answer"); // the folder or the text; "<cancel>" cancels
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("refused");
    // The entries that list_add() stores before it opens the dialog; rows that must not change the
    // list expect exactly these.
    const QStringList start {"/data/a", "*.iso"};
    // clang-format off
    QTest::newRow("folder added") << "inclusions" << "/data/new" << QStringList {"/data/a", "*.iso", "/data/new"} << false;
    QTest::newRow("folder already listed") << "inclusions" << "/data/a" << start << false;
    // Only an exact match counts as already listed, since on many file systems these are two
    // folders.
    QTest::newRow("folder differing in case") << "inclusions" << "/DATA/A" << QStringList {"/data/a", "*.iso", "/DATA/A"} << false;
    QTest::newRow("folder chooser cancelled") << "inclusions" << "<cancel>" << start << false;
    // The list is stored as one value joined with commas, so "/data/a,b" would come back as the
    // two entries "/data/a" and "b".
    QTest::newRow("folder with a comma refused") << "inclusions" << "/data/a,b" << start << true;
    QTest::newRow("folder with non-ASCII and %") << "inclusions" << "/data/zoë 100%" << QStringList {"/data/a", "*.iso", "/data/zoë 100%"} << false;
    QTest::newRow("pattern added") << "exclusions" << "*.tmp" << QStringList {"/data/a", "*.iso", "*.tmp"} << false;
    QTest::newRow("pattern already listed") << "exclusions" << "*.iso" << start << false;
    QTest::newRow("pattern differing in case") << "exclusions" << "*.ISO" << QStringList {"/data/a", "*.iso", "*.ISO"} << false;
    QTest::newRow("input cancelled") << "exclusions" << "<cancel>" << start << false;
    // Confirming an empty field adds nothing and shows no warning, the same as cancelling.
    QTest::newRow("input confirmed empty") << "exclusions" << "" << start << false;
    QTest::newRow("pattern with a comma refused") << "exclusions" << "*.a,*.b" << start << true;
    // clang-format on
}

void TestSettingsDialog::list_add()
{
    QFETCH(QString, which);
    QFETCH(QString, answer);
    QFETCH(QStringList, expected);
    QFETCH(bool, refused);
    store(which + QStringLiteral("/paths"), QStringLiteral("/data/a,*.iso"));
    // In another language than the default, so that the texts compared below also show that the
    // box and the question are translated.
    test::use_language(QStringLiteral("de"));
    dialogs::Script script;
    const bool cancel = answer == QLatin1String("<cancel>");
    // The two windows report a cancel differently: the folder chooser with an empty path, the text
    // input with no value at all. That keeps a cancelled input apart from one confirmed empty.
    if (which == QLatin1String("inclusions"))
        script.answer_folder(cancel ? QString() : answer);
    else
        script.answer_text(cancel ? std::nullopt : std::optional<QString>(answer));

    SettingsDialog dialog(nullptr);
    // The script answers the window that the button opens, so the list is already in its final
    // state when the press returns.
    press(add_button_of(dialog, which));
    QCOMPARE(entries_of(list_of(dialog, which)), expected);
    if (which == QLatin1String("inclusions")) {
        QCOMPARE(script.folder_requests, 1);
    } else {
        // One request with its title and its label, so this checks both the words and that the
        // user was asked only once.
        QCOMPARE(script.text_requests,
                 (QList<QPair<QString, QString>> {{"Ausschluss hinzufügen", "Pfad oder Muster"}}));
    }
    if (refused) {
        QCOMPARE(script.boxes.size(), 1);
        QCOMPARE(script.boxes.at(0).icon, dialogs::BoxIcon::Warning);
        QCOMPARE(script.boxes.at(0).title, QStringLiteral("Eintrag nicht hinzugefügt"));
        QVERIFY(script.boxes.at(0).text.contains(QStringLiteral("Komma")));
        // The dialog is the parent, so the warning appears over it and not over some other window.
        QCOMPARE(script.boxes.at(0).parent.data(), &dialog);
    } else {
        QCOMPARE(script.boxes.size(), 0);
    }
    // What the list shows is what a save stores, and the entries come back whole.
    press(dialog.save_button);
    // For a refused entry this is the list as it was at the start: the refusal leaves no trace in
    // the file.
    QCOMPARE(saved(which + QStringLiteral("/paths")), expected.join(QLatin1Char(',')));
    SettingsDialog reopened(nullptr);
    QCOMPARE(entries_of(list_of(reopened, which)), expected);
}

void TestSettingsDialog::list_remove_data()
{
    QTest::addColumn<QString>("which");
    // The row to make current; -1 stands for no current row, in which case Remove must leave the
    // list alone.
    QTest::addColumn<int>("current");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("inclusions: the current entry") << "inclusions" << 1 << QStringList {"/a", "/c"};
    QTest::newRow("inclusions: none current")
        << "inclusions" << -1 << QStringList {"/a", "/b", "/c"};
    QTest::newRow("exclusions: the last entry") << "exclusions" << 2 << QStringList {"/a", "/b"};
    QTest::newRow("exclusions: none current")
        << "exclusions" << -1 << QStringList {"/a", "/b", "/c"};
}

void TestSettingsDialog::list_remove()
{
    QFETCH(QString, which);
    QFETCH(int, current);
    QFETCH(QStringList, expected);
    store(which + QStringLiteral("/paths"), QStringLiteral("/a,/b,/c"));
    SettingsDialog dialog(nullptr);
    QListWidget *list = list_of(dialog, which);
    // Set by hand, also for -1, so that the case does not depend on which row a new list has as
    // its current one.
    list->setCurrentRow(current);
    press(which == QLatin1String("inclusions") ? dialog.inclusions_remove_button
                                               : dialog.exclusions_remove_button);
    QCOMPARE(entries_of(list), expected);
    press(dialog.save_button);
    QCOMPARE(saved(which + QStringLiteral("/paths")), expected.join(QLatin1Char(',')));
}

void TestSettingsDialog::list_remove_with_the_keyboard_data()
{
    QTest::addColumn<QString>("which");
    // The index of the tab that holds the list; the dialog opens on another one.
    QTest::addColumn<int>("tab");
    QTest::newRow("inclusions") << "inclusions" << 1;
    QTest::newRow("exclusions") << "exclusions" << 2;
}

void TestSettingsDialog::list_remove_with_the_keyboard()
{
    // Tab reaches the list, the arrow keys choose an entry, Tab reaches Remove
    // and Space presses it; nothing else is removed.
    QFETCH(QString, which);
    QFETCH(int, tab);
    store(which + QStringLiteral("/paths"), QStringLiteral("/a,/b,/c"));
    SettingsDialog dialog(nullptr);
    dialog.show();
    // Active and not merely exposed: keyboard focus is given only inside the active window.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.tabWidget->setCurrentIndex(tab);
    // The focus starts on the tab bar, so one Tab must lead into the list of the page shown.
    dialog.tabWidget->tabBar()->setFocus();
    QListWidget *list = list_of(dialog, which);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), list);
    // The entry Remove would take stands out, from the moment the list has
    // the keyboard: drawn in the selected tab's light colour, the others on
    // the list's own background.
    const auto colour_of_row = [&](int row) {
        // A real picture of the list is taken, because the style sheet alone does not tell which
        // colour wins on a row.
        const QImage drawn = list->viewport()->grab().toImage();
        const QRect rect = list->visualItemRect(list->item(row));
        // The point lies near the right edge at half the row's height, clear of the short text. It
        // is scaled to the picture, which has more pixels on a dense screen: at twice the density,
        // x = 196 in a list 200 wide is read at 392 of 400.
        return QColor(drawn.pixel(drawn.width() * (rect.right() - 4) / list->viewport()->width(),
                                  drawn.height() * rect.center().y() / list->viewport()->height()));
    };
    // Nobody has chosen a row yet: getting the keyboard alone makes the first entry the current
    // one.
    QCOMPARE(list->currentRow(), 0);
    // The two limits leave a gap between them, above 220 for the light row and below 160 for the
    // others, so small changes of colour pass but rows that look alike do not.
    QVERIFY2(colour_of_row(0).lightness() > 220, qPrintable(colour_of_row(0).name()));
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentRow(), 1);
    QVERIFY2(colour_of_row(1).lightness() > 220, qPrintable(colour_of_row(1).name()));
    QVERIFY2(colour_of_row(0).lightness() < 160, qPrintable(colour_of_row(0).name()));
    QTest::keyClick(list, Qt::Key_Tab);
    QPushButton *add = which == QLatin1String("inclusions") ? dialog.inclusions_add_button
                                                            : dialog.exclusions_add_button;
    QPushButton *remove = which == QLatin1String("inclusions") ? dialog.inclusions_remove_button
                                                               : dialog.exclusions_remove_button;
    // The order is list, Add, Remove; passing over Add must not press it or change the current
    // entry.
    QCOMPARE(QApplication::focusWidget(), add);
    QTest::keyClick(add, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), remove);
    QTest::keyClick(remove, Qt::Key_Space);
    // Only "/b" is gone, the entry chosen with the arrow key, although the list no longer had the
    // focus when Remove was pressed.
    QCOMPARE(entries_of(list), (QStringList {QStringLiteral("/a"), QStringLiteral("/c")}));
}

void TestSettingsDialog::language_switch_reaches_the_window_and_the_tray_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts"); // window title, tray Settings, tray Quit
    QTest::newRow("de") << "de"
                        << QStringList {"Corvane-Kontrollzentrum", "Einstellungen", "Beenden"};
    QTest::newRow("ru") << "ru" << QStringList {"Панель управления Corvane", "Настройки", "Выход"};
    QTest::newRow("back to en") << "en"
                                << QStringList {"Corvane Control Panel", "Settings", "Quit"};
}

void TestSettingsDialog::language_switch_reaches_the_window_and_the_tray()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    // The case starts from another language than the one it switches to, or the texts would be
    // right without any switch; for English that is Polish.
    test::use_language(language == QLatin1String("en") ? QStringLiteral("pl")
                                                       : QStringLiteral("en"));
    // The start language goes into the file as well, so the last check shows a change made by the
    // dialog.
    save_config();
    test::TestWindow w;
    // Opened from the tray menu, as a user would.
    test::ModalDriver driver;
    // The step is queued before the menu entry is triggered, because the dialog is modal:
    // trigger() comes back only after it has closed.
    driver.then<SettingsDialog>([&](SettingsDialog *dialog) {
        QCOMPARE(dialog->main_window, w.get());
        // Found by its code, as the item's text is the language's own name.
        dialog->language_combo_box->setCurrentIndex(dialog->language_combo_box->findData(language));
        press(dialog->save_button);
    });
    w->tray->settings_action->trigger();
    // Tells whether all queued steps were reached; checks inside a step cannot end this function
    // by themselves.
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    // At once, without a tick or a restart.
    QCOMPARE(current_language(), language);
    QCOMPARE(w->windowTitle(), texts.at(0));
    QCOMPARE(without_mnemonic(w->tray->settings_action->text()), texts.at(1));
    QCOMPARE(without_mnemonic(w->tray->quit_action->text()), texts.at(2));
    QCOMPARE(saved(QStringLiteral("general/language")), language);
}

void TestSettingsDialog::name_sent_trimmed_on_every_save()
{
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    SettingsDialog dialog(nullptr);
    // The spaces are typed into the form; both the service and the file must get the name without
    // them.
    dialog.computer_name_line_edit->setText(QStringLiteral("  Office PC  "));
    press(dialog.save_button);
    QCOMPARE(service_name(*m_fx), QStringLiteral("Office PC"));
    QCOMPARE(saved(QStringLiteral("general/computer_name")), QStringLiteral("Office PC"));

    // Renamed elsewhere; a save without a change of name sends it again.
    QVERIFY(api::update_computer(ClientFixture::USER, ClientFixture::PASSWORD,
                                 QString::number(m_fx->computer_id()),
                                 QJsonObject {{QStringLiteral("name"), QStringLiteral("other")}}));
    // Makes sure that the rename took hold. Otherwise the last check would pass even if the second
    // save sent nothing.
    QCOMPARE(service_name(*m_fx), QStringLiteral("other"));
    SettingsDialog unchanged(nullptr);
    // The form shows the local name: the dialog does not take over the one that the service has.
    QCOMPARE(unchanged.computer_name_line_edit->text(), QStringLiteral("Office PC"));
    press(unchanged.save_button);
    QCOMPARE(service_name(*m_fx), QStringLiteral("Office PC"));
}

void TestSettingsDialog::name_refused_by_the_service_keeps_the_local_save()
{
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    dialogs::Script script;
    // One failure, for PUT only, so the update is refused while service_name() can still read the
    // record afterwards.
    QVERIFY(m_fx->service().fail_next(QStringLiteral("/api/v1/backups/update/"), 500, 1, "no",
                                      false, QStringLiteral("PUT")));
    SettingsDialog dialog(nullptr);
    dialog.computer_name_line_edit->setText(QStringLiteral("Laptop"));
    press(dialog.save_button);
    // The service's answer does not decide about the save: the dialog closes as accepted and shows
    // no box, and the two names differ until the next save.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(saved(QStringLiteral("general/computer_name")), QStringLiteral("Laptop"));
    QCOMPARE(service_name(*m_fx), QStringLiteral("desk"));
    QCOMPARE(script.boxes.size(), 0);
}

void TestSettingsDialog::unwritable_file_keeps_the_dialog_open()
{
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    test::set_setting("general", "backup_schedule", QStringLiteral("Manual"));
    test::TestWindow w;
    // Taken before the failing save, to be compared with the texts after it.
    const QStringList texts_before {w->windowTitle(), w->tray->settings_action->text(),
                                    w->tray->quit_action->text()};
    const QString in_memory_before = settings_text(config());
    // A folder where the file should be: no save can replace it.
    QVERIFY(QFile::remove(CONFIG_PATH()));
    // A folder inside the folder keeps it from being empty, so it cannot simply be replaced by a
    // file or removed as an empty one.
    QVERIFY(QDir().mkpath(CONFIG_PATH() + QStringLiteral("/in-the-way")));
    // Runs also when a check ends the case early. It is declared after the window and before the
    // dialog, so the dialog is gone by then and the window is not.
    const auto clear = qScopeGuard([] { QDir(CONFIG_PATH()).removeRecursively(); });
    dialogs::Script script;
    SettingsDialog dialog(w.get());
    dialog.show();
    dialog.computer_name_line_edit->setText(QStringLiteral("Laptop"));
    // The items show names ("Deutsch"); what is stored is their data.
    QVERIFY(look::select_by_data(dialog.language_combo_box, QStringLiteral("de")));
    // Chosen by the stored value and not by position; the result is checked, as a value that is
    // not found would leave the form unchanged and weaken the case.
    QVERIFY(look::select_by_data(dialog.backup_schedule_combo_box, QStringLiteral("Automatic")));
    dialog.number_of_backup_threads_spin_box->setValue(7);
    dialog.exclusions_list_widget->addItem(QStringLiteral("*.unsaved"));
    press(dialog.save_button);
    QVERIFY(dialog.isVisible());
    // This is also the value a dialog has before it is finished, so together with the visible
    // window it means "not accepted".
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(script.boxes.size(), 1);
    QCOMPARE(script.boxes.at(0).icon, dialogs::BoxIcon::Warning);
    QCOMPARE(script.boxes.at(0).title, QStringLiteral("Settings Not Saved"));
    QVERIFY(
        script.boxes.at(0).text.startsWith(QStringLiteral("The settings could not be saved: ")));
    // Nothing was saved, so nothing went to the service either.
    QCOMPARE(service_name(*m_fx), QStringLiteral("desk"));
    // Nor is any of it in force: the worker would read the memory, and the
    // window and the tray would speak a language that was never saved.
    QCOMPARE(settings_text(config()), in_memory_before);
    // The dialog had German chosen when the save failed, so a language switched before the file
    // was written would show here.
    QCOMPARE(current_language(), QStringLiteral("en"));
    QCOMPARE((QStringList {w->windowTitle(), w->tray->settings_action->text(),
                           w->tray->quit_action->text()}),
             texts_before);
    // The form still holds what the user typed, for another try.
    QCOMPARE(shown(dialog, QStringLiteral("general/language")), QStringLiteral("de"));
    // "Manual" is still what is stored; only the form says "Automatic".
    QCOMPARE(shown(dialog, QStringLiteral("general/backup_schedule")), QStringLiteral("Automatic"));
    QCOMPARE(dialog.computer_name_line_edit->text(), QStringLiteral("Laptop"));
}

void TestSettingsDialog::restore_link_shown_only_with_another_computer_data()
{
    QTest::addColumn<int>("others");
    // Says whether the service still runs when the dialog is opened, not while the computers are
    // created.
    QTest::addColumn<bool>("service_up");
    QTest::addColumn<bool>("shown");
    QTest::newRow("one other computer") << 1 << true << true;
    QTest::newRow("this computer only") << 0 << true << false;
    QTest::newRow("service down") << 1 << false << false;
}

void TestSettingsDialog::restore_link_shown_only_with_another_computer()
{
    QFETCH(int, others);
    QFETCH(bool, service_up);
    // This local hides the helper shown() for the rest of the case.
    QFETCH(bool, shown);
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    // With 0 the loop creates nothing, and the account keeps just this computer, which does not
    // count as another one.
    for (int i = 0; i < others; ++i)
        QVERIFY(api::create_new_computer(ClientFixture::USER, ClientFixture::PASSWORD,
                                         QStringLiteral("other-%1").arg(i), QStringLiteral("OS"))
                    .computer);
    // Stopped after the other computers have been created, since that needs the service. The
    // dialog then cannot get the list and keeps the link hidden.
    if (!service_up)
        m_fx->service().stop();
    SettingsDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.restore_different_computer_label->isVisible(), shown);
}

void TestSettingsDialog::restores_a_file_from_another_computer()
{
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    // The other computer of the account, with a snapshot of its own.
    const std::optional<QJsonObject> other
        = api::create_new_computer(ClientFixture::USER, ClientFixture::PASSWORD,
                                   QStringLiteral("old-desk"), QStringLiteral("OS"))
              .computer;
    QVERIFY(other);
    // The new computer has a record but no repository yet, and a backup needs one.
    QCOMPARE(apirestic::init_repo(*other, ClientFixture::PASSWORD).exit_code, 0);
    const QString data = m_fx->home().user_home() + QStringLiteral("/old-desk-data");
    // The loop below fills each byte, so nothing uninitialized is read. The first bytes are 13 and
    // 252, and the fixed rule makes any difference after the restore one made on the way.
    QByteArray report(200000, Qt::Uninitialized);
    for (qsizetype i = 0; i < report.size(); ++i)
        report[i] = char((i * 7919 + 13) & 0xff);
    QDir().mkpath(data + QStringLiteral("/notes"));
    {
        // The file lives in a block of its own, so it is closed and its buffer written out before
        // the backup reads it.
        QFile file(data + QStringLiteral("/report.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(report);
    }
    test::write_text(data + QStringLiteral("/notes/Zoë 100%.txt"), QStringLiteral("not ticked"));
    apirestic::RunOptions options;
    options.capture_output = true;
    // Run with the other computer's record, so the snapshot goes into that computer's repository
    // and not into that of this one.
    const apirestic::FinishedRun backup = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("backup"), data},
        apirestic::_get_restic_env(*other, ClientFixture::PASSWORD), options);
    QVERIFY2(backup.exit_code == 0, qPrintable(backup.stderr_text()));
    const QString settings_before = settings_text(file_config());

    const QString target = m_fx->home().user_home() + QStringLiteral("/Restored here");
    dialogs::Script script;
    // Queued now, because the chooser and the question come up while the modal windows hold this
    // function.
    script.answer_folder(target);
    script.answer_box(QMessageBox::Yes);
    SettingsDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // A QPointer turns null when the dialog is destroyed, so the condition below is then false
    // instead of reading an object that is gone.
    QPointer<RestoreDialog> restore;
    auto restore_idle = [&restore] {
        // An enabled button is not enough, as it can be enabled with an empty tree; the root item
        // shows that a snapshot has been loaded.
        return restore && restore->restore_button->isEnabled()
            && restore->snapshot_tree_widget->topLevelItemCount() == 1;
    };
    // The steps run in the order they are queued, each on a window opened by the one before:
    // verification, choice of computer, restore.
    test::ModalDriver driver(RESTORE_WAIT_MS);
    driver.then<LoginDialog>([&](LoginDialog *login) {
        login->password_line_edit->setText(ClientFixture::PASSWORD);
        QTest::mousePress(login->sign_in_button, Qt::LeftButton);
    });
    driver.then<ChooseComputerDialog>([&](ChooseComputerDialog *chooser) {
        QCOMPARE(test::combo_texts(chooser->computers_combo_box), QStringList {"old-desk"});
        QTest::mousePress(chooser->continue_button, Qt::LeftButton);
    });
    // This step only keeps the pointer: the dialog has just opened and is still loading, so the
    // work waits for the condition of the next step.
    driver.then<RestoreDialog>([&](RestoreDialog *opened) { restore = opened; });
    driver.then_when(restore_idle, [&] {
        QTreeWidgetItem *root = restore->snapshot_tree_widget->topLevelItem(0);
        // The other computer's files, under its name.
        QCOMPARE(root->text(0), QStringLiteral("old-desk"));
        QTreeWidgetItem *file = open_to(restore->snapshot_tree_widget, data + "/report.bin");
        QVERIFY(file);
        file->setCheckState(0, Qt::Checked);
        QTest::mousePress(restore->restore_button, Qt::LeftButton);
        QTest::mouseRelease(restore->restore_button, Qt::LeftButton);
    });
    // The two boxes are the question and the completion. The dialog stays open after a restore, so
    // it is closed here to let the modal call return.
    driver.then_when([&] { return script.boxes.size() >= 2; }, [&] { restore->reject(); });
    // Stands in for a click on the link. It returns only when the windows opened from it have
    // closed, so all steps must be queued before it.
    emit dialog.restore_different_computer_label->linkActivated(BASE_URL());
    QVERIFY2(driver.done(), qPrintable(driver.failure()));

    QCOMPARE(script.boxes.size(), 2);
    QCOMPARE(script.boxes.at(1).title, QStringLiteral("Restore Complete"));
    QCOMPARE(test::read_bytes(target + data + QStringLiteral("/report.bin")), report);
    // The file that was not ticked must be absent; otherwise a restore of the whole snapshot would
    // pass for one of the chosen file.
    QVERIFY(!QFile::exists(target + data + QStringLiteral("/notes/Zoë 100%.txt")));
    // This computer's settings and record are untouched, and the settings
    // dialog is still open.
    QCOMPARE(settings_text(file_config()), settings_before);
    // The computer id lies in the "meta" section, which settings_text() leaves out, so it is
    // checked apart.
    QCOMPARE(config().get(QStringLiteral("meta"), QStringLiteral("computer_id")),
             QString::number(m_fx->computer_id()));
    QCOMPARE(service_name(*m_fx), QStringLiteral("desk"));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), 0);
}

void TestSettingsDialog::restore_different_computer_data()
{
    QTest::addColumn<QString>("outcome");
    // The class names of the windows in the order they appear. The list must match completely, so
    // a window too many fails as well as one too few.
    QTest::addColumn<QStringList>("windows");
    QTest::newRow("verification closed") << "closed" << QStringList {"corvane::LoginDialog"};
    QTest::newRow("chooser closed")
        << "chooser closed"
        << QStringList {"corvane::LoginDialog", "corvane::ChooseComputerDialog"};
    QTest::newRow("computer chosen")
        << "chosen"
        << QStringList {"corvane::LoginDialog", "corvane::ChooseComputerDialog",
                        "corvane::RestoreDialog"};
}

void TestSettingsDialog::restore_different_computer()
{
    QFETCH(QString, outcome);
    QFETCH(QStringList, windows);
    QVERIFY2(start_service(), qPrintable(m_fx->error()));
    const std::optional<QJsonObject> other
        = api::create_new_computer(ClientFixture::USER, ClientFixture::PASSWORD,
                                   QStringLiteral("old-desk"), QStringLiteral("OS"))
              .computer;
    QVERIFY(other);
    test::use_language(QStringLiteral("de"));
    // The file gets the German setting before it is copied for the comparison; otherwise a later
    // write would show up as a change.
    save_config();
    // The verification renews the sign-in token; the settings stay as they are.
    const QString settings_before = settings_text(file_config());
    SettingsDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.restore_different_computer_label->isVisible());
    // An edit that is not saved, and a tab other than the first shown, to see later that the
    // dialog under the others was not built anew.
    dialog.computer_name_line_edit->setText(QStringLiteral("typed, not saved"));
    dialog.tabWidget->setCurrentIndex(0);

    std::optional<QString> chosen;
    test::ModalDriver driver;
    driver.then<LoginDialog>([&](LoginDialog *login) {
        // Each window is a child of the settings dialog, not of the one that opened before it.
        QCOMPARE(login->parentWidget(), &dialog);
        QCOMPARE(login->login_line_edit->text(), ClientFixture::USER);
        // The user name is given and cannot be changed: only the password of the signed-in account
        // is asked for.
        QVERIFY(login->login_line_edit->isReadOnly());
        if (outcome == QLatin1String("closed")) {
            login->reject();
            return;
        }
        login->password_line_edit->setText(ClientFixture::PASSWORD);
        QTest::mousePress(login->sign_in_button, Qt::LeftButton);
    });
    // Steps are queued only for windows this row expects, since driver.done() asks that all of
    // them were reached.
    if (outcome != QLatin1String("closed")) {
        driver.then<ChooseComputerDialog>([&](ChooseComputerDialog *chooser) {
            QCOMPARE(chooser->parentWidget(), &dialog);
            // In the language the settings are shown in.
            QCOMPARE(without_mnemonic(chooser->heading_label->text()),
                     QStringLiteral("Wählen Sie den Computer, von dem Sie wiederherstellen "
                                    "möchten."));
            // Only the other computer of the account is offered.
            QCOMPARE(test::combo_texts(chooser->computers_combo_box), QStringList {"old-desk"});
            if (outcome == QLatin1String("chosen")) {
                QTest::mousePress(chooser->continue_button, Qt::LeftButton);
                // Read in the step, while the chooser still exists. It stays empty for the other
                // outcomes, which the comparison at the end expects.
                chosen = chooser->computer_id;
            } else {
                chooser->reject();
            }
        });
    }
    if (outcome == QLatin1String("chosen")) {
        // The restore dialog opens for the chosen computer, over this one.
        driver.then<RestoreDialog>([&](RestoreDialog *restore) {
            QCOMPARE(restore->parentWidget(), &dialog);
            QCOMPARE(restore->username, ClientFixture::USER);
            QCOMPARE(restore->password, ClientFixture::PASSWORD);
            QCOMPARE(std::optional<QString>(restore->computer_id), chosen);
            // Closed at once, without waiting for the tree: this case is about the way here, and
            // restores_a_file_from_another_computer() does the restore.
            restore->reject();
        });
    }
    // Returns when the last of the modal windows has closed, so the checks below see the final
    // state.
    emit dialog.restore_different_computer_label->linkActivated(BASE_URL());
    QVERIFY2(driver.done(), qPrintable(driver.failure()));
    QCOMPARE(driver.seen(), windows);
    QCOMPARE(chosen,
             outcome == QLatin1String("chosen") ? std::optional<QString>(api::record_id(*other))
                                                : std::nullopt);

    // The settings dialog is as it was: open, unsaved edits in place, nothing written.
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(dialog.computer_name_line_edit->text(), QStringLiteral("typed, not saved"));
    QCOMPARE(dialog.tabWidget->currentIndex(), 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Corvane-Einstellungen"));
    QCOMPARE(settings_text(file_config()), settings_before);
}

void TestSettingsDialog::connected_file_systems_on_windows_data()
{
    QTest::addColumn<int>("platform");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("saved_text");
    // A hidden field is not written: "maybe" stays. Where the field is offered, the same value
    // falls to the first item and is saved as "No".
    QTest::newRow("Windows: hidden, kept as written")
        << int(Platform::Windows) << "maybe" << false << "maybe";
    QTest::newRow("Windows: Yes kept") << int(Platform::Windows) << "Yes" << false << "Yes";
    QTest::newRow("macOS: offered") << int(Platform::Mac) << "maybe" << true << "No";
    QTest::newRow("Linux: offered") << int(Platform::Linux) << "Yes" << true << "Yes";
}

void TestSettingsDialog::connected_file_systems_on_windows()
{
    // The enum travels as an int, a type that Qt Test knows, and is turned back for the
    // constructor below.
    QFETCH(int, platform);
    QFETCH(QString, stored);
    QFETCH(bool, offered);
    QFETCH(QString, saved_text);
    store(QStringLiteral("general/backup_connected_file_systems"), stored);
    // The platform is an argument of the dialog, so all rows run on whichever system the tests are
    // built for.
    SettingsDialog dialog(nullptr, nullptr, Platform(platform));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.backup_connected_file_systems_label->isVisible(), offered);
    QCOMPARE(dialog.backup_connected_file_systems_combo_box->isVisible(), offered);
    press(dialog.save_button);
    // Save was pressed without an edit, so a change from the stored value comes from the form
    // alone.
    QCOMPARE(saved(QStringLiteral("general/backup_connected_file_systems")), saved_text);
}

// Written out instead of QTEST_MAIN, because that macro would create a plain QApplication and
// these cases use the program's own Application class.
int main(int argc, char **argv)
{
    // Made before the test object and alive until after it, as no widget may exist without an
    // application.
    Application app;
    TestSettingsDialog test;
    // The result is the number of failed cases, so the process ends with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_dialog.moc"
