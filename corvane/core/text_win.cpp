// Windows: MinGW's type names are mangled as on the other systems, MSVC's are not.

#include "core/text_platform.h"

#if __has_include(<cxxabi.h>)
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#endif

namespace corvane::detail {

QString demangled_name(const char *mangled)
{
#if __has_include(<cxxabi.h>)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString();
#else
    // MSVC's names are readable already.
    Q_UNUSED(mangled);
    return QString();
#endif
}

} // namespace corvane::detail
