// Windows sends no SIGTERM at log-off and the engine driver ends engines by a
// kill there, so there is nothing to watch or to interrupt.

#include "gui/mainwindow_platform.h"

namespace corvane::detail {

void watch_termination_signals(QObject *, std::function<void()>) { }

void stop_watching_termination_signals() { }

int interrupt_engine_children(const QStringList &)
{
    return 0;
}

} // namespace corvane::detail
