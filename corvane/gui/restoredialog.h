#pragma once
// Bringing files back from a snapshot of one computer: the snapshot list, the
// chosen snapshot as a check-box tree, the target folder, and the restore,
// each wait in a worker while the controls are disabled. Opened modally by
// the main window, the welcome dialog and the settings dialog.
//
// Closing the dialog while a worker runs drops the worker's late result: the
// worker is cut off from the dialog, told to stop (its engine is interrupted,
// so it leaves no lock), and deletes itself once it has ended. The dialog
// never waits for it: the program's end does that through the owner of engine
// runs (core/engineowner.h).
//
// Above the tree, a search field finds files and folders by name in the map
// the tree shows (FileSearchThread): while it holds text, a flat list of the
// matches stands in place of the tree, and a tick there is a tick of the
// tree. The tree opens with the snapshot's backed-up folders (the computer's
// inclusions) shown, the question before a restore says what it restores,
// and the completion box can open the folder where the files landed.

#include "core/filesearch.h"
#include "core/restorethread.h"
#include "core/snapshotsthread.h"
#include "core/snapshotthread.h"
#include "gui/loadingdialog.h"
#include "gui/qlazytreewidget.h"
#include "ui_restoredialog.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <vector>

class QEvent;
class QTreeWidgetItem;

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
    FileSearchThread *search_thread = nullptr;
    Logger *logger = nullptr;

    // What a restore of the tree's ticks brings back, as the tree shows it:
    // the ticked files and folders whose content is not shown (a ticked
    // folder never opened stands for all it holds); nothing for the whole
    // snapshot.
    struct Selection
    {
        bool everything = true;
        std::vector<FileMap::Node> nodes;
        qsizetype files = 0;
        qsizetype folders = 0;
        // The deepest folder of the snapshot that holds all of it.
        FileMap::Node holder = FileMap::ROOT;
    };
    Selection selection() const;
    // Where the engine puts that folder under `target`: it keeps each file's
    // whole original path there. The nearest folder that exists, the target
    // at the least.
    QString landing_folder(const QString &target) const;
    // The snapshot's paths of the folders it backed up, as the tree writes
    // paths: the snapshot record's, else this computer's inclusions.
    QStringList backed_up_folders() const;

public slots:
    void snapshots_loaded(const corvane::SnapshotList &snapshots);
    void load_current_snapshot();
    void snapshot_loaded(corvane::SharedFileMap map);
    void snapshot_load_failed();
    void restore();
    void update_restore_status(const QString &progress);
    // "In progress: 42%" and, when the engine counts them, the files and bytes
    // restored of the totals.
    void show_restore_status(const corvane::apirestic::RestoreStatus &status);
    void restored(const QString &target);
    void restore_failed();

    void search_text_changed(const QString &text);
    void search_listed(const corvane::SearchResults &results);
    void search_counted(const corvane::SearchResults &results);
    void search_result_changed(QTreeWidgetItem *item, int column);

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
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show_tree();
    void show_search_status(const SearchResults &results);
    void refresh_result_ticks();
    void open_backed_up_folders();

    // Cuts a worker off from the dialog, asks it to stop and lets it delete
    // itself once its thread has ended.
    void retire(QThread *worker);
    void retire_workers();

    bool m_closed = false;
    quint64 m_search_generation = 0;
    // Where the restore under way puts its files: the snapshot's folder.
    FileMap::Node m_restore_holder = FileMap::ROOT;
};

// The folder chooser opens in the folder last chosen for a restore in this
// run, else in the home folder; tests start afresh.
void forget_restore_target_folder();

} // namespace corvane
