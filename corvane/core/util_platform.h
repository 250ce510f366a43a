#pragma once
// The operating-system half of the helpers in util: how the running program
// finds itself, which volumes count as drives, and how a file reaches the disk
// and takes the place of another.

#include "core/util.h"

class QFile;

namespace corvane::detail {

// The running executable's path, also before the application object exists.
QString native_executable_path();

// Completes a mounted volume's entry; answers false when it is no physical drive.
bool keep_partition(Partition &partition);

// Forces what was written to `file` (open, unbuffered) onto the disk.
bool sync_to_disk(QFile &file);

// One attempt at moving `from` over `to`, replacing it.
ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error);

// The compiler's mangled type name made readable; empty when it cannot be.
QString demangled_name(const char *mangled);

} // namespace corvane::detail
