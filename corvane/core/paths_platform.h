#pragma once
// The operating-system half of paths: how the running program finds itself.

#include <QString>

namespace corvane::detail {

// The running executable's path, also before the application object exists.
QString native_executable_path();

} // namespace corvane::detail
