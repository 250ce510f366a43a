#pragma once
// Placeholder until the restore dialog lands. The main window, the welcome
// dialog and the settings dialog open it with this constructor and run it
// with exec(); this placeholder answers 0 at once.

#include <QDialog>
#include <QString>

namespace corvane {

class RestoreDialog : public QDialog
{
    Q_OBJECT
public:
    RestoreDialog(const QString &username, const QString &password, const QString &computer_id,
                  QWidget *parent = nullptr);
    int exec() override;
};

} // namespace corvane
