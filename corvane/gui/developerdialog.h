#pragma once
// The hidden maintenance panel (Ctrl+Shift+D in the main window): unlock and
// prune this computer's repository. It alone keeps the platform's look, and
// its texts stay in English.
//
// The workers outlive the dialog when it is closed while they run: they finish
// their engine run and their results go nowhere; the program's end stops them
// and waits for them instead of leaving a repository lock behind.

#include "core/prunethread.h"
#include "core/unlockthread.h"
#include "ui_developerdialog.h"

#include <QDialog>
#include <QPointer>

namespace corvane {

class DeveloperDialog : public QDialog, public Ui_DeveloperDialog
{
    Q_OBJECT
public:
    // `parent` is the window it is opened from. It stays over that window and
    // closes when the window goes, but is not its child widget (a child would
    // take on the style sheet of the program's look from it) and is not
    // deleted with it: its maker owns it.
    explicit DeveloperDialog(QWidget *parent = nullptr);

    // The window it was opened from.
    QWidget *opener() const { return m_opener; }

    // The worker of the latest operation of each kind, while it exists.
    QPointer<UnlockThread> unlock_thread;
    QPointer<PruneThread> prune_thread;

    void unlock();
    void unlocked(bool success);
    void prune();
    void pruned(bool success);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QPointer<QWidget> m_opener;

    void set_busy(const QString &title);
    void set_idle();
};

} // namespace corvane
