#pragma once
// Desktop notifications: through the desktop's notification service
// (org.freedesktop.Notifications over D-Bus) on Linux, and as the tray icon's
// message elsewhere or when no such service takes them. A click on one opens
// the control panel where the service offers actions (or on the tray's message).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace corvane {

namespace detail {
class DesktopNotifier;
}

class Notifications : public QObject
{
    Q_OBJECT
public:
    explicit Notifications(QObject *parent = nullptr);
    ~Notifications() override;

    // The icon whose message stands in when the desktop has no notification
    // service; not owned (it may be null, or go before this object).
    void set_tray(QSystemTrayIcon *tray);
    // `icon_path`: an image file (the assets' logo or warning image).
    void notify(const QString &summary, const QString &body, const QString &icon_path);
    // Whether the desktop's own service is tried first.
    bool has_desktop_service() const { return m_desktop != nullptr; }

    // How the stand-in is shown; by default the tray's showMessage. Tests
    // record it.
    std::function<void(const QString &summary, const QString &body, const QString &icon_path)>
        show_in_tray;

signals:
    // The user clicked a notification.
    void activated();

private:
    void show_fallback(const QString &summary, const QString &body, const QString &icon_path);

    std::unique_ptr<detail::DesktopNotifier> m_desktop;
    QSystemTrayIcon *m_tray = nullptr;
};

} // namespace corvane
