#pragma once
// The clock the backup schedule and the stuck-backup watch measure on. It
// counts the time the computer spent suspended and never jumps when the wall
// clock is set, so "an hour after the last pass" means an hour of real time,
// however often the laptop slept or the clock was corrected in between.

#include <QtGlobal>

#include <functional>

namespace corvane {

// Milliseconds since some fixed point (the boot on Linux), suspended time
// included. Tests replace it; an empty function restores the system's clock.
qint64 elapsed_ms();
void set_elapsed_clock(std::function<qint64()> clock);
// The same in seconds, for the stuck-backup watch.
double elapsed_seconds();

// Milliseconds of time the computer was awake: this one stops while the
// computer is suspended. Elapsed time that this clock did not see was a
// suspend. Never replaced by tests, so a test that moves the elapsed clock
// forward looks like a suspend of that length.
qint64 awake_ms();

} // namespace corvane
