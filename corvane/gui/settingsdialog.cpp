#include "settingsdialog.h"

namespace corvane {

SettingsDialog::SettingsDialog(MainWindow *, QWidget *parent)
    : QDialog(parent)
{
}

int SettingsDialog::exec()
{
    return QDialog::Rejected;
}

} // namespace corvane
