#pragma once
// The desktop's notification service, where a system has one
// (notifications_linux.cpp; notifications_mac.cpp and notifications_win.cpp
// have none and leave notifications to the tray).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace corvane::detail {

class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Hands the notification to the service; `refused` runs (on this
    // object's thread) when the service did not take it.
    virtual void send(const QString &summary, const QString &body, const QString &icon_path,
                      std::function<void()> refused)
        = 0;

signals:
    // One of this program's notifications was clicked.
    void activated();
};

// Null where the system has no notification service to talk to.
std::unique_ptr<DesktopNotifier> make_desktop_notifier();

} // namespace corvane::detail
