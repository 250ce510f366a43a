#include "restoredialog.h"

namespace corvane {

RestoreDialog::RestoreDialog(const QString &, const QString &, const QString &, QWidget *parent)
    : QDialog(parent)
{
}

int RestoreDialog::exec()
{
    return QDialog::Rejected;
}

} // namespace corvane
