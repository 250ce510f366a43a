#pragma once
// The operating-system half of disks: which volumes count as drives.

#include "core/disks.h"

namespace corvane::detail {

// Completes a mounted volume's entry; answers false when it is no physical drive.
bool keep_partition(Partition &partition);

} // namespace corvane::detail
