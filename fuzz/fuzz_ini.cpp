// libFuzzer target for the INI reader: any input either fails with a
// ConfigError or gives a document that reads back unchanged once written.

#include "config.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using corvane::ConfigError;
using corvane::IniFile;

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    IniFile document;
    try {
        document.read_string(text);
    } catch (const ConfigError &) {
        return 0;
    }

    // Every value resolves or fails with the store's own error, and user text
    // stored with set_text comes back exactly.
    IniFile edited = document;
    for (const QString &section : document.sections()) {
        for (const QString &key : document.options(section)) {
            try {
                document.get(section, key);
                document.get_boolean(section, key);
            } catch (const ConfigError &) {
            }
            const QString raw = document.get_raw(section, key);
            edited.set_text(section, key, raw);
            if (edited.get(section, key) != raw)
                fail("set_text did not give the text back", raw);
        }
    }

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
    return 0;
}
