#pragma once
// Placeholder until the developer dialog lands: the main window opens it on
// Ctrl+Shift+D and runs it with exec(); this placeholder answers 0 at once.

#include <QDialog>

namespace corvane {

class DeveloperDialog : public QDialog
{
    Q_OBJECT
public:
    explicit DeveloperDialog(QWidget *parent = nullptr);
    int exec() override;
};

} // namespace corvane
