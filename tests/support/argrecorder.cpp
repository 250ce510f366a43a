#include "tests/support/argrecorder.h"

#include "tests/support/temphome.h"

#include <QFile>
#include <QStringList>

namespace corvane::test {

bool write_argument_recorder(const QString &path)
{
    // Renamed into place, so a waiting test never reads half of it.
    write_text(path,
               QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$RECORD.part\" && "
                              "mv \"$RECORD.part\" \"$RECORD\"\n"));
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString recorded_call(const QString &program, const QStringList &arguments)
{
    return (QStringList {program} + arguments).join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace corvane::test
