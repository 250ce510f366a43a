#include "gui/developerdialog.h"

#include "core/logger.h"
#include "core/paths.h"
#include "gui/dialogs.h"
#include "gui/look.h"

#include <QShowEvent>
#include <QWindow>

namespace corvane {

namespace {

const QString IDLE_TITLE = QStringLiteral("Developer - Corvane");

// A worker outlives the dialog when the dialog is closed while it runs: it
// finishes its engine run unheard and deletes itself. The owner of engine runs
// (core/engineowner.h) knows it meanwhile, so the program's end stops it and
// waits for it.
template<typename Worker> Worker *new_worker()
{
    auto *worker = new Worker;
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    return worker;
}

} // namespace

DeveloperDialog::DeveloperDialog(QWidget *parent)
    : QDialog(nullptr)
    , m_opener(parent)
{
    // What a parent would give besides its look: the dialog closes with its
    // opener, and (see showEvent) is kept above it and centred over it. It is
    // not deleted with it: whoever made the dialog (the main window makes it
    // on its stack) is its one owner.
    if (parent)
        connect(parent, &QObject::destroyed, this, [this] {
            if (isVisible())
                reject();
        });
    // Its retranslateUi is the generated one: the toolkit's own lookup with
    // the context "DeveloperDialog", for which nothing is ever installed.
    look::set_up_window(this);
    connect(unlock_button, &QPushButton::pressed, this, &DeveloperDialog::unlock);
    connect(prune_button, &QPushButton::pressed, this, &DeveloperDialog::prune);
    get_logger().debug(QStringLiteral("Developer dialog displayed"));
}

void DeveloperDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_opener)
        return;
    QWidget *over = m_opener->window();
    if (windowHandle() && over->windowHandle())
        windowHandle()->setTransientParent(over->windowHandle());
    if (!event->spontaneous())
        move(over->frameGeometry().center() - rect().center());
}

void DeveloperDialog::set_busy(const QString &title)
{
    setEnabled(false);
    setWindowTitle(title);
}

void DeveloperDialog::set_idle()
{
    setWindowTitle(IDLE_TITLE);
    setEnabled(true);
}

void DeveloperDialog::unlock()
{
    set_busy(QStringLiteral("Unlocking. Please Wait..."));
    unlock_thread = new_worker<UnlockThread>();
    // The dialog as receiver: a result that comes after the dialog is gone is dropped.
    connect(unlock_thread, &UnlockThread::unlocked, this, &DeveloperDialog::unlocked);
    unlock_thread->start();
}

void DeveloperDialog::unlocked(bool success)
{
    set_idle();
    if (success)
        dialogs::information(this, QStringLiteral("Repository Unlocked"),
                             QStringLiteral("Repository unlocked."));
    else
        get_logger().error(QStringLiteral("Unlock failed."));
}

void DeveloperDialog::prune()
{
    set_busy(QStringLiteral("Pruning. Please Wait..."));
    const QPointer<DeveloperDialog> alive(this);
    dialogs::information(
        this, QStringLiteral("Pruning Repository"),
        QStringLiteral("Pruning repository. This is likely going to take a while."));
    // The notice runs its own event loop; the dialog may have gone meanwhile,
    // and then no prune was asked for.
    if (!alive)
        return;
    prune_thread = new_worker<PruneThread>();
    connect(prune_thread, &PruneThread::pruned, this, &DeveloperDialog::pruned);
    prune_thread->start();
}

void DeveloperDialog::pruned(bool success)
{
    set_idle();
    if (success) {
        dialogs::information(this, QStringLiteral("Repository Pruned"),
                             QStringLiteral("Repository pruned."));
    } else {
        dialogs::warning(this, QStringLiteral("Prune Failed"), QStringLiteral("Prune failed."));
        get_logger().error(QStringLiteral("Prune failed."));
    }
}

} // namespace corvane
