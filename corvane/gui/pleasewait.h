#pragma once
// The please-wait window over a service call made on the GUI thread. The call
// waits in a local event loop that goes on painting and running timers but
// holds the user's input back until it returns (so a window never reacts in
// the middle of its own call), and it ends at the service client's deadline.
// Meanwhile this shows the program's please-wait window, after a moment, so
// that a quick answer does not make it flash; a please-wait window of the
// owner that is up already does instead.

#include <QPointer>
#include <QTimer>

class QWidget;

namespace corvane {

class LoadingDialog;

class PleaseWait
{
public:
    // How long a call may take before the window shows.
    static constexpr int SHOW_AFTER_MS = 250;

    // `owner`: the window making the call; the please-wait window stands over
    // it, or over its parent while it is not shown yet (calls made while it
    // is being built).
    explicit PleaseWait(QWidget *owner);
    ~PleaseWait();
    PleaseWait(const PleaseWait &) = delete;
    PleaseWait &operator=(const PleaseWait &) = delete;

private:
    void show();

    QPointer<QWidget> m_owner;
    QPointer<LoadingDialog> m_window;
    QTimer m_timer;
};

} // namespace corvane
