#pragma once
// The operating-system half of the engine runner: how a child is prepared
// before it starts and how it is stopped from any thread.

#include "core/engineprocess.h"

class QProcess;

namespace corvane::apirestic::detail {

// Last adjustments before the start: on Windows no console window and an
// environment block holding exactly `env` (Qt would add PATH on its own).
void prepare_process(QProcess &process, const Environment &env);

// Asks the child to stop. Answers true when that was a request the child may
// still be honouring (SIGINT), false when the child was killed outright.
bool interrupt_process(qint64 pid);

// Ends the child at once.
void kill_process(qint64 pid);

} // namespace corvane::apirestic::detail
