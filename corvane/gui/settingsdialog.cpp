#include "gui/settingsdialog.h"

#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/choosecomputerdialog.h"
#include "gui/dialogs.h"
#include "gui/logindialog.h"
#include "gui/look.h"
#include "gui/mainwindowinterface.h"
#include "gui/pleasewait.h"
#include "gui/restoredialog.h"

#include <QComboBox>
#include <QJsonObject>
#include <QRegularExpression>

namespace corvane {

namespace {

const QString FORM_DOMAIN = QStringLiteral("SettingsDialog");
const QString META = QStringLiteral("meta");
const QString GENERAL = QStringLiteral("general");
const QString INCLUSIONS = QStringLiteral("inclusions");
const QString EXCLUSIONS = QStringLiteral("exclusions");
const QString PATHS = QStringLiteral("paths");
const QString CONNECTED_FILE_SYSTEMS = QStringLiteral("backup_connected_file_systems");
constexpr int ADVANCED_TAB = 3;

QString tr_(const char *text, const QMap<QString, QVariant> &values = {})
{
    return translate(FORM_DOMAIN, QString::fromUtf8(text), values);
}

// The stored value as the user should see it. A value with a stray "%" (an
// edit by hand) cannot be resolved; it is shown as written, and a save stores
// it escaped, so it reads back as shown.
QString stored_text(const QString &section, const QString &key)
{
    try {
        return config().get(section, key, QString());
    } catch (const InterpolationError &error) {
        get_logger().warning(QStringLiteral("Setting ") + section + QLatin1Char('/') + key
                             + QStringLiteral(" shown as written: ") + error.message());
        return config().get_raw(section, key);
    }
}

// The stored values of a choice, shown in the current language; each item
// carries its value, which is what is read back and saved.
void show_choices(QComboBox *combo, const QStringList &values)
{
    if (combo->count() != values.size()) {
        combo->clear();
        for (const QString &value : values)
            combo->addItem(value, value);
    }
    for (int i = 0; i < values.size(); ++i) {
        combo->setItemData(i, values.at(i));
        combo->setItemText(i, translate(FORM_DOMAIN, values.at(i)));
    }
}

// A value that is no item leaves the combo box where it is.
void select_item(QComboBox *combo, const QString &value)
{
    look::select_by_data(combo, value);
}

QString chosen(const QComboBox *combo)
{
    return combo->currentData().toString();
}

// A whole number shows as itself, or as the nearest bound when it lies
// outside the range (however many digits it has); anything else shows the
// minimum.
void show_number(QSpinBox *spin, const QString &stored)
{
    static const QRegularExpression WHOLE_NUMBER(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = stored.trimmed();
    if (!WHOLE_NUMBER.match(text).hasMatch()) {
        spin->setValue(spin->minimum());
        return;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) {
        spin->setValue(text.startsWith(QLatin1Char('-')) ? spin->minimum() : spin->maximum());
        return;
    }
    spin->setValue(int(qBound(qlonglong(spin->minimum()), value, qlonglong(spin->maximum()))));
}

// The stored list: split at every comma, empty pieces skipped, the rest kept
// exactly (spaces included) and in order.
void show_entries(QListWidget *list, const QString &stored)
{
    list->clear();
    list->addItems(stored.split(QLatin1Char(','), Qt::SkipEmptyParts));
}

QString joined_entries(const QListWidget *list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries << list->item(row)->text();
    return entries.join(QLatin1Char(','));
}

void remove_current(QListWidget *list)
{
    delete list->currentItem();
}

using Key = QPair<QString, QString>; // section, key

// After a save that failed: the keys it wrote get back the values they had
// (as stored, escapes and all) or go again, so that nothing the file does not
// hold stays in memory for the backup worker to read. Other keys, which
// another thread may have changed meanwhile, are left alone.
void put_back(const IniFile &before, const QList<Key> &written)
{
    IniFile kept = before;
    for (const QString &section : kept.sections())
        for (const QString &key : kept.options(section))
            if (!written.contains(Key(section, key)))
                kept.remove_option(section, key);
    config().transaction([&](IniFile &c) {
        c.merge(kept);
        for (const auto &[section, key] : written)
            if (!before.has_section(section) || !before.has_option(section, key))
                c.remove_option(section, key);
    });
}

} // namespace

SettingsDialog::SettingsDialog(MainWindowInterface *main_window, QWidget *parent, Platform platform)
    : QDialog(parent)
    , main_window(main_window)
    , m_platform(platform)
{
    look::set_up_window(this);
    look::offer_languages(language_combo_box);
    // The description tells the combo boxes apart for the end-to-end test.
    for (QComboBox *combo : findChildren<QComboBox *>())
        combo->setAccessibleDescription(combo->objectName());
    tabWidget->setCurrentIndex(ADVANCED_TAB);
    language_combo_box->setCurrentIndex(0);

    populate_settings();

    // Remove takes the current entry; it is also the selected one, so that it
    // shows (the list makes its first entry current when Tab reaches it, and
    // selects nothing of itself).
    for (QListWidget *list : {inclusions_list_widget, exclusions_list_widget})
        connect(list, &QListWidget::currentItemChanged, list, [](QListWidgetItem *current) {
            if (current)
                current->setSelected(true);
        });
    connect(inclusions_add_button, &QPushButton::pressed, this, &SettingsDialog::inclusions_add);
    connect(inclusions_remove_button, &QPushButton::pressed, this,
            &SettingsDialog::inclusions_remove);
    connect(exclusions_add_button, &QPushButton::pressed, this, &SettingsDialog::exclusions_add);
    connect(exclusions_remove_button, &QPushButton::pressed, this,
            &SettingsDialog::exclusions_remove);
    connect(restore_different_computer_label, &QLabel::linkActivated, this,
            &SettingsDialog::restore_different_computer);
    connect(save_button, &QPushButton::pressed, this, &SettingsDialog::accept);

    if (!has_other_computers())
        restore_different_computer_label->hide();
    // The setting only has an effect on macOS, and Windows users never see it.
    if (m_platform == Platform::Windows) {
        backup_connected_file_systems_label->hide();
        backup_connected_file_systems_combo_box->hide();
    }
    get_logger().debug(QStringLiteral("Settings dialog displayed."));
}

void SettingsDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr_("Corvane Settings"));
    tabWidget->setTabText(tabWidget->indexOf(tab), tr_("General"));
    tabWidget->setTabText(tabWidget->indexOf(tab_2), tr_("Inclusions"));
    tabWidget->setTabText(tabWidget->indexOf(tab_3), tr_("Exclusions"));
    tabWidget->setTabText(tabWidget->indexOf(tab_4), tr_("Advanced"));

    label->setText(tr_("Computer Name"));
    label_2->setText(tr_("Backup Schedule"));
    label_5->setText(tr_("Language"));
    inclusions_add_button->setText(tr_("Add Folder"));
    inclusions_remove_button->setText(tr_("Remove"));
    exclusions_add_button->setText(tr_("Add"));
    exclusions_remove_button->setText(tr_("Remove"));
    label_4->setText(tr_("Max Upload KiB/s (0 = Unlimited)"));
    backup_connected_file_systems_label->setText(tr_("Backup Connected File Systems"));
    label_3->setText(tr_("Number of Backup Threads"));
    use_cache_checkbox->setText(tr_("Use cache to speed up backups and restores (recommended)."));
    label_6->setText(tr_("Cache time to live, days"));
    label_7->setText(tr_("Cache allowed size, percent from backup size"));
    // The address is never opened: activating the link starts the restore.
    restore_different_computer_label->setText(
        look::link_html(tr_("Restore Different Computer"), BASE_URL()));
    save_button->setText(tr_("Save"));
    show_choices(backup_schedule_combo_box,
                 {QStringLiteral("Automatic"), QStringLiteral("Manual")});
    show_choices(backup_connected_file_systems_combo_box,
                 {QStringLiteral("No"), QStringLiteral("Yes")});

    // Controls without a text of their own are named by their caption.
    look::name_after_label(computer_name_line_edit, label);
    look::name_after_label(backup_schedule_combo_box, label_2);
    look::name_after_label(language_combo_box, label_5);
    inclusions_list_widget->setAccessibleName(without_mnemonic(tr_("Inclusions")));
    exclusions_list_widget->setAccessibleName(without_mnemonic(tr_("Exclusions")));
    look::name_after_label(max_upload_kibs_spin_box, label_4);
    look::name_after_label(backup_connected_file_systems_combo_box,
                           backup_connected_file_systems_label);
    look::name_after_label(number_of_backup_threads_spin_box, label_3);
    look::name_after_label(cache_ttl_spin_box, label_6);
    look::name_after_label(cache_size_spin_box, label_7);
}

void SettingsDialog::populate_settings()
{
    computer_name_line_edit->setText(stored_text(GENERAL, QStringLiteral("computer_name")));
    select_item(backup_schedule_combo_box, stored_text(GENERAL, QStringLiteral("backup_schedule")));
    select_item(language_combo_box, stored_text(GENERAL, QStringLiteral("language")));
    show_number(max_upload_kibs_spin_box, stored_text(GENERAL, QStringLiteral("max_upload_kibs")));

    m_stored_connected_file_systems.reset();
    if (config().has_option(GENERAL, CONNECTED_FILE_SYSTEMS))
        m_stored_connected_file_systems = stored_text(GENERAL, CONNECTED_FILE_SYSTEMS);
    select_item(backup_connected_file_systems_combo_box,
                m_stored_connected_file_systems.value_or(QString()));

    show_number(number_of_backup_threads_spin_box,
                stored_text(GENERAL, QStringLiteral("num_backup_threads")));
    // As the engine driver reads it: a missing or unreadable switch keeps the cache.
    bool use_cache = true;
    try {
        if (config().has_option(GENERAL, QStringLiteral("use_cache")))
            use_cache = config().get_boolean(GENERAL, QStringLiteral("use_cache"));
    } catch (const ConfigError &error) {
        get_logger().warning(QStringLiteral("use_cache shown as on: ") + error.message());
    }
    use_cache_checkbox->setChecked(use_cache);
    show_number(cache_ttl_spin_box, stored_text(GENERAL, QStringLiteral("cache_ttl_in_days")));
    show_number(cache_size_spin_box, stored_text(GENERAL, QStringLiteral("cache_size_percent")));
    show_entries(inclusions_list_widget, stored_text(INCLUSIONS, PATHS));
    show_entries(exclusions_list_widget, stored_text(EXCLUSIONS, PATHS));
}

void SettingsDialog::add_entry(QListWidget *list, const QString &entry)
{
    // The configuration keeps each list as one text joined by commas; an
    // entry with a comma would come back as two.
    if (entry.contains(QLatin1Char(','))) {
        dialogs::warning(this, tr_("Entry Not Added"),
                         tr_("Corvane keeps its lists separated by commas, so a path or pattern "
                             "that contains a comma cannot be added."));
        return;
    }
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->text() == entry)
            return;
    }
    list->addItem(entry);
}

void SettingsDialog::inclusions_add()
{
    const QString folder = dialogs::choose_folder(this);
    if (!folder.isEmpty())
        add_entry(inclusions_list_widget, folder);
}

void SettingsDialog::inclusions_remove()
{
    remove_current(inclusions_list_widget);
}

void SettingsDialog::exclusions_add()
{
    const std::optional<QString> text
        = dialogs::input_text(this, tr_("Add exclusion"), tr_("Path or pattern"));
    if (text && !text->isEmpty())
        add_entry(exclusions_list_widget, *text);
}

void SettingsDialog::exclusions_remove()
{
    remove_current(exclusions_list_widget);
}

void SettingsDialog::accept()
{
    const QString name = computer_name_line_edit->text().trimmed();
    const QString schedule = chosen(backup_schedule_combo_box);
    const QString max_upload_kibs = QString::number(max_upload_kibs_spin_box->value());
    const std::optional<QString> connected_file_systems = m_platform == Platform::Windows
        ? m_stored_connected_file_systems
        : std::optional<QString>(chosen(backup_connected_file_systems_combo_box));
    const QString threads = QString::number(number_of_backup_threads_spin_box->value());
    const QString language = chosen(language_combo_box);
    const bool use_cache = use_cache_checkbox->isChecked();
    const QString cache_ttl = QString::number(cache_ttl_spin_box->value());
    const QString cache_size = QString::number(cache_size_spin_box->value());
    const QString inclusions = joined_entries(inclusions_list_widget);
    const QString exclusions = joined_entries(exclusions_list_widget);

    IniFile before;
    QList<Key> written;
    try {
        // The writes and the save are one step: a re-read of the file (the
        // main window's tick, the worker's next pass) or a save by the worker
        // in between would undo the writes not yet saved.
        config().transaction([&](IniFile &c) {
            before = c;
            const auto write
                = [&](const QString &section, const QString &key, const QString &text) {
                      written << Key(section, key);
                      c.set_text(section, key, text);
                  };
            for (const QString &section : {GENERAL, INCLUSIONS, EXCLUSIONS})
                c.add_section(section);
            write(GENERAL, QStringLiteral("computer_name"), name);
            write(GENERAL, QStringLiteral("backup_schedule"), schedule);
            write(GENERAL, QStringLiteral("max_upload_kibs"), max_upload_kibs);
            write(GENERAL, QStringLiteral("num_backup_threads"), threads);
            write(GENERAL, QStringLiteral("language"), language);
            write(GENERAL, QStringLiteral("use_cache"),
                  use_cache ? QStringLiteral("True") : QStringLiteral("False"));
            write(GENERAL, QStringLiteral("cache_ttl_in_days"), cache_ttl);
            write(GENERAL, QStringLiteral("cache_size_percent"), cache_size);
            if (connected_file_systems)
                write(GENERAL, CONNECTED_FILE_SYSTEMS, *connected_file_systems);
            write(INCLUSIONS, PATHS, inclusions);
            write(EXCLUSIONS, PATHS, exclusions);
            save_config();
        });
    } catch (const ConfigError &error) {
        // Nothing reached the file, so nothing of it stays in force: not in
        // memory and not in the language shown. The dialog stays open for
        // another try.
        put_back(before, written);
        get_logger().error(QStringLiteral("The settings could not be saved: ") + error.message());
        dialogs::warning(this, tr_("Settings Not Saved"),
                         tr_("The settings could not be saved: %{error}",
                             {{QStringLiteral("error"), error.message()}}));
        return;
    }
    // Only a saved language is shown: the window and the tray switch now.
    update_locale();
    retranslate_main_window();
    update_computer_name_online(name);
    get_logger().debug(QStringLiteral("Settings saved."));
    QDialog::accept();
}

void SettingsDialog::retranslate_main_window()
{
    // The window and the tray menu show the new language at once, not at the
    // next start.
    if (!main_window)
        return;
    main_window->retranslate_window_and_tray();
}

void SettingsDialog::update_computer_name_online(const QString &name)
{
    // The answer is not looked at: a refusal or a lost connection leaves the
    // local settings saved and the service's name as it was.
    const PleaseWait waiting(this);
    api::update_computer(stored_text(META, QStringLiteral("username")),
                         get_password_from_keyring().value_or(QString()),
                         stored_text(META, QStringLiteral("computer_id")),
                         QJsonObject {{QStringLiteral("name"), name}});
}

bool SettingsDialog::has_other_computers()
{
    const PleaseWait waiting(this);
    const std::optional<QJsonArray> computers = api::get_computers();
    return computers && computers->size() > 1;
}

void SettingsDialog::restore_different_computer()
{
    get_logger().debug(QStringLiteral("Entered restore_different_computer"));
    const QString username = stored_text(META, QStringLiteral("username"));
    if (verify_password(username, this) != 1)
        return;
    const QString password = get_password_from_keyring().value_or(QString());
    ChooseComputerDialog chooser(username, password,
                                 tr_("Choose the computer you want to restore from."), this);
    if (chooser.exec() != QDialog::Accepted || !chooser.computer_id)
        return;
    // Files go wherever the user points the restore dialog; this computer's
    // settings and backups stay as they are, and so does this dialog.
    RestoreDialog restore(username, password, *chooser.computer_id, this);
    restore.exec();
}

} // namespace corvane
