// libFuzzer target for the INI reader: any input either fails with a
// ConfigError or gives a document that reads back unchanged once written, and
// the same input read leniently (as start-up reads a damaged file) gives a
// document that reads back too.

#include "core/inifile.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using corvane::ConfigError;
using corvane::IniFile;
using corvane::UnstorableValueError;

namespace {

[[noreturn]] void fail(const char *what, const QString &detail)
{
    fprintf(stderr, "fuzz_ini: %s\n%s\n", what, qUtf8Printable(detail));
    abort();
}

// Sections, keys (with the defaults every section sees) and stored values.
QStringList snapshot(const IniFile &ini)
{
    QStringList out;
    for (const QString &section : ini.sections()) {
        out << QLatin1Char('[') + section + QLatin1Char(']');
        for (const QString &key : ini.options(section))
            out << key + QLatin1Char('=') + ini.get_raw(section, key);
    }
    return out;
}

// The document written and read again must be the same document.
void check_round_trip(const IniFile &document)
{
    const QString written = document.to_string();
    IniFile reread;
    try {
        reread.read_string(written);
    } catch (const ConfigError &e) {
        fail("the written document does not parse", e.message() + QLatin1Char('\n') + written);
    }
    if (snapshot(reread) != snapshot(document))
        fail("the written document reads back differently", written);
    if (reread.to_string() != written)
        fail("writing the document again changes it", written);
}

void check_document(const IniFile &document)
{
    // Every value resolves or fails with the store's own error, and user text
    // stored with set_text comes back exactly, from memory and from the file.
    IniFile edited = document;
    QStringList stored;
    for (const QString &section : document.sections()) {
        for (const QString &key : document.options(section)) {
            try {
                document.get(section, key);
                document.get_boolean(section, key);
            } catch (const ConfigError &) {
            }
            const QString raw = document.get_raw(section, key);
            const QString before = edited.get_raw(section, key);
            try {
                edited.set_text(section, key, raw);
            } catch (const UnstorableValueError &) {
                if (edited.get_raw(section, key) != before)
                    fail("a refused text changed the document", raw);
                continue;
            }
            if (edited.get(section, key) != raw)
                fail("set_text did not give the text back", raw);
            stored << section << key << raw;
        }
    }
    IniFile from_file;
    from_file.read_string(edited.to_string());
    for (qsizetype i = 0; i < stored.size(); i += 3)
        if (from_file.get(stored.at(i), stored.at(i + 1)) != stored.at(i + 2))
            fail("text stored with set_text reads back differently from the file",
                 stored.at(i + 2));
    check_round_trip(document);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    bool strict_ok = true;
    IniFile document;
    try {
        document.read_string(text);
    } catch (const ConfigError &) {
        strict_ok = false;
    }
    if (strict_ok)
        check_document(document);

    // Lenient reading never fails, reports problems exactly when strict
    // reading fails, and agrees with it when there are none.
    IniFile lenient;
    QStringList problems;
    try {
        lenient.read_string(text, &problems);
    } catch (const ConfigError &e) {
        fail("lenient reading threw", e.message());
    }
    if (problems.isEmpty() != strict_ok)
        fail(strict_ok ? "lenient reading found problems strict reading did not"
                       : "lenient reading found no problem where strict reading failed",
             problems.join(QLatin1Char('\n')));
    if (strict_ok && snapshot(lenient) != snapshot(document))
        fail("lenient reading of a sound text differs", text);
    // At most two quotes of about 80 characters each, and the words around them.
    for (const QString &problem : problems)
        if (problem.size() > 250)
            fail("a problem line quotes too much", problem);
    if (!strict_ok)
        check_document(lenient);
    return 0;
}
