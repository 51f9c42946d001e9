#pragma once
// The notification centre on the freedesktop Desktop Notifications service
// and the Unity launcher badge, over one D-Bus session connection that lives
// as long as the process.

#include <memory>
#include <string>

#include "platform/notifier.hpp"

namespace zentrova::platform::gtk {

// desktop_id names the installed desktop entry without ".desktop".
std::shared_ptr<Notifier> make_dbus_notifier(std::string desktop_id, std::string app_name);

}  // namespace zentrova::platform::gtk
