#pragma once
// A stand-in program for tests that start one the way the system would: a
// shell script that writes how it was called ($0, then every argument, one a
// line) into the file named by the environment variable RECORD, whole.

#include <QString>
#include <QStringList>

namespace corvane::test {

// Writes the script to `path` (creating its folder) and makes it executable;
// false when it could not.
bool write_argument_recorder(const QString &path);

// What a script started as `program` with `arguments` records.
QString recorded_call(const QString &program, const QStringList &arguments);

} // namespace corvane::test
