#include "gui/loadingdialog.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "gui/look.h"

#include <QCloseEvent>

namespace corvane {

namespace {
const QString FORM_DOMAIN = QStringLiteral("LoadingDialog");
} // namespace

LoadingDialog::LoadingDialog(QWidget *parent, const std::optional<QString> &title,
                             const std::optional<QString> &message)
    : QDialog(parent)
{
    look::set_up_window(this);
    // A sheet of its parent (attached to its title bar on macOS, a dialog over
    // it elsewhere), with a title but no close button. The icon survives the
    // change of flags.
    setWindowFlags(Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    const QString shown_title
        = title.value_or(translate(FORM_DOMAIN, QStringLiteral("Loading. Please Wait...")));
    setWindowTitle(shown_title);
    message_label->setText(message.value_or(shown_title));
    get_logger().debug(QStringLiteral("Loading dialog displayed"));
}

void LoadingDialog::retranslateUi(QDialog *dialog)
{
    const QString text = translate(FORM_DOMAIN, QStringLiteral("Loading. Please Wait..."));
    dialog->setWindowTitle(text);
    message_label->setText(text);
}

void LoadingDialog::reject() { }

void LoadingDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

} // namespace corvane
