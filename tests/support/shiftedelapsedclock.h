#pragma once
// The elapsed clock of the schedule, moved by a test (header-only): the
// system's own plus an offset. Moving it forward looks to the schedule like a
// suspend of that length, since its awake clock does not move with it.

#include "core/elapsedclock.h"
#include "core/elapsedclock_platform.h"
#include "core/systemevents.h"

#include <atomic>

namespace corvane::test {

class ShiftedElapsedClock
{
public:
    ShiftedElapsedClock()
    {
        set_elapsed_clock([this] { return detail::system_elapsed_ms() + m_offset.load(); });
    }
    ~ShiftedElapsedClock() { set_elapsed_clock({}); }
    ShiftedElapsedClock(const ShiftedElapsedClock &) = delete;
    ShiftedElapsedClock &operator=(const ShiftedElapsedClock &) = delete;

    // Moves the clock and makes every waiting worker look at it.
    void advance(qint64 ms)
    {
        advance_quietly(ms);
        wake_schedule_waiters();
    }
    // Moves it without telling anyone, as a suspend does.
    void advance_quietly(qint64 ms) { m_offset += ms; }

private:
    std::atomic<qint64> m_offset {0};
};

} // namespace corvane::test
