/*
 * Explains the missing disk permission with a screenshot and offers three ways on: the guide link
 * opens the guide and leaves the dialog up, the settings button opens the system pane and rejects,
 * and the skip link accepts. The last two differ in the dialog's result, by which a caller can
 * tell them apart.
 */
#include "gui/requestfulldiskdialog.h"

#include "core/addresses.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "gui/dialogs.h"
#include "gui/look.h"

#include <QUrl>

namespace corvane {

namespace {
const QString FORM_DOMAIN = QStringLiteral("RequestFullDiskDialog");
} // namespace

RequestFullDiskDialog::RequestFullDiskDialog(QWidget *parent)
    : QDialog(parent)
{
    look::set_up_window(this);
    screenshot_label->setPixmap(look::pixmap(FULL_DISK_SCREENSHOT_PATH(), 450, 403));
    // The screenshot alone is taller than the form's 400 pixels: the window
    // opens tall enough to show it whole instead of squeezing it.
    resize(size().expandedTo(sizeHint()));
    // The lambda takes no argument, so the address inside the clicked link is dropped and
    // GUIDE_URL() is opened whatever the label's text carries.
    connect(guide_label, &QLabel::linkActivated, this,
            [] { dialogs::open_url(QUrl(GUIDE_URL())); });
    connect(open_button, &QPushButton::pressed, this,
            &RequestFullDiskDialog::open_system_preferences);
    connect(skip_button, &QLabel::linkActivated, this, &QDialog::accept);
    open_button->setFocus();
}

void RequestFullDiskDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(translate(FORM_DOMAIN, "Full Disk Access - Corvane"));
    label_3->setText(
        translate(FORM_DOMAIN, "Corvane requires \"Full Disk Access\" to work properly."));
    guide_label->setText(look::sentence_with_link(
        translate(FORM_DOMAIN,
                  "Please grant it from System Preferences and restart the app (Guide)."),
        translate(FORM_DOMAIN, "Guide"), BASE_URL(), QStringLiteral("#fcfdff")));
    open_button->setText(translate(FORM_DOMAIN, "Open System Preferences"));
    skip_button->setText(look::link_html(translate(FORM_DOMAIN, "Skip"), QStringLiteral("#")));
    screenshot_label->setAccessibleName(
        translate(FORM_DOMAIN, "Full Disk Access in System Preferences"));
}

void RequestFullDiskDialog::open_system_preferences()
{
    dialogs::open_url(QUrl(QString::fromLatin1(FULL_DISK_SETTINGS_URL)));
    // Must stay a reject: an accept here would look the same as a click on Skip.
    reject();
}

} // namespace corvane
