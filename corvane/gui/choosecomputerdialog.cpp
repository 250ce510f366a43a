/*
 * Offers the account's computers in a combo box and hands back the id of the chosen one. The
 * constructor fetches and filters the list, so it is complete before the dialog appears; accept()
 * then turns the current entry into computer_id.
 */
#include "gui/choosecomputerdialog.h"

#include "core/api.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/translator.h"
#include "gui/look.h"
#include "gui/pleasewait.h"

#include <QJsonArray>

namespace corvane {

namespace {
const QString FORM_DOMAIN = QStringLiteral("ChooseComputerDialog");
} // namespace

ChooseComputerDialog::ChooseComputerDialog(const QString &username, const QString &password,
                                           const QString &heading, QWidget *parent)
    : QDialog(parent)
    , username(username)
    , password(password)
{
    look::set_up_window(this);
    computers_combo_box->setAccessibleDescription(computers_combo_box->objectName());
    // Comes after the window's set-up and replaces the form's standard heading; a later
    // retranslateUi would put the standard one back.
    heading_label->setText(heading);
    look::name_after_label(computers_combo_box, heading_label);

    // Before set-up the key is empty and every computer is offered.
    const QString own_id = config().get_or(QStringLiteral("meta"), QStringLiteral("computer_id"));
    // The lambda limits the waiting notice to the request: it is destroyed on return, before the
    // list is filled.
    const std::optional<QJsonArray> computers = [this] {
        const PleaseWait waiting(this);
        return api::get_computers();
    }();
    for (const QJsonValue &value : computers.value_or(QJsonArray())) {
        // A record that is no object or has no id cannot be restored from.
        if (!value.isObject())
            continue;
        const QJsonObject record = value.toObject();
        const QString id = api::record_id(record);
        // With the own id "7", records "5", "7" and one without an id leave just "5".
        if (id.isEmpty() || (!own_id.isEmpty() && id == own_id))
            continue;
        // The id travels as the entry's data, so computers that share a name stay distinct.
        computers_combo_box->addItem(record.value(QStringLiteral("name")).toString(), id);
    }
    connect(continue_button, &QPushButton::pressed, this, &ChooseComputerDialog::accept);
}

void ChooseComputerDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(translate(FORM_DOMAIN, "Choose Computer - Corvane"));
    heading_label->setText(translate(FORM_DOMAIN, "Choose the computer you want to restore from."));
    continue_button->setText(translate(FORM_DOMAIN, "Continue"));
}

void ChooseComputerDialog::accept()
{
    const QVariant id = computers_combo_box->currentData();
    if (!id.isValid())
        return;
    // Set before the base class accepts, so whoever reacts to the closing already finds the id.
    computer_id = id.toString();
    QDialog::accept();
}

} // namespace corvane
