#pragma once
// Picks one of the account's computers (never the one this installation backs
// up), for restoring from it.

#include "ui_choosecomputerdialog.h"

#include <QDialog>
#include <QString>

#include <optional>

namespace corvane {

class ChooseComputerDialog : public QDialog, public Ui_ChooseComputerDialog
{
    Q_OBJECT
public:
    // Fetches the account's computers (on the GUI thread, before it is shown);
    // a failed or unreadable answer leaves the list empty.
    ChooseComputerDialog(const QString &username, const QString &password, const QString &heading,
                         QWidget *parent = nullptr);

    QString username;
    QString password;
    // The chosen record's id once the dialog is accepted.
    std::optional<QString> computer_id;

    // Takes the current choice; with an empty list nothing happens.
    void accept() override;
    void retranslateUi(QDialog *dialog);
};

} // namespace corvane
