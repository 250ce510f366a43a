/*
 * Hands a notification to the desktop's notifier if there is one, and to a replaceable fallback
 * function if there is none or it refuses. Clicks from either route come out as the same signal.
 * The fallback looks up the tray when it runs, so a tray set after construction is used.
 */
#include "gui/notifications.h"

#include "core/logger.h"
#include "gui/notifications_platform.h"

#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>

namespace corvane {

namespace {

// How long the tray's stand-in stays up.
constexpr int TRAY_MESSAGE_MS = 10000;

} // namespace

Notifications::Notifications(QObject *parent)
    : QObject(parent)
    , m_desktop(detail::make_desktop_notifier())
{
    if (m_desktop)
        connect(m_desktop.get(), &detail::DesktopNotifier::activated, this,
                &Notifications::activated);
    show_in_tray = [this](const QString &summary, const QString &body, const QString &icon_path) {
        if (m_tray && QSystemTrayIcon::supportsMessages())
            m_tray->showMessage(summary, body, QIcon(icon_path), TRAY_MESSAGE_MS);
        else
            get_logger().warning(QStringLiteral("No way to show a notification: ") + summary);
    };
}

// Defined here because deleting the notifier needs its complete type, which the header only
// declares.
Notifications::~Notifications() = default;

void Notifications::set_tray(QSystemTrayIcon *tray)
{
    // Without this, setting the same tray twice would report each click twice.
    if (m_tray)
        disconnect(m_tray, nullptr, this, nullptr);
    m_tray = tray;
    if (!tray)
        return;
    connect(tray, &QSystemTrayIcon::messageClicked, this, &Notifications::activated);
    // A tray that goes first leaves no dangling pointer behind.
    connect(tray, &QObject::destroyed, this, [this, tray] {
        if (m_tray == tray)
            m_tray = nullptr;
    });
}

void Notifications::notify(const QString &summary, const QString &body, const QString &icon_path)
{
    get_logger().info(QStringLiteral("Notification: ") + summary);
    if (!m_desktop) {
        show_fallback(summary, body, icon_path);
        return;
    }
    // A refusal may arrive after this function has returned, so the callback copies the texts and
    // checks that this object still exists.
    const QPointer<Notifications> self(this);
    m_desktop->send(summary, body, icon_path, [self, summary, body, icon_path] {
        if (self)
            self->show_fallback(summary, body, icon_path);
    });
}

void Notifications::show_fallback(const QString &summary, const QString &body,
                                  const QString &icon_path)
{
    if (show_in_tray)
        show_in_tray(summary, body, icon_path);
}

} // namespace corvane
