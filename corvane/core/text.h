#pragma once
// Small texts made from numbers, paths and types: sizes, file counts, paths with
// forward slashes, readable type names.

#include "core/util.h"

#include <QString>

#include <typeinfo>

namespace corvane {

QString pretty_bytes(double bytes);
// Forward slashes as separators (backslashes become slashes on Windows).
QString posix_path(const QString &path, Platform platform = current_platform());
QString format_selected_files(qint64 files, qint64 bytes);

// The readable name of a type ("corvane::BackupError"), whatever the compiler.
QString type_name(const std::type_info &type);

} // namespace corvane
