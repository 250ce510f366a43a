#include "fakeengine.h"

#include "temphome.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace corvane::test {

FakeEngine::FakeEngine()
{
    const QString bin = m_dir.path() + QStringLiteral("/bin");
    m_valid = m_dir.isValid() && QDir().mkpath(bin);
    for (const char *name : {"corvane.exe", "corvane_restore.exe"}) {
        const QString target = bin + QLatin1Char('/') + QLatin1String(name);
        m_valid = m_valid && QFile::copy(QStringLiteral(CORVANE_FAKE_ENGINE_PATH), target);
        make_executable(target);
    }
    set_asset_root(m_dir.path());
}

FakeEngine::~FakeEngine()
{
    set_asset_root(QString());
}

QString FakeEngine::executable() const
{
    return m_dir.path() + QStringLiteral("/bin/corvane.exe");
}

void FakeEngine::set_script(const QString &script)
{
    for (const char *name : {"/bin/corvane.exe.script", "/bin/corvane_restore.exe.script"})
        write_text(m_dir.path() + QLatin1String(name), script);
}

QList<FakeEngine::Invocation> FakeEngine::invocations() const
{
    QList<Invocation> out;
    QStringList files {executable() + QStringLiteral(".record"),
                       m_dir.path() + QStringLiteral("/bin/corvane_restore.exe.record")};
    for (const QString &file : files) {
        const QStringList lines = read_text(file).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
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
    return read_text(executable() + QStringLiteral(".signals")).count(QStringLiteral("SIGINT"))
        + read_text(m_dir.path() + QStringLiteral("/bin/corvane_restore.exe.signals"))
              .count(QStringLiteral("SIGINT"));
}

void FakeEngine::clear_records()
{
    for (const char *suffix : {"/bin/corvane.exe.record", "/bin/corvane_restore.exe.record",
                               "/bin/corvane.exe.signals", "/bin/corvane_restore.exe.signals"})
        QFile::remove(m_dir.path() + QLatin1String(suffix));
}

} // namespace corvane::test
