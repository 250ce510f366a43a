// macOS: mach_continuous_time goes on while the system sleeps,
// mach_absolute_time does not; neither follows the wall clock.

#include "core/elapsedclock_platform.h"

#include <mach/mach_time.h>

namespace corvane::detail {

namespace {

qint64 ticks_to_ms(uint64_t ticks)
{
    static const mach_timebase_info_data_t base = [] {
        mach_timebase_info_data_t info {};
        mach_timebase_info(&info);
        return info;
    }();
    // Nanoseconds are ticks * numer / denom; split to keep clear of overflow.
    const uint64_t ns
        = ticks / base.denom * base.numer + ticks % base.denom * base.numer / base.denom;
    return qint64(ns / 1000000);
}

} // namespace

qint64 system_elapsed_ms()
{
    return ticks_to_ms(mach_continuous_time());
}

qint64 system_awake_ms()
{
    return ticks_to_ms(mach_absolute_time());
}

} // namespace corvane::detail
