// Windows: the tick count goes on during sleep and hibernation, the unbiased
// interrupt time leaves those out; neither follows the wall clock.

#include "core/elapsedclock_platform.h"

#include <windows.h>

namespace corvane::detail {

qint64 system_elapsed_ms()
{
    return qint64(GetTickCount64());
}

qint64 system_awake_ms()
{
    ULONGLONG unbiased = 0; // in 100 ns units
    if (!QueryUnbiasedInterruptTime(&unbiased))
        return qint64(GetTickCount64());
    return qint64(unbiased / 10000);
}

} // namespace corvane::detail
