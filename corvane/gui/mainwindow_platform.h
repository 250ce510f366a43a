#pragma once
// The operating-system half of the main window's end: the signals a desktop
// session sends to end the program, and the engines still running when the
// program must go.

#include <QStringList>

#include <functional>

class QObject;

namespace corvane::detail {

// From now on SIGTERM and SIGINT no longer end the process on the spot: each
// calls `handler` on the GUI thread (through an event of `context`), which ends
// the program cleanly. Outside Unix nothing is installed.
void watch_termination_signals(QObject *context, std::function<void()> handler);
// Gives SIGTERM and SIGINT their default effect back.
void stop_watching_termination_signals();

// Sends SIGINT, as the engine driver does, to every child process of this
// program whose executable is one of `engine_paths` and which has not had one
// from here yet. Answers how many it reached. Where child processes cannot be
// listed this does nothing.
int interrupt_engine_children(const QStringList &engine_paths);

} // namespace corvane::detail
