#include "gui/restoredialog.h"

#include "core/api.h"
#include "core/apirestic.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "gui/dialogs.h"
#include "gui/look.h"

#include <QEvent>
#include <QMap>
#include <QVariant>

namespace corvane {

namespace {

const QString FORM_DOMAIN = QStringLiteral("RestoreDialog");

QString tr_(const char *text, const QMap<QString, QVariant> &values = {})
{
    return translate(FORM_DOMAIN, QString::fromUtf8(text), values);
}

} // namespace

RestoreDialog::RestoreDialog(const QString &username, const QString &password,
                             const QString &computer_id, QWidget *parent)
    : QDialog(parent)
    , username(username)
    , password(password)
    , computer_id(computer_id)
    , logger(&get_logger())
{
    look::set_up_window(this);

    snapshot_tree_widget = new QLazyTreeWidget(this);
    snapshot_tree_widget->setObjectName(QStringLiteral("snapshot_tree_widget"));
    snapshot_tree_widget->setAccessibleName(tr_("Files to restore"));
    snapshot_tree_layout->addWidget(snapshot_tree_widget);

    // Every choice loads its snapshot, even one whose label equals the last
    // one's (two snapshots taken in the same second).
    connect(snapshots_combo_box, &QComboBox::currentIndexChanged, this,
            &RestoreDialog::load_current_snapshot);
    connect(restore_button, &QPushButton::pressed, this, &RestoreDialog::restore);

    set_elements_enabled(false);
    setWindowTitle(tr_("Loading Backups. Please Wait..."));
    snapshots_combo_box->clear();

    snapshots_thread = new SnapshotsThread(username, password, computer_id);
    connect(snapshots_thread, &SnapshotsThread::loaded, this, &RestoreDialog::snapshots_loaded);
    connect(snapshots_thread, &QThread::finished, snapshots_thread, &QObject::deleteLater);
    snapshots_thread->start();

    reset_loading_backup_dialog();
    const QString restoring = tr_("Restoring. Please Wait...");
    restoring_dialog = new LoadingDialog(this, restoring, restoring);
}

RestoreDialog::~RestoreDialog()
{
    retire_workers();
}

void RestoreDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr_("Restore Files - Corvane"));
    restore_button->setText(tr_("Restore To"));
    snapshots_combo_box->setAccessibleName(tr_("Backup to restore from"));
}

// ---- Results of the workers -------------------------------------------------

void RestoreDialog::snapshots_loaded(const SnapshotList &snapshots)
{
    if (sender() && sender() != snapshots_thread)
        return;
    if (!snapshots) {
        // The cause is in the log; without a list there is nothing to show.
        dialogs::warning(this, tr_("Load failed"), tr_("Failed to load backups."));
        reject();
        return;
    }
    if (snapshots->isEmpty()) {
        setWindowTitle(tr_("No Backups Found"));
        dialogs::information(this, tr_("No Backups Found"),
                             tr_("Your first backup hasn't finished yet. You'll be able to restore "
                                 "files once that happens."));
        reject();
        return;
    }
    // The first entry becomes the current one, which loads its tree at once.
    for (const QJsonValue &record : *snapshots) {
        const QJsonObject snapshot = record.toObject();
        snapshots_combo_box->addItem(snapshot_label(snapshot),
                                     snapshot.value(QLatin1String("id")).toString());
    }
}

void RestoreDialog::load_current_snapshot()
{
    if (snapshots_combo_box->currentIndex() < 0)
        return;
    loading_backups_gui_state();
    snapshot_tree_widget->clear();
    if (snapshot_thread)
        retire(snapshot_thread);
    snapshot_thread = new SnapshotThread(
        username, password, snapshots_combo_box->currentData().toString(), computer_id);
    connect(snapshot_thread, &SnapshotThread::loaded, this, &RestoreDialog::snapshot_loaded);
    connect(snapshot_thread, &SnapshotThread::failed, this, &RestoreDialog::snapshot_load_failed);
    snapshot_thread->start();
}

void RestoreDialog::snapshot_loaded(SharedFileMap map)
{
    if (sender() && sender() != snapshot_thread)
        return;
    // The root carries the computer's name, which only its record knows. The
    // call waits in a local event loop: the dialog may be closed meanwhile.
    const QPointer<RestoreDialog> self(this);
    const QPointer<SnapshotThread> listing(snapshot_thread);
    const std::optional<QJsonObject> computer = api::fetch_computer_or_log(
        computer_id,
        QStringLiteral("The file tree arrived, but the computer could not be fetched: "
                       "response code = "));
    if (!self || m_closed || listing != snapshot_thread)
        return;
    if (!computer) {
        snapshot_load_failed();
        return;
    }
    snapshot_tree_widget->initialize(std::move(map),
                                     computer->value(QLatin1String("name")).toString());
    reset_gui_state();
}

void RestoreDialog::snapshot_load_failed()
{
    if (sender() && sender() != snapshot_thread)
        return;
    dialogs::warning(this, tr_("Load failed"), tr_("Failed to load backups."));
    reset_gui_state();
}

void RestoreDialog::restore()
{
    if (snapshots_combo_box->currentIndex() < 0)
        return;
    const QString folder = dialogs::choose_folder(this);
    if (folder.isEmpty())
        return;
    if (!dialogs::confirm(this, tr_("Start Restore?"),
                          tr_("You are about to restore to %{path}. Corvane will OVERWRITE any "
                              "conflicting files. Continue?",
                              {{QStringLiteral("path"), folder}})))
        return;
    const QString snapshot_id = snapshots_combo_box->currentData().toString();
    const QStringList paths = get_selected_nodes(snapshot_tree_widget);
    restoring_gui_state();
    if (restore_thread)
        retire(restore_thread);
    restore_thread = new RestoreThread(username, password, computer_id, snapshot_id, folder, paths);
    connect(restore_thread, &RestoreThread::restored, this, &RestoreDialog::restored);
    connect(restore_thread, &RestoreThread::failed, this, &RestoreDialog::restore_failed);
    connect(restore_thread, &RestoreThread::restore_progress_update, this,
            &RestoreDialog::update_restore_status);
    restore_thread->start();
}

void RestoreDialog::update_restore_status(const QString &progress)
{
    if (sender() && sender() != restore_thread)
        return;
    restoring_dialog->message_label->setText(tr_("In Progress ( %{current_progress} %).",
                                                 {{QStringLiteral("current_progress"), progress}}));
}

void RestoreDialog::restored(const QString &target)
{
    if (sender() && sender() != restore_thread)
        return;
    reset_gui_state();
    dialogs::information(this, tr_("Restore Complete"),
                         tr_("Your files have been restored to ") + target);
}

void RestoreDialog::restore_failed()
{
    if (sender() && sender() != restore_thread)
        return;
    reset_gui_state();
    dialogs::information(this, tr_("Restore Failed"),
                         tr_("Corvane was unable to restore your files."));
}

// ---- GUI states -------------------------------------------------------------

void RestoreDialog::loading_backups_gui_state()
{
    set_elements_enabled(false);
    loading_backup_dialog->show();
    setWindowTitle(tr_("Loading File Tree. Please Wait..."));
}

void RestoreDialog::restoring_gui_state()
{
    set_elements_enabled(false);
    // A second restore starts from the title, not the last one's 100.00 %.
    restoring_dialog->message_label->setText(restoring_dialog->windowTitle());
    restoring_dialog->show();
    setWindowTitle(tr_("Restoring. Please Wait..."));
}

void RestoreDialog::reset_gui_state()
{
    set_elements_enabled(true);
    setWindowTitle(tr_("Restore Files - Corvane"));
    // A minimised dialog keeps its please-wait dialogs; changeEvent hides them
    // when the window comes back.
    if (!isMinimized())
        reset_loading_dialogs();
}

void RestoreDialog::reset_loading_dialogs()
{
    if (loading_backup_dialog)
        loading_backup_dialog->hide();
    if (restoring_dialog)
        restoring_dialog->hide();
    reset_loading_backup_dialog();
}

void RestoreDialog::reset_loading_backup_dialog()
{
    if (loading_backup_dialog) {
        loading_backup_dialog->hide();
        loading_backup_dialog->deleteLater();
    }
    // The words depend on the engine's cache: an empty one means the engine
    // fetches everything from the storage first.
    if (!restic_cache_ready() && apirestic::use_cache()) {
        loading_backup_dialog = new LoadingDialog(
            this, tr_("Retrieving Backups. Please Wait..."),
            tr_("We're retrieving your backups for the first time on this computer. Depending on "
                "your backup size and internet speed, this may take up to an hour. Thanks for your "
                "patience :-)"));
    } else {
        const QString title = tr_("Loading File Tree. Please Wait...");
        loading_backup_dialog = new LoadingDialog(this, title, title);
    }
    // The long message wraps onto several lines; the dialog grows to show them.
    loading_backup_dialog->adjustSize();
}

void RestoreDialog::set_elements_enabled(bool enabled)
{
    snapshots_combo_box->setEnabled(enabled);
    snapshot_tree_widget->setEnabled(enabled);
    restore_button->setEnabled(enabled);
}

void RestoreDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange && restore_button->isEnabled())
        reset_loading_dialogs();
    QDialog::changeEvent(event);
}

// ---- Closing ----------------------------------------------------------------

void RestoreDialog::done(int result)
{
    m_closed = true;
    retire_workers();
    if (loading_backup_dialog)
        loading_backup_dialog->hide();
    if (restoring_dialog)
        restoring_dialog->hide();
    QDialog::done(result);
}

void RestoreDialog::retire(QThread *worker)
{
    if (!worker)
        return;
    disconnect(worker, nullptr, this, nullptr);
    if (auto *snapshots = qobject_cast<SnapshotsThread *>(worker))
        snapshots->stop();
    else if (auto *listing = qobject_cast<SnapshotThread *>(worker))
        listing->stop();
    else if (auto *restoring = qobject_cast<RestoreThread *>(worker))
        restoring->stop();
    connect(worker, &QThread::finished, worker, &QObject::deleteLater, Qt::UniqueConnection);
    // A thread that ended before the connection was made sends no finished
    // any more; deleting it now also drops a deleteLater that may be queued.
    if (worker->isFinished())
        delete worker;
}

void RestoreDialog::retire_workers()
{
    retire(snapshots_thread);
    retire(snapshot_thread);
    if (restore_thread && restore_thread->isRunning())
        logger->info(QStringLiteral("The restore dialog was closed while restoring: the restore "
                                    "is stopped."));
    retire(restore_thread);
}

} // namespace corvane
