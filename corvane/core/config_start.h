#pragma once
// Start-up of the configuration store: config.ini read before the liveness
// test, then settled once this instance is the only one (a damaged file kept
// aside, a fresh or repaired one written, leftover temporary files removed).

#include <QString>

namespace corvane {

// Exit status of a start that cannot go on because of config.ini.
inline constexpr int CONFIG_UNUSABLE_EXIT_CODE = 1;

struct ConfigStartResult
{
    // False: the program must end with exit_code; why was logged and printed.
    bool ok = true;
    int exit_code = 0;
    QString message;
};

// Start-up, first half, also in an instance that the liveness test will
// refuse: reads config.ini into memory and writes nothing. A missing file, or
// one that cannot be used, gives the fresh values; a damaged one (an empty
// file, unreadable lines, a section or key given twice) gives what it holds
// that can be read. Never throws.
void load_config_at_start();
// Start-up, second half, once this instance is the only one: keeps a damaged or
// unreadable file aside as "config.ini.broken-<time>", writes the fresh or
// repaired configuration, runs the upgrade, removes temporary files a killed
// process left. Every problem is logged and printed on standard error; the
// result is not ok only when config.ini can neither be used nor set aside (a
// folder of that name, for instance). Without load_config_at_start before it,
// only the temporary files are removed.
ConfigStartResult settle_config_at_start();
// Both halves (a start without a liveness test).
ConfigStartResult init_config();

} // namespace corvane
