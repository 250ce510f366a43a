#include "developerdialog.h"

namespace corvane {

DeveloperDialog::DeveloperDialog(QWidget *parent)
    : QDialog(parent)
{
}

int DeveloperDialog::exec()
{
    return QDialog::Rejected;
}

} // namespace corvane
