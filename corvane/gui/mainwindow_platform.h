#pragma once
// The operating-system half of the main window's end: the signals a desktop
// session sends to end the program.

#include <functional>

class QObject;

namespace corvane::detail {

// From now on SIGTERM and SIGINT no longer end the process on the spot: each
// calls `handler` on the GUI thread (through an event of `context`), which ends
// the program cleanly. Outside Unix nothing is installed.
void watch_termination_signals(QObject *context, std::function<void()> handler);
// Gives SIGTERM and SIGINT their default effect back.
void stop_watching_termination_signals();

} // namespace corvane::detail
