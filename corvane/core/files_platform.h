#pragma once
// The operating-system half of files: how a file reaches the disk and takes the
// place of another.

#include "core/files.h"

#include <QIODevice>

class QFile;

namespace corvane::detail {

// Forces what was written to `file` (open, unbuffered) onto the disk.
bool sync_to_disk(QFile &file);

// One attempt at moving `from` over `to`, replacing it.
ReplaceResult replace_file_once(const QString &from, const QString &to, QString *error);

// Opens `file`; with owner_only a file it creates, or finds, is made 0600.
bool open_file(QFile &file, QIODevice::OpenMode mode, bool owner_only);
// Creates one folder (its parent exists) as 0700; an existing folder is fine.
bool make_owner_only_folder(const QString &path);
// tighten_home for the home folder `home`: `own_folders` are the names of the
// program's folders in it, `walked` the one whose files are its own too.
HomeTightening tighten_home(const QString &home, const QStringList &own_folders,
                            const QString &walked);

} // namespace corvane::detail
