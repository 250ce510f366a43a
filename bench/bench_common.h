#pragma once
// Pieces the benchmarks share.

#include "core/apirestic.h"
#include "tests/support/clientfixture.h"

#include <QString>

namespace corvane::bench {

// Starts the fixture (the service and a signed-in account) with the program's
// default log level, as users run it; false, with the reason printed, when
// something is missing.
bool start_client(test::ClientFixture &fx);

// A folder of `files` small files (512 to 3,512 bytes, 200 to a folder).
void make_folder(const QString &root, int files);

// Runs the bare engine with exactly this command line and environment, its
// output to `stdout_file` (/dev/null when empty) and its error output appended
// to `stderr_file` (dropped when empty); answers the wall time. *exit_code,
// when given, receives the exit code (-1 after a crash).
double run_bare_engine(const apirestic::CommandLine &command, const apirestic::Environment &env,
                       const QString &stdout_file = QString(),
                       const QString &stderr_file = QString(), int *exit_code = nullptr);

} // namespace corvane::bench
