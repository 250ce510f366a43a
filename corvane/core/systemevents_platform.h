#pragma once
// What each system's platform file gives the system watch
// (systemevents_linux.cpp, systemevents_mac.cpp, systemevents_win.cpp).

class QObject;

namespace corvane::detail {

// Connects the system's "woke from sleep" signal to `receiver`'s slot
// on_prepare_for_sleep(bool); false when this system offers none to listen to.
bool watch_sleep(QObject *receiver);

} // namespace corvane::detail
