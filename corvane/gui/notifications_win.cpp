// No notification service is spoken to here: the tray icon's message shows
// notifications (the system presents it as its own notification).

#include "gui/notifications_platform.h"

namespace corvane::detail {

std::unique_ptr<DesktopNotifier> make_desktop_notifier()
{
    return nullptr;
}

} // namespace corvane::detail
