#pragma once
// Bringing files back from a snapshot of one computer: the snapshot list, the
// chosen snapshot as a check-box tree, the target folder, and the restore,
// each wait in a worker while the controls are disabled. Opened modally by
// the main window, the welcome dialog and the settings dialog.
//
// Closing the dialog while a worker runs drops the worker's late result: the
// worker is cut off from the dialog, told to stop (its engine is interrupted,
// so it leaves no lock), and deletes itself once it has ended.

#include "core/restorethread.h"
#include "core/snapshotsthread.h"
#include "core/snapshotthread.h"
#include "gui/loadingdialog.h"
#include "gui/qlazytreewidget.h"
#include "ui_restoredialog.h"

#include <QDialog>
#include <QPointer>
#include <QString>

class QEvent;

namespace corvane {

class Logger;

class RestoreDialog : public QDialog, public Ui_RestoreDialog
{
    Q_OBJECT
public:
    RestoreDialog(const QString &username, const QString &password, const QString &computer_id,
                  QWidget *parent = nullptr);
    ~RestoreDialog() override;

    void retranslateUi(QDialog *dialog);

    QString username;
    QString password;
    QString computer_id;

    QLazyTreeWidget *snapshot_tree_widget = nullptr;
    QPointer<SnapshotsThread> snapshots_thread;
    QPointer<SnapshotThread> snapshot_thread;
    QPointer<RestoreThread> restore_thread;
    QPointer<LoadingDialog> loading_backup_dialog;
    QPointer<LoadingDialog> restoring_dialog;
    Logger *logger = nullptr;

public slots:
    void snapshots_loaded(const corvane::SnapshotList &snapshots);
    void load_current_snapshot();
    void snapshot_loaded(corvane::SharedFileMap map);
    void snapshot_load_failed();
    void restore();
    void update_restore_status(const QString &progress);
    void restored(const QString &target);
    void restore_failed();

    void loading_backups_gui_state();
    void restoring_gui_state();
    void reset_gui_state();
    void reset_loading_dialogs();
    void reset_loading_backup_dialog();
    void set_elements_enabled(bool enabled);

    // Closing stops the workers that still run (see above).
    void done(int result) override;

protected:
    void changeEvent(QEvent *event) override;

private:
    // Cuts a worker off from the dialog, asks it to stop and lets it delete
    // itself once its thread has ended.
    void retire(QThread *worker);
    void retire_workers();

    bool m_closed = false;
};

} // namespace corvane
