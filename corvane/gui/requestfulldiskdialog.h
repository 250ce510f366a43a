#pragma once
// macOS only: asks for the "Full Disk Access" permission that backing up the
// whole disk needs. Skip goes on without it; opening the settings pane ends
// the program, to be started again once access is granted.

#include "ui_requestfulldiskdialog.h"

#include <QDialog>

namespace corvane {

// The Full Disk Access list of the system's security and privacy settings.
inline constexpr const char *FULL_DISK_SETTINGS_URL
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

class RequestFullDiskDialog : public QDialog, public Ui_RequestFullDiskDialog
{
    Q_OBJECT
public:
    explicit RequestFullDiskDialog(QWidget *parent = nullptr);

    // Opens the settings pane and rejects the dialog.
    void open_system_preferences();
    void retranslateUi(QDialog *dialog);
};

} // namespace corvane
