#pragma once
// The please-wait window: a message over a busy bar, no close button. Its
// owner shows and hides it (never runs it modally) while a worker runs.

#include "ui_loadingdialog.h"

#include <QDialog>

#include <optional>

namespace corvane {

class LoadingDialog : public QDialog, public Ui_LoadingDialog
{
    Q_OBJECT
public:
    // Without a title: "Loading. Please Wait..." in the current language.
    // Without a message: the title is the message too.
    explicit LoadingDialog(QWidget *parent = nullptr,
                           const std::optional<QString> &title = std::nullopt,
                           const std::optional<QString> &message = std::nullopt);

    void retranslateUi(QDialog *dialog);

    // The user cannot dismiss it: Escape and the window manager's close are
    // ignored, only the owner's hide() ends it.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace corvane
