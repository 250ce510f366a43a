#pragma once
// Small snapshot listings for tests, and file maps as text (header-only).

#include "core/filemap.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace corvane::test {

inline const QByteArray SNAPSHOT_LINE
    = R"({"time":"2024-03-14T09:26:53+01:00","id":"abc","struct_type":"snapshot"})";

// One node line of the engine's listing; `path_json` is the path as JSON text.
inline QByteArray node_line(const QByteArray &path_json)
{
    return R"({"name":"x","type":"file","path":)" + path_json + R"(,"uid":1000,"size":12})";
}

// A listing as the engine writes it: the snapshot's line, then the nodes.
inline QByteArray listing(const QList<QByteArray> &node_lines)
{
    QByteArray out = SNAPSHOT_LINE + '\n';
    for (const QByteArray &line : node_lines)
        out += line + '\n';
    return out;
}

// "folder: child child" for every key, sorted, as a test reads a map.
inline QStringList map_pairs(const FileMap &map)
{
    QStringList out;
    QStringList keys = map.keys();
    keys.sort();
    for (const QString &key : keys) {
        QStringList children = map.value(key);
        children.sort();
        out << key + QStringLiteral(": ") + children.join(QLatin1Char(' '));
    }
    return out;
}

} // namespace corvane::test
