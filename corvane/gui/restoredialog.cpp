/*
 * Lets the user pick a snapshot, tick files in its tree or among search results, and restore them
 * to a chosen folder. The snapshot list arrives first and fills the combo box; each choice there
 * loads one file map, which fills the tree and feeds the search. Slow work runs in worker threads,
 * and the slots ignore a worker that has been replaced. The tree holds the ticks; the search
 * results mirror them through nodes of the current map. The controls are disabled while something
 * loads or restores, and closing the dialog retires the workers.
 */
#include "gui/restoredialog.h"

#include "core/api.h"
#include "core/apirestic.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/progressview.h"
#include "core/status.h"
#include "core/translator.h"
#include "gui/dialogs.h"
#include "gui/look.h"
#include "gui/pleasewait.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QToolButton>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

const QString FORM_DOMAIN = QStringLiteral("RestoreDialog");

QString tr_(const char *text, const QMap<QString, QVariant> &values = {})
{
    return translate(FORM_DOMAIN, QString::fromUtf8(text), values);
}

// The snapshot paths the combo box's entries keep, besides the id.
constexpr int PATHS_ROLE = Qt::UserRole + 1;

// The folder last chosen for a restore in this run.
QString g_last_target_folder;

// A number as the chosen language writes it (12.345 in German).
QString number_text(qint64 number)
{
    return QLocale(current_language()).toString(number);
}

// The text for one carries its number itself; every other count, zero included, fills %{count} in
// the language's own number format.
QString count_text(qsizetype count, const char *one, const char *many)
{
    return count == 1 ? tr_(one) : tr_(many, {{QStringLiteral("count"), number_text(count)}});
}

// A folder the engine was given, in the form of the paths of its listing:
// "C:\\Users" (or "C:/Users") of a Windows snapshot is "/C/Users".
QString snapshot_path_of(QString folder)
{
    // Traced for "C:\Users\": the slashes turn to "C:/Users/", the drive rule makes "/C" plus
    // everything after the colon, "/C/Users/", and the loop below cuts the end to "/C/Users". A
    // bare "C:" becomes "/C", and "/" alone is kept because the loop stops at one character.
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression DRIVE(QStringLiteral("^([A-Za-z]):(/|$)"));
    const QRegularExpressionMatch drive = DRIVE.match(folder);
    if (drive.hasMatch())
        folder = QLatin1Char('/') + drive.captured(1) + folder.mid(2);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

// The node of a path, walked down from the root by name (a look-up by path
// would make the map's index, which nothing else here needs).
std::optional<FileMap::Node> walk_to(const FileMap &map, const QString &path)
{
    // Empty parts are skipped, so "/" and an empty path both give the root itself, which callers
    // have to expect. One unknown name on the way ends the walk with no result.
    FileMap::Node node = FileMap::ROOT;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const std::optional<FileMap::Node> child = map.child_named(node, part.toUtf8());
        if (!child)
            return std::nullopt;
        node = *child;
    }
    return node;
}

// The deepest folder that holds both nodes, or one of them if it lies above the other. For /a/b/c
// and /a/d the depths are 3 and 2: the first climbs to /a/b, then both climb together and meet at
// /a.
FileMap::Node common_folder(const FileMap &map, FileMap::Node a, FileMap::Node b)
{
    const auto depth = [&map](FileMap::Node node) {
        int levels = 0;
        for (; node != FileMap::ROOT; node = map.parent(node))
            ++levels;
        return levels;
    };
    int depth_a = depth(a);
    int depth_b = depth(b);
    for (; depth_a > depth_b; --depth_a)
        a = map.parent(a);
    for (; depth_b > depth_a; --depth_b)
        b = map.parent(b);
    // Both nodes are equally deep here, so at the latest they reach the root in the same step;
    // without the levelling above they could pass each other.
    while (a != b) {
        a = map.parent(a);
        b = map.parent(b);
    }
    return a;
}

} // namespace

void forget_restore_target_folder()
{
    // With no folder remembered, the next restore() starts its folder choice in the home folder.
    g_last_target_folder.clear();
}

RestoreDialog::RestoreDialog(const QString &username, const QString &password,
                             const QString &computer_id, QWidget *parent)
    : QDialog(parent)
    , username(username)
    , password(password)
    , computer_id(computer_id)
    , logger(&get_logger())
{
    look::set_up_window(this);

    // The tree is not part of the form, so its name, accessible name and place in the layout are
    // set here and not in retranslateUi().
    snapshot_tree_widget = new QLazyTreeWidget(this);
    snapshot_tree_widget->setObjectName(QStringLiteral("snapshot_tree_widget"));
    snapshot_tree_widget->setAccessibleName(tr_("Files to restore"));
    // The header is hidden, but screen readers announce it with every row.
    snapshot_tree_widget->setHeaderLabel(tr_("Name"));
    snapshot_tree_layout->addWidget(snapshot_tree_widget);
    // Added after the form was built: its place in the Tab order is between
    // the snapshot and the button, as it stands on the form.
    setTabOrder(snapshots_combo_box, snapshot_tree_widget);
    setTabOrder(snapshot_tree_widget, restore_button);

    search_results_widget->header()->setSectionResizeMode(QHeaderView::Interactive);
    search_results_widget->header()->setStretchLastSection(true);
    search_results_widget->setColumnWidth(0, 220);
    search_line_edit->setClearButtonEnabled(true);
    // Lets eventFilter() see Escape and Down before the field handles them.
    search_line_edit->installEventFilter(this);
    search_thread = new FileSearchThread(this);
    connect(search_line_edit, &QLineEdit::textChanged, this, &RestoreDialog::search_text_changed);
    connect(search_thread, &FileSearchThread::listed, this, &RestoreDialog::search_listed);
    connect(search_thread, &FileSearchThread::counted, this, &RestoreDialog::search_counted);
    connect(search_results_widget, &QTreeWidget::itemChanged, this,
            &RestoreDialog::search_result_changed);
    setTabOrder(snapshots_combo_box, search_line_edit);
    setTabOrder(search_line_edit, snapshot_tree_widget);
    setTabOrder(snapshot_tree_widget, search_results_widget);
    setTabOrder(search_results_widget, restore_button);
    // The field's clear button exists only now.
    retranslateUi(this);

    // Every choice loads its snapshot, even one whose label equals the last
    // one's (two snapshots taken in the same second).
    connect(snapshots_combo_box, &QComboBox::currentIndexChanged, this,
            &RestoreDialog::load_current_snapshot);
    connect(restore_button, &QPushButton::pressed, this, &RestoreDialog::restore);

    set_elements_enabled(false);
    // Has to come after retranslateUi(), which sets the title of the ready dialog.
    setWindowTitle(tr_("Loading Backups. Please Wait..."));
    snapshots_combo_box->clear();

    // The worker gets no parent: it may outlive the dialog, and destroying a QThread that still
    // runs is fatal in Qt. It deletes itself once finished.
    snapshots_thread = new SnapshotsThread(username, password, computer_id);
    connect(snapshots_thread, &SnapshotsThread::loaded, this, &RestoreDialog::snapshots_loaded);
    connect(snapshots_thread, &QThread::finished, snapshots_thread, &QObject::deleteLater);
    snapshots_thread->start();

    // Both wait dialogs must exist before the first result is handled, because the state methods
    // show them without a null check. The worker already runs, but what it emits from its own
    // thread is queued until the event loop gets control again, after this constructor.
    reset_loading_backup_dialog();
    const QString restoring = tr_("Restoring. Please Wait...");
    restoring_dialog = new LoadingDialog(this, restoring, restoring);
}

RestoreDialog::~RestoreDialog()
{
    // Covers a dialog that is destroyed without having gone through done(). After done() this is a
    // second call for the same workers, which retire() allows for.
    retire_workers();
}

void RestoreDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr_("Restore Files - Corvane"));
    restore_button->setText(tr_("Restore To"));
    snapshots_combo_box->setAccessibleName(tr_("Backup to restore from"));
    search_line_edit->setPlaceholderText(tr_("Find files and folders by name"));
    search_line_edit->setAccessibleName(tr_("Find by name"));
    // The field's clear button is a control of its own.
    const auto clear_buttons = search_line_edit->findChildren<QToolButton *>();
    for (QToolButton *clear : clear_buttons)
        clear->setAccessibleName(tr_("Clear search"));
    search_results_widget->setAccessibleName(tr_("Found files and folders"));
    search_results_widget->setHeaderLabels({tr_("Name"), tr_("Folder")});
}

// ---- Results of the workers -------------------------------------------------

void RestoreDialog::snapshots_loaded(const SnapshotList &snapshots)
{
    // A signal already queued when its worker was retired can still arrive after the disconnect;
    // comparing the sender drops it. A plain call from outside a signal has no sender and passes.
    // The other worker slots use the same test.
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
        QStringList paths;
        for (const QJsonValue &path : snapshot.value(QLatin1String("paths")).toArray())
            paths << path.toString();
        snapshots_combo_box->addItem(snapshot_label(snapshot),
                                     snapshot.value(QLatin1String("id")).toString());
        // Read when the entry's tree arrives, which is always later.
        snapshots_combo_box->setItemData(snapshots_combo_box->count() - 1, paths, PATHS_ROLE);
    }
}

void RestoreDialog::load_current_snapshot()
{
    // Clearing the combo box also reports a change, with the index -1, and there is no snapshot to
    // load then.
    if (snapshots_combo_box->currentIndex() < 0)
        return;
    loading_backups_gui_state();
    // The matches shown belong to the old map; the typed text stays and is
    // looked for again in the new one.
    search_thread->cancel();
    search_results_widget->clear();
    // Also forgets the map, and without a map search_listed() drops whatever a search still
    // delivers. Nodes mean something only within their own map.
    snapshot_tree_widget->clear();
    if (snapshot_thread)
        retire(snapshot_thread);
    // Unlike the list's worker, this one is not connected to deleteLater here; retire() arranges
    // that, on the next choice or when the dialog closes.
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
    const std::optional<QJsonObject> computer = [this] {
        const PleaseWait waiting(this);
        return api::fetch_computer_or_log(
            computer_id,
            QStringLiteral("The file tree arrived, but the computer could not be fetched: "
                           "response code = "));
    }();
    // After the wait the dialog may be destroyed, closed by done(), or waiting for another
    // worker's tree. The guard pointer has to be tested first, since the other two tests read
    // members of the dialog.
    if (!self || m_closed || listing != snapshot_thread)
        return;
    // Without the computer's record the tree that did arrive is not shown; the failure is handled
    // like that of the listing itself.
    if (!computer) {
        snapshot_load_failed();
        return;
    }
    snapshot_tree_widget->initialize(std::move(map),
                                     computer->value(QLatin1String("name")).toString());
    // Needs the items that initialize() has just made. The search comes last for a similar reason:
    // search_text_changed() starts nothing without a map, so text typed or kept during the load is
    // looked for only through this call.
    open_backed_up_folders();
    reset_gui_state();
    search_text_changed(search_line_edit->text());
}

void RestoreDialog::snapshot_load_failed()
{
    if (sender() && sender() != snapshot_thread)
        return;
    dialogs::warning(this, tr_("Load failed"), tr_("Failed to load backups."));
    // The tree stays empty, as load_current_snapshot() left it, but the combo box works again, so
    // another snapshot can be chosen.
    reset_gui_state();
}

void RestoreDialog::restore()
{
    if (snapshots_combo_box->currentIndex() < 0)
        return;
    // An empty name is not a folder, so the first restore of a run starts in the home folder, as
    // does one whose last target has since been removed.
    const QString start
        = QFileInfo(g_last_target_folder).isDir() ? g_last_target_folder : QDir::homePath();
    const QString folder = dialogs::choose_folder(this, start);
    if (folder.isEmpty())
        return;
    // Remembered before the question below, so a user who answers no finds the same folder offered
    // next time.
    g_last_target_folder = folder;
    const Selection chosen = selection();
    QString what;
    if (chosen.everything) {
        what = tr_("everything in this backup");
    } else {
        const QString files = count_text(chosen.files, "1 file", "%{count} files");
        const QString folders = count_text(chosen.folders, "1 folder", "%{count} folders");
        // A count of zero is left out: three ticked files alone read "3 files", while two files
        // and one folder read "2 files and 1 folder".
        if (chosen.files && chosen.folders)
            what = tr_("%{files} and %{folders}",
                       {{QStringLiteral("files"), files}, {QStringLiteral("folders"), folders}});
        else
            what = chosen.files ? files : folders;
    }
    if (!dialogs::confirm(
            this, tr_("Start Restore?"),
            tr_("What will be restored: %{selection}.", {{QStringLiteral("selection"), what}})
                + QStringLiteral("\n\n")
                + tr_("You are about to restore to %{path}. Corvane will OVERWRITE "
                      "any conflicting files. Continue?",
                      {{QStringLiteral("path"), folder}})))
        return;
    // Kept for landing_folder(), which runs only when the restore has ended. It is set after the
    // confirmation, so a cancelled restore leaves it alone.
    m_restore_holder = chosen.holder;
    const QString snapshot_id = snapshots_combo_box->currentData().toString();
    const QStringList paths = get_selected_nodes(snapshot_tree_widget);
    restoring_gui_state();
    // The last restore's worker is kept after it ends, since nothing else deletes it; retire()
    // frees it before the pointer is overwritten.
    if (restore_thread)
        retire(restore_thread);
    restore_thread = new RestoreThread(username, password, computer_id, snapshot_id, folder, paths);
    connect(restore_thread, &RestoreThread::restored, this, &RestoreDialog::restored);
    connect(restore_thread, &RestoreThread::failed, this, &RestoreDialog::restore_failed);
    connect(restore_thread, &RestoreThread::restore_status, this,
            &RestoreDialog::show_restore_status);
    restore_thread->start();
}

namespace {

QString in_progress_text(double fraction)
{
    // A whole percent: 100 only once the engine is done.
    const int percent = std::min(int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0)),
                                 fraction >= 1.0 ? 100 : 99);
    return translate(QStringLiteral("RestoreDialog"), "In progress: %{percent}",
                     {{QStringLiteral("percent"), percent_text(percent)}});
}

} // namespace

void RestoreDialog::update_restore_status(const QString &progress)
{
    if (sender() && sender() != restore_thread)
        return;
    bool ok = false;
    const double percent = progress.toDouble(&ok);
    if (ok)
        restoring_dialog->message_label->setText(in_progress_text(percent / 100.0));
}

void RestoreDialog::show_restore_status(const apirestic::RestoreStatus &status)
{
    if (sender() && sender() != restore_thread)
        return;
    QString message = in_progress_text(status.fraction);
    // Until the totals are known, and for a restore with no files to count, the message is the
    // percentage line alone.
    if (status.has_totals && status.total_files > 0) {
        const QLocale locale = language_locale();
        message += QLatin1Char('\n')
            + translate_count(
                       QStringLiteral("RestoreDialog"),
                       QStringLiteral("%{done} of %{count} files · %{bytes_done} of %{bytes}"),
                       status.total_files,
                       {{QStringLiteral("done"), locale.toString(status.files_restored)},
                        {QStringLiteral("bytes_done"), size_text(double(status.bytes_restored))},
                        {QStringLiteral("bytes"), size_text(double(status.total_bytes))}});
    }
    restoring_dialog->message_label->setText(message);
}

void RestoreDialog::restored(const QString &target)
{
    if (sender() && sender() != restore_thread)
        return;
    // The wait dialog has to go before the message below, which holds this method until the user
    // answers.
    reset_gui_state();
    // Asked now: the folder exists only once the engine has made it.
    const QString landed = landing_folder(target);
    if (dialogs::information_with_action(this, tr_("Restore Complete"),
                                         tr_("Your files have been restored to ") + target,
                                         tr_("Open Folder")))
        dialogs::open_url(QUrl::fromLocalFile(landed));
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
    // Enabled controls are also the sign of an idle dialog that changeEvent() reads, so this must
    // happen even while the window is minimised and the wait dialogs stay.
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
    // Made anew after each load, because that load may have filled the engine's cache and the next
    // wait then needs the shorter words.
    reset_loading_backup_dialog();
}

void RestoreDialog::reset_loading_backup_dialog()
{
    // Null on the first call, from the constructor. Later the old dialog is only scheduled for
    // deletion, and the member is given a new one below in either branch, so it does not keep
    // pointing at the old one.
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
    search_line_edit->setEnabled(enabled);
    search_results_widget->setEnabled(enabled);
}

bool RestoreDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == search_line_edit && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Escape empties the field (back to the tree) before it closes the dialog.
        if (key->key() == Qt::Key_Escape && !search_line_edit->text().isEmpty()) {
            search_line_edit->clear();
            return true;
        }
        // Down goes from the field to the matches.
        if (key->key() == Qt::Key_Down && search_results_widget->isVisible()
            && search_results_widget->topLevelItemCount() > 0) {
            search_results_widget->setFocus();
            // A current match is kept, so going back to the field and down again returns to the
            // same row; only a list without one starts at the top.
            if (!search_results_widget->currentItem())
                search_results_widget->setCurrentItem(search_results_widget->topLevelItem(0));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void RestoreDialog::changeEvent(QEvent *event)
{
    // A disabled restore button means that a load or a restore is under way, and its wait dialog
    // must survive the change of window state.
    if (event->type() == QEvent::WindowStateChange && restore_button->isEnabled())
        reset_loading_dialogs();
    QDialog::changeEvent(event);
}

// ---- What a restore brings back, and where -----------------------------------

RestoreDialog::Selection RestoreDialog::selection() const
{
    // Works out what a restore would bring back, for the question restore() asks, and the deepest
    // folder that holds all of it, for landing_folder(). It walks the items that exist now and
    // makes none, so its cost follows what was opened, not the size of the snapshot.
    Selection chosen;
    const SharedFileMap &map = snapshot_tree_widget->tree;
    if (!map)
        return chosen;
    // A ticked root settles the answer, so the loop below then ends before its first step.
    const auto root_item = snapshot_tree_widget->topLevelItem(0);
    const bool root_ticked = root_item && root_item->checkState(0) == Qt::Checked;
    for (QTreeWidgetItemIterator it(snapshot_tree_widget); *it && !root_ticked; ++it) {
        const QTreeWidgetItem *item = *it;
        const QVariant node = item->data(0, QLazyTreeWidget::NODE_ROLE);
        if (!node.isValid() || item->checkState(0) != Qt::Checked)
            continue;
        // A folder whose items are made (opened, or reached by a search) is
        // counted by what it holds, each item of which shows its own tick; a
        // file, an empty folder and a folder never opened count as one.
        const bool items_made = item->childCount() > 0
            && item->child(0)->data(0, QLazyTreeWidget::NODE_ROLE).isValid();
        if (!items_made)
            chosen.nodes.push_back(node.value<FileMap::Node>());
    }
    // Nothing ticked means the same as everything ticked: the whole snapshot. The counts of files
    // and folders are not filled in for this case.
    chosen.everything = chosen.nodes.empty() || root_ticked;
    if (chosen.everything) {
        chosen.nodes.clear();
        // The snapshot's one folder at the top, and so on down.
        FileMap::Node holder = FileMap::ROOT;
        // If the root holds only "home", that only "user", and that several entries, the holder is
        // /home/user. A folder that is empty, has several entries or holds a single file ends the
        // descent.
        while (map->children(holder).size() == 1 && map->is_folder(map->children(holder)[0]))
            holder = map->children(holder)[0];
        chosen.holder = holder;
        return chosen;
    }
    // The first holder is taken as it is: joined with a starting value of the root, every result
    // would be the root. For the folder /a/b and the file /a/c.txt the holders are /a/b and /a,
    // which join to /a.
    bool first = true;
    for (const FileMap::Node node : chosen.nodes) {
        const bool folder = map->is_folder(node);
        (folder ? chosen.folders : chosen.files) += 1;
        const FileMap::Node holder = folder ? node : map->parent(node);
        chosen.holder = first ? holder : common_folder(*map, chosen.holder, holder);
        first = false;
    }
    return chosen;
}

QString RestoreDialog::landing_folder(const QString &target) const
{
    const SharedFileMap &map = snapshot_tree_widget->tree;
    QString folder = target;
    // The range test guards the look-up against a node the current map does not have. For the
    // target /t and the holder /home/user the folder becomes /t/home/user.
    if (map && m_restore_holder != FileMap::ROOT
        && m_restore_holder < FileMap::Node(map->node_count()))
        folder = QDir::cleanPath(target + QLatin1Char('/') + map->path_text(m_restore_holder));
    const QString top = QDir::cleanPath(target);
    // Climbs to the nearest folder that exists: if /t/home/user was not made but /t/home was, that
    // one is opened. The comparison of lengths stops the climb at the target itself, which is
    // returned even if it does not exist.
    while (folder.size() > top.size() && !QFileInfo(folder).isDir())
        folder = QFileInfo(folder).path();
    return folder;
}

QStringList RestoreDialog::backed_up_folders() const
{
    QStringList folders = snapshots_combo_box->currentData(PATHS_ROLE).toStringList();
    // A record without them: this computer's own list serves.
    if (folders.isEmpty()
        && computer_id == apirestic::setting(QStringLiteral("meta"), QStringLiteral("computer_id")))
        folders = apirestic::setting(QStringLiteral("inclusions"), QStringLiteral("paths"))
                      .split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList paths;
    for (const QString &folder : folders) {
        const QString path = snapshot_path_of(folder.trimmed());
        // Entries that are not absolute after the conversion cannot be found from the root and are
        // dropped. Different spellings may become equal here: "C:\Users" and "C:/Users/" are one
        // path.
        if (path.startsWith(QLatin1Char('/')) && !paths.contains(path))
            paths << path;
    }
    return paths;
}

void RestoreDialog::open_backed_up_folders()
{
    const SharedFileMap &map = snapshot_tree_widget->tree;
    QTreeWidgetItem *root = snapshot_tree_widget->topLevelItem(0);
    if (!map || !root)
        return;
    snapshot_tree_widget->expandItem(root);
    QTreeWidgetItem *first = nullptr;
    for (const QString &path : backed_up_folders()) {
        const std::optional<FileMap::Node> node = walk_to(*map, path);
        // A folder the snapshot does not contain is passed over, and the root is already open.
        if (!node || *node == FileMap::ROOT)
            continue;
        snapshot_tree_widget->expand_to(*node);
        if (!first)
            first = snapshot_tree_widget->existing_item(*node);
    }
    // Scrolls only after all folders are open, since opening one above the first would move it
    // down again.
    if (first)
        snapshot_tree_widget->scrollToItem(first, QAbstractItemView::PositionAtTop);
}

// ---- Finding by name --------------------------------------------------------

void RestoreDialog::show_tree()
{
    search_results_widget->hide();
    search_status_label->hide();
    snapshot_tree_widget->show();
}

void RestoreDialog::search_text_changed(const QString &text)
{
    if (text.isEmpty()) {
        // Storing the new number matters here too: results of the search before it no longer match
        // and cannot fill the list behind the tree.
        m_search_generation = search_thread->search(nullptr, QString());
        search_results_widget->clear();
        show_tree();
        return;
    }
    snapshot_tree_widget->hide();
    search_results_widget->show();
    if (!snapshot_tree_widget->tree)
        return; // searched once the tree is there
    m_search_generation = search_thread->search(snapshot_tree_widget->tree, text);
    search_status_label->setText(tr_("Searching..."));
    search_status_label->show();
}

void RestoreDialog::search_listed(const SearchResults &results)
{
    const SharedFileMap &map = snapshot_tree_widget->tree;
    if (results.generation != m_search_generation || !map)
        return;
    // Filling the list is not a tick by the user, so search_result_changed() must not hear of it.
    const QSignalBlocker quiet(search_results_widget);
    search_results_widget->clear();
    QList<QTreeWidgetItem *> items;
    items.reserve(qsizetype(results.listed.size()));
    const QIcon folder_icon(FOLDER_PATH());
    for (const FileMap::Node node : results.listed) {
        auto *item = new QTreeWidgetItem;
        item->setText(0, QLazyTreeWidget::display_name(map->name(node)));
        const QString folder = QLazyTreeWidget::display_name(map->path(map->parent(node)));
        item->setText(1, folder);
        item->setToolTip(1, folder);
        item->setData(0, QLazyTreeWidget::NODE_ROLE, node);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // Asking for the state makes no tree item, so listing many matches does not build the
        // folders around them.
        item->setCheckState(0, snapshot_tree_widget->check_state_of(node));
        if (map->is_folder(node))
            item->setIcon(0, folder_icon);
        items.append(item);
    }
    search_results_widget->addTopLevelItems(items);
    show_search_status(results);
}

void RestoreDialog::search_counted(const SearchResults &results)
{
    // The rows are in place already; this brings only a newer total for the status line.
    if (results.generation != m_search_generation)
        return;
    show_search_status(results);
}

void RestoreDialog::show_search_status(const SearchResults &results)
{
    // With 1000 matches listed out of 1250, this is 250. An unfinished search is tested first,
    // because its total may still be zero without meaning that nothing matches. When all matches
    // are listed the text stays empty and the label is hidden.
    const qint64 more = results.total - qint64(results.listed.size());
    QString status;
    if (!results.complete)
        status = tr_("Searching...");
    else if (results.total == 0)
        status = tr_("No file or folder in this backup matches.");
    else if (more > 0)
        status = tr_("… and %{count} more: type more letters",
                     {{QStringLiteral("count"), number_text(more)}});
    search_status_label->setText(status);
    search_status_label->setVisible(!status.isEmpty());
}

void RestoreDialog::search_result_changed(QTreeWidgetItem *item, int column)
{
    if (column != 0)
        return;
    const QVariant node = item->data(0, QLazyTreeWidget::NODE_ROLE);
    if (!node.isValid())
        return;
    const Qt::CheckState state = item->checkState(0);
    // restore() reads the ticks from the tree alone, so a tick in the results has to be carried
    // over to count. Anything but unticked is passed on as ticked, as set_check_state() is to tick
    // a folder whole or not at all.
    snapshot_tree_widget->set_check_state(node.value<FileMap::Node>(),
                                          state == Qt::Unchecked ? Qt::Unchecked : Qt::Checked);
    // A folder's tick reaches matches inside it, and the folders above.
    refresh_result_ticks();
}

void RestoreDialog::refresh_result_ticks()
{
    // Without the blocker each setCheckState() below would come back through
    // search_result_changed(), and a folder shown as partly ticked would be passed on as ticked,
    // selecting all of its content.
    const QSignalBlocker quiet(search_results_widget);
    for (int i = 0; i < search_results_widget->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = search_results_widget->topLevelItem(i);
        const Qt::CheckState state = snapshot_tree_widget->check_state_of(
            item->data(0, QLazyTreeWidget::NODE_ROLE).value<FileMap::Node>());
        if (item->checkState(0) != state)
            item->setCheckState(0, state);
    }
}

// ---- Closing ----------------------------------------------------------------

void RestoreDialog::done(int result)
{
    // Set before the rest for snapshot_loaded(), which may be waiting in its local event loop
    // further up the stack and gives up when it sees this.
    m_closed = true;
    search_thread->cancel();
    retire_workers();
    if (loading_backup_dialog)
        loading_backup_dialog->hide();
    if (restoring_dialog)
        restoring_dialog->hide();
    // Comes last because it ends the dialog and reports the result, after which the owner may
    // dispose of it.
    QDialog::done(result);
}

// Lets go of a worker without waiting for it, so the GUI does not freeze. Its signals no longer
// reach the dialog, an engine worker is told to stop, any other runs to its end, and the thread
// object is deleted once finished. The caller must not use the worker afterwards.
void RestoreDialog::retire(QThread *worker)
{
    if (!worker)
        return;
    disconnect(worker, nullptr, this, nullptr);
    if (auto *engine_worker = qobject_cast<EngineWorker *>(worker))
        engine_worker->stop();
    // The connection may exist already, from the constructor or from an earlier call for the same
    // worker; the unique type keeps it single.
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
    // Looked at before retire(), which may delete the thread. A restore that has already ended is
    // not reported as stopped.
    if (restore_thread && restore_thread->isRunning())
        logger->info(QStringLiteral("The restore dialog was closed while restoring: the restore "
                                    "is stopped."));
    retire(restore_thread);
}

} // namespace corvane
