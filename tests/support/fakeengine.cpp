/*
 * Puts a copy of one scripted executable under both engine names in a temporary directory and
 * makes that directory the asset root. The test and the copies talk through sibling files: the
 * script goes in, and records, signals and overlaps are read back on demand. The asset root is one
 * setting for the whole process, so objects must not overlap in lifetime.
 */
#include "tests/support/fakeengine.h"

#include "core/files.h"
#include "core/paths.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace corvane::test {

namespace {
// Both engine executables run the same scripted stand-in.
constexpr const char *ENGINE_NAMES[] = {"corvane.exe", "corvane_restore.exe"};
} // namespace

FakeEngine::FakeEngine()
{
    m_valid = m_dir.isValid() && QDir().mkpath(m_dir.path() + QStringLiteral("/bin"));
    for (const char *name : ENGINE_NAMES) {
        const QString target = engine_file(name, "");
        // Once a step has failed, the short circuit skips the remaining copies, and m_valid stays
        // false.
        m_valid = m_valid && QFile::copy(QStringLiteral(CORVANE_FAKE_ENGINE_PATH), target);
        make_executable(target);
    }
    set_asset_root(m_dir.path());
}

FakeEngine::~FakeEngine()
{
    set_asset_root(QString());
}

QString FakeEngine::engine_file(const char *name, const char *suffix) const
{
    return m_dir.path() + QStringLiteral("/bin/") + QLatin1String(name) + QLatin1String(suffix);
}

QString FakeEngine::executable() const
{
    return engine_file(ENGINE_NAMES[0], "");
}

void FakeEngine::set_script(const QString &script)
{
    for (const char *name : ENGINE_NAMES)
        write_text(engine_file(name, ".script"), script);
}

QList<FakeEngine::Invocation> FakeEngine::invocations() const
{
    QList<Invocation> out;
    // Results are grouped by executable; the order of the file is kept only within each group.
    for (const char *name : ENGINE_NAMES) {
        const QStringList lines
            = read_text(engine_file(name, ".record")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            // A line that is not a JSON object gives an empty object and still adds an Invocation,
            // with empty fields.
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            Invocation invocation;
            for (const QJsonValue &arg : object.value(QLatin1String("args")).toArray())
                invocation.args << arg.toString();
            const QJsonObject env = object.value(QLatin1String("env")).toObject();
            for (auto it = env.begin(); it != env.end(); ++it)
                invocation.env.insert(it.key(), it.value().toString());
            invocation.stdin_state = object.value(QLatin1String("stdin")).toString();
            out << invocation;
        }
    }
    return out;
}

int FakeEngine::interrupts_received() const
{
    int count = 0;
    for (const char *name : ENGINE_NAMES)
        count += int(read_text(engine_file(name, ".signals")).count(QStringLiteral("SIGINT")));
    return count;
}

QStringList FakeEngine::overlaps() const
{
    QStringList lines;
    for (const char *name : ENGINE_NAMES)
        lines << read_text(engine_file(name, ".overlaps"))
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

void FakeEngine::clear_records()
{
    // The script files stay, so later runs still follow the last script.
    for (const char *name : ENGINE_NAMES) {
        QFile::remove(engine_file(name, ".record"));
        QFile::remove(engine_file(name, ".signals"));
        QFile::remove(engine_file(name, ".overlaps"));
    }
}

} // namespace corvane::test
