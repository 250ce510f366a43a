#pragma once
// The upgrade of an older config.ini: the keys later versions added.

#include "core/inifile.h"
#include "core/util.h"

namespace corvane {

// The upgrade of an older file; answers whether a key was added (then saved).
// Keys that cannot be missing from a working file (`backup_schedule`,
// `inclusions`, `exclusions`) get the set-up's values back, with a warning.
bool add_new_variables(Platform platform = current_platform());
// The same upgrade of a document, in memory only (start-up repairs a damaged
// file with it before saving); answers whether anything was added.
bool upgrade_config(IniFile &c, Platform platform);

} // namespace corvane
