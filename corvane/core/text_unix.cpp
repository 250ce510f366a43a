// What Linux and macOS share: the GNU/Clang type names.

#include "core/text_platform.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace corvane::detail {

QString demangled_name(const char *mangled)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString();
}

} // namespace corvane::detail
