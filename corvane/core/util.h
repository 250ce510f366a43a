#pragma once
// The platform the program runs on and the constants many modules share. The
// other helpers have headers named for what they serve: paths.h (the home
// folder and the assets), addresses.h (deployment settings and web pages),
// files.h, text.h, clock.h, disks.h and console.h.

#include <QString>

namespace corvane {

// Other stands for any system that is none of the three: nothing is backed up
// by default there, no agent registered and nothing relaunched.
enum class Platform { Windows, Mac, Linux, Other };

// The platform this binary runs on.
Platform current_platform();
bool is_windows();
bool is_mac();
// "Windows", "Darwin", "Linux", or the kernel's name for another system, as debug
// lines name the platform.
QString platform_name(Platform platform = current_platform());

// ---- Constants -------------------------------------------------------------
inline constexpr int HEARTBEAT_SECONDS = 1;
inline constexpr int BACKUP_STUCK_HOURS = 8;
inline constexpr int APPLICATION_RESTART_CODE = 12341234;
inline constexpr int SLEEP_SECONDS = 3600;
inline constexpr unsigned long CREATE_NO_WINDOW = 134217728; // 0x8000000
inline constexpr const char *VERSION = "1.5.4";

} // namespace corvane
