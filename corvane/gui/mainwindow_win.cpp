// Windows sends no SIGTERM at log-off, so there is nothing to watch.

#include "gui/mainwindow_platform.h"

namespace corvane::detail {

void watch_termination_signals(QObject *, std::function<void()>) { }

void stop_watching_termination_signals() { }

} // namespace corvane::detail
