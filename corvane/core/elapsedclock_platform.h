#pragma once
// What each system's platform file gives the elapsed clock (elapsedclock_linux.cpp,
// elapsedclock_mac.cpp, elapsedclock_win.cpp).

#include <QtGlobal>

namespace corvane::detail {

// Counts suspended time, unaffected by setting the wall clock.
qint64 system_elapsed_ms();
// Stops while the computer is suspended.
qint64 system_awake_ms();

} // namespace corvane::detail
