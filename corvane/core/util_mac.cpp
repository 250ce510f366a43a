/*
 * Gives current_platform() its macOS answer, fixed when the program is built.
 */
#include "core/util.h"

namespace corvane {

Platform current_platform()
{
    return Platform::Mac;
}

} // namespace corvane
