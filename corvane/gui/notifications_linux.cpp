// Linux: the desktop's notification service, org.freedesktop.Notifications on
// the session bus. Calls are asynchronous, so the GUI thread never waits on
// the bus; a call the service refuses (or no service at all) falls back to the
// tray.

#include "gui/notifications_platform.h"

#include "core/logger.h"
#include "gui/mainwindowinterface.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSet>
#include <QUrl>

namespace corvane::detail {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// The action a server invokes for a click on the notification itself.
const QString DEFAULT_ACTION = QStringLiteral("default");
// Answers come at once from a live service; a hung one must not pile up calls.
constexpr int CALL_TIMEOUT_MS = 5000;

class DBusNotifier : public DesktopNotifier
{
    Q_OBJECT
public:
    DBusNotifier()
        : m_bus(QDBusConnection::sessionBus())
    {
        m_bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                      SLOT(on_action_invoked(uint, QString)));
        m_bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                      SLOT(on_closed(uint, uint)));
        // Whether a click can be offered; until the answer comes, it is
        // offered anyway (a server without actions ignores them).
        const QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE,
                                                                 QStringLiteral("GetCapabilities"));
        auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CALL_TIMEOUT_MS), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher *finished) {
                    const QDBusPendingReply<QStringList> reply = *finished;
                    if (!reply.isError())
                        m_actions = reply.value().contains(QStringLiteral("actions"));
                    finished->deleteLater();
                });
    }

    void send(const QString &summary, const QString &body, const QString &icon_path,
              std::function<void()> refused) override
    {
        QDBusMessage call
            = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
        QStringList actions;
        // The tray menu's entry, shown by the server as plain text.
        if (m_actions)
            actions << DEFAULT_ACTION << without_mnemonic(main_window_text("Open Control Panel"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("corvane"));
        call << QStringLiteral("Corvane") << uint(0) << QUrl::fromLocalFile(icon_path).toString()
             << summary << body << actions << hints << int(-1);
        auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CALL_TIMEOUT_MS), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, refused](QDBusPendingCallWatcher *finished) {
                    const QDBusPendingReply<uint> reply = *finished;
                    finished->deleteLater();
                    if (reply.isError()) {
                        get_logger().warning(
                            QStringLiteral("The desktop's notification service did not take "
                                           "the notification: ")
                            + reply.error().message());
                        refused();
                        return;
                    }
                    m_ours.insert(reply.value());
                });
    }

private Q_SLOTS:
    void on_action_invoked(uint id, const QString &action)
    {
        // The signal goes to every client of the service: only ours count.
        if (m_ours.contains(id) && action == DEFAULT_ACTION)
            emit activated();
    }
    void on_closed(uint id, uint) { m_ours.remove(id); }

private:
    QDBusConnection m_bus;
    bool m_actions = true;
    QSet<uint> m_ours;
};

} // namespace

std::unique_ptr<DesktopNotifier> make_desktop_notifier()
{
    if (!QDBusConnection::sessionBus().isConnected())
        return nullptr;
    return std::make_unique<DBusNotifier>();
}

} // namespace corvane::detail

#include "notifications_linux.moc"
