// The Windows side of the agents' runner: children without a console window,
// and values under the current user's registry.

#include "core/agents.h"
#include "core/util.h"

#include <QProcess>
#include <QSettings>

namespace corvane {

void prepare_child_process(QProcess &process)
{
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_NO_WINDOW; });
}

static QString user_key(const QString &key)
{
    return QStringLiteral("HKEY_CURRENT_USER\\") + key;
}

bool write_user_registry_value(const QString &key, const QString &name, const QString &value)
{
    QSettings settings(user_key(key), QSettings::NativeFormat);
    // A QString is stored as REG_SZ.
    settings.setValue(name, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

std::optional<QString> read_user_registry_value(const QString &key, const QString &name)
{
    QSettings settings(user_key(key), QSettings::NativeFormat);
    if (!settings.contains(name))
        return std::nullopt;
    return settings.value(name).toString();
}

} // namespace corvane
