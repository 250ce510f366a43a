#pragma once
// The compiler's half of text: the names it gives types.

#include <QString>

namespace corvane::detail {

// The compiler's mangled type name made readable; empty when it cannot be.
QString demangled_name(const char *mangled);

} // namespace corvane::detail
