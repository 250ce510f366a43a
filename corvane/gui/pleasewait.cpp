/*
 * A single-shot timer delays the window, and destruction stops the timer and removes the window,
 * so this object must live exactly as long as the call it covers.
 */
#include "gui/pleasewait.h"

#include "gui/loadingdialog.h"

#include <QWidget>

namespace corvane {

PleaseWait::PleaseWait(QWidget *owner)
    : m_owner(owner)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { show(); });
    m_timer.start(SHOW_AFTER_MS);
}

PleaseWait::~PleaseWait()
{
    m_timer.stop();
    // The guarded pointer is null if the window never opened or went with its parent.
    delete m_window.data();
}

void PleaseWait::show()
{
    if (!m_owner)
        return;
    const QList<LoadingDialog *> own = m_owner->findChildren<LoadingDialog *>();
    for (const LoadingDialog *window : own) {
        if (window->isVisible())
            return;
    }
    QWidget *over = m_owner;
    if (!m_owner->isVisible() && m_owner->parentWidget())
        over = m_owner->parentWidget()->window();
    m_window = new LoadingDialog(over);
    m_window->show();
}

} // namespace corvane
