/*
 * Supplies a table of awkward service bodies with the secrets they carry and the masked text
 * expected for them, and scans folders for what was written. A test feeds each body to the code
 * under test, then passes the secrets to the folder search, which reports every match as text, so
 * an empty list means that none was found. The line measurement serves checks on how long a
 * written line may get. Nothing here keeps state between calls.
 */
#include "tests/support/hostile_bodies.h"

#include <QDirIterator>
#include <QFile>

namespace corvane::test {

namespace {

// `levels` arrays around a value, as a service could send before the key.
QByteArray nested(int levels, const QByteArray &inner)
{
    // For 2 levels around "1" this gives [[1]], so the brackets balance and the body stays valid
    // JSON at any depth.
    return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
}

} // namespace

QList<HostileBody> hostile_bodies()
{
    QList<HostileBody> bodies = {
        {"escaped underscore in the key",
         R"({"restic\u005fpassword":"sEcret-escaped-1"})",
         {"sEcret-escaped-1"},
         R"({"restic_password":"***"})"},
        {"every letter of the key escaped",
         R"({"\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064":"sEcret-escaped-2","id":7})",
         {"sEcret-escaped-2"},
         R"({"id":7,"password":"***"})"},
        {"key in capitals",
         R"({"RESTIC_PASSWORD":"sEcret-capitals"})",
         {"sEcret-capitals"},
         R"("RESTIC_PASSWORD":"***")"},
        {"key in camel case",
         R"({"accessToken":"sEcret-camel","name":"pc"})",
         {"sEcret-camel"},
         R"({"accessToken":"***","name":"pc"})"},
        {"deep nesting before the key",
         R"({"pad":)" + nested(60, "1") + R"(,"restic_password":"sEcret-deep"})",
         {"sEcret-deep"},
         R"("restic_password":"***")"},
        {"nesting beyond the limit before the key",
         R"({"pad":)" + nested(200, "1") + R"(,"restic_password":"sEcret-deeper"})",
         {"sEcret-deeper"},
         QString()},
        {"array of records with secrets",
         R"({"backups":[{"name":"a","restic_password":"sEcret-array-1"},)"
         R"({"name":"b","restic_password":"sEcret-array-2",)"
         R"("storage":[{"s3_key":"sEcret-array-3","s3_secret":"sEcret-array-4"}]}]})",
         {"sEcret-array-1", "sEcret-array-2", "sEcret-array-3", "sEcret-array-4"},
         R"("s3_key":"***","s3_secret":"***")"},
        {"array of secret values",
         R"({"tokens":["sEcret-list-1","sEcret-list-2"],"n":2})",
         {"sEcret-list-1", "sEcret-list-2"},
         R"({"n":2,"tokens":"***"})"},
        {"array at the top",
         R"([{"access_token":"sEcret-top-1"},{"auth":{"user":"sEcret-top-2"}}])",
         {"sEcret-top-1", "sEcret-top-2"},
         R"([{"access_token":"***"},{"auth":"***"}])"},
        {"duplicate keys",
         R"({"restic_password":"sEcret-dup-1","restic_password":"sEcret-dup-2"})",
         {"sEcret-dup-1", "sEcret-dup-2"},
         R"({"restic_password":"***"})"},
        {"duplicate keys, one escaped",
         R"({"password":"sEcret-dup-3","pass\u0077ord":"sEcret-dup-4"})",
         {"sEcret-dup-3", "sEcret-dup-4"},
         R"({"password":"***"})"},
        {"secret as a number",
         R"({"password":987654321987})",
         {"987654321987"},
         R"({"password":"***"})"},
        {"secret key with a blank",
         R"({"password ":"sEcret-blank"})",
         {"sEcret-blank"},
         R"({"password ":"***"})"},
        {"form encoded", "restic_password=sEcret-form&username=alice", {"sEcret-form"}, QString()},
        {"JSON followed by text",
         R"({"id":1} restic_password=sEcret-trailing)",
         {"sEcret-trailing"},
         QString()},
        {"cut off", R"({"id":1,"restic_password":"sEcret-cut)", {"sEcret-cut"}, QString()},
        {"an HTML error page",
         "<html><body><p>password: sEcret-html</p><pre>{\"restic_password\":\"sEcret-html-2\"}"
         "</pre></body></html>",
         {"sEcret-html", "sEcret-html-2"},
         QString()},
        {"a quoted text alone", R"("sEcret-scalar")", {"sEcret-scalar"}, QString(), false},
        {"invalid UTF-8", "{\"password\":\"sEcret-utf8\xff\xfe\"}", {"sEcret-utf8"}, QString()},
        {"NUL inside",
         QByteArray("{\"password\":\"sEcret-nul\0\"}", 25),
         {"sEcret-nul"},
         QString()},
    };
    // A long answer is cut for the log; its secret lies beyond the cut and before it.
    QByteArray long_body = R"({"access_token":"sEcret-long-1","filler":")" + QByteArray(4000, 'f')
        + R"(","restic_password":"sEcret-long-2"})";
    // The expected text stops four letters into the filler, so it matches as a part of the output
    // without fixing where the cut falls.
    bodies.append({"long body",
                   long_body,
                   {"sEcret-long-1", "sEcret-long-2"},
                   R"({"access_token":"***","filler":"ffff)"});
    // Over the size the masking reads at all.
    const QByteArray huge
        = R"({"filler":")" + QByteArray(1100 * 1024, 'g') + R"(","restic_password":"sEcret-huge"})";
    // The filler alone is 1100 * 1024 = 1126400 bytes, a little over 1 MiB (1048576).
    bodies.append({"too large to read", huge, {"sEcret-huge"}, QString()});
    return bodies;
}

// Reads each file whole and compares raw bytes with the UTF-8 form of each secret. A file with two
// of the secrets gives two entries, while one secret found many times in a file gives one.
QStringList files_holding(const QString &folder, const QStringList &secrets)
{
    QStringList found;
    // Hidden and system entries are listed too, so that a secret in a dot file is not missed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        for (const QString &secret : secrets) {
            if (data.contains(secret.toUtf8()))
                found.append(path + QStringLiteral(": ") + secret);
        }
    }
    return found;
}

// Line feeds are not counted, but a carriage return before one is. A folder without readable files
// gives 0.
qsizetype longest_line(const QString &folder)
{
    qsizetype longest = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Line by line: a file of one enormous line is never read whole.
        qsizetype current = 0;
        // A line may span several reads: the running count lives outside this loop, so 65536 bytes
        // of one read and 10 of the next add up to 65546.
        char buffer[65536];
        for (qint64 got; (got = file.read(buffer, sizeof buffer)) > 0;) {
            for (qint64 i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    longest = qMax(longest, current);
                    current = 0;
                } else {
                    ++current;
                }
            }
        }
        // The last line may have no line feed to end it: for "ab\nabcd" the loop records 2, and
        // this line raises it to 4.
        longest = qMax(longest, current);
    }
    return longest;
}

} // namespace corvane::test
