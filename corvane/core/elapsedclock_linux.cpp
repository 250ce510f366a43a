// Linux: CLOCK_BOOTTIME goes on while the system is suspended, CLOCK_MONOTONIC
// does not; neither follows the wall clock.

#include "core/elapsedclock_platform.h"

#include <time.h>

namespace corvane::detail {

namespace {

qint64 read_ms(clockid_t id)
{
    timespec now {};
    clock_gettime(id, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

qint64 system_elapsed_ms()
{
    return read_ms(CLOCK_BOOTTIME);
}

qint64 system_awake_ms()
{
    return read_ms(CLOCK_MONOTONIC);
}

} // namespace corvane::detail
