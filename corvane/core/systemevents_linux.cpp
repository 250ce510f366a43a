// Linux: logind announces a suspend and the wake after it with
// PrepareForSleep on the system bus.

#include "core/systemevents_platform.h"

#include <QDBusConnection>
#include <QObject>

namespace corvane::detail {

bool watch_sleep(QObject *receiver)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    return bus.connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
        receiver, SLOT(on_prepare_for_sleep(bool)));
}

} // namespace corvane::detail
