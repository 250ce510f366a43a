/*
 * Fills in the notice that a backup has started: its pictures, its translated texts and the button
 * that closes it.
 */
#include "gui/backupstarteddialog.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/look.h"

namespace corvane {

namespace {
const QString FORM_DOMAIN = QStringLiteral("BackupStartedDialog");
} // namespace

BackupStartedDialog::BackupStartedDialog(QWidget *parent)
    : QDialog(parent)
{
    // Stays first: the labels and the button used below are members of the generated form, and
    // nothing else in this constructor creates them.
    look::set_up_window(this);
    logo_label->setPixmap(look::pixmap(LOGO_PATH(), 20, 20));
    check_label->setPixmap(look::pixmap(CHECK_PATH(), 20, 20));
    close_button->setFocus();
    // Connected to pressed, not clicked, so the dialog closes as the button goes down, without
    // waiting for its release.
    connect(close_button, &QPushButton::pressed, this, &QDialog::accept);
    get_logger().debug(QStringLiteral("Backup started dialog displayed"));
}

void BackupStartedDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(translate(FORM_DOMAIN, "Backup Started - Corvane"));
    label_3->setText(translate(FORM_DOMAIN, "Backup Started!"));
    label_4->setText(
        translate(FORM_DOMAIN, "Corvane is now backing up your computer in the background."));
    label->setText(translate(FORM_DOMAIN, "You can safely close this window."));
    close_button->setText(translate(FORM_DOMAIN, "Close"));
    logo_label->setAccessibleName(translate(FORM_DOMAIN, "Corvane logo"));
    check_label->setAccessibleName(translate(FORM_DOMAIN, "Backup started"));
}

} // namespace corvane
