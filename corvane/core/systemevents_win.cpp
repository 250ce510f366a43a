// No sleep signal is listened to here: the schedule notices a wake by the
// elapsed time its awake clock did not see (core/schedule.cpp).

#include "core/systemevents_platform.h"

namespace corvane::detail {

bool watch_sleep(QObject *)
{
    return false;
}

} // namespace corvane::detail
