#pragma once
// Service bodies built to slip a secret past a masking that reads text:
// escaped keys, nesting, arrays of secrets, duplicate keys, bodies that are
// not JSON. Each names the secrets it carries, which nothing the program
// writes or reports may ever hold.

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace corvane::test {

struct HostileBody
{
    const char *name;
    QByteArray body;
    // What must never appear where the body was logged or reported.
    QStringList secrets;
    // What the masked text shows (a part of it); empty when only the length may show.
    QString shown;
    // False for the one body whose secret stands under no key at all: free
    // text that merely quotes it cannot be told from harmless text.
    bool under_a_key = true;
};

// Also fine to search for: each secret is unlike anything else the tests log.
QList<HostileBody> hostile_bodies();

// Every file under `folder` (recursively) that holds one of `secrets`, with
// the secret found: "<path>: <secret>".
QStringList files_holding(const QString &folder, const QStringList &secrets);

// The longest line of the files under `folder`, in bytes.
qsizetype longest_line(const QString &folder);

} // namespace corvane::test
