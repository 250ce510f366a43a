#pragma once
// Shown once, on the run that set the computer up: the first backup is under way.

#include "ui_backupstarteddialog.h"

#include <QDialog>

namespace corvane {

class BackupStartedDialog : public QDialog, public Ui_BackupStartedDialog
{
    Q_OBJECT
public:
    explicit BackupStartedDialog(QWidget *parent = nullptr);

    void retranslateUi(QDialog *dialog);
};

} // namespace corvane
