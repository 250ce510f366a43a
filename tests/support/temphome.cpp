#include "tests/support/temphome.h"

#include "core/config.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvane::test {

TempHome::TempHome(bool fresh)
{
    m_had_home = qEnvironmentVariableIsSet("HOME");
    m_old_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    // Files the program keeps in the user's configuration folder (the autostart
    // entry) go below the throwaway home too.
    m_had_config_home = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_old_config_home = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    prepare_home();
    config().clear();
    if (fresh) {
        config() = fresh_config();
        save_config();
    }
}

TempHome::~TempHome()
{
    config().clear();
    if (m_had_home)
        qputenv("HOME", m_old_home);
    else
        qunsetenv("HOME");
    if (m_had_config_home)
        qputenv("XDG_CONFIG_HOME", m_old_config_home);
}

QString TempHome::user_home() const
{
    return m_dir.path();
}
QString TempHome::program_home() const
{
    return m_dir.path() + QStringLiteral("/.corvane");
}

QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QString read_text(const QString &path)
{
    return QString::fromUtf8(read_bytes(path));
}

void write_text(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
}

QString meta(const char *key)
{
    return config().get(QStringLiteral("meta"), QLatin1String(key), QString());
}

} // namespace corvane::test
