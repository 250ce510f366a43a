// Linux: a platform of its own (home folder backed up, an autostart entry, the
// relaunch), also where the program is developed and tested.

#include "core/util.h"

namespace corvane {

Platform current_platform()
{
    return Platform::Linux;
}

} // namespace corvane
