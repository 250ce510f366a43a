#pragma once
// The operating-system half of files: how a file reaches the disk and takes the
// place of another.

#include "core/files.h"

class QFile;

namespace corvane::detail {

// Forces what was written to `file` (open, unbuffered) onto the disk.
bool sync_to_disk(QFile &file);

// One attempt at moving `from` over `to`, replacing it.
ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error);

} // namespace corvane::detail
