// Outside Windows there is no registry to write and no console window to hide.

#include "core/agents.h"

#include <QProcess>

namespace corvane {

void prepare_child_process(QProcess &) { }

bool write_user_registry_value(const QString &, const QString &, const QString &)
{
    return false;
}

std::optional<QString> read_user_registry_value(const QString &, const QString &)
{
    return std::nullopt;
}

} // namespace corvane
