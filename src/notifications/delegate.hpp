#pragma once
// The notification centre's delegate: notifications stay visible while the
// application is in front, and a click opens the notification's page in the
// main window, or at least brings the window forward.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/notifier.hpp"

namespace zentrova::notifications {

inline constexpr unsigned notification_authorization_options =
    platform::authorization::badge | platform::authorization::sound | platform::authorization::alert;
inline constexpr unsigned notification_presentation_options =
    platform::presentation::banner | platform::presentation::list | platform::presentation::sound;

// The main window's operations a click uses (they live in the shell).
struct WindowOperations {
  void (*open_app_path)(const platform::AppHandle&, std::string_view path);
  void (*reveal_main_window)(const platform::AppHandle&);
};

// The page a clicked identifier names: the part before the first U+001F,
// when it is "/" or starts with one "/" and not two.
std::optional<std::string> clicked_page(std::string_view identifier);

class ZentrovaNotificationDelegate final : public platform::NotificationDelegate {
 public:
  ZentrovaNotificationDelegate(const platform::AppHandle& app, WindowOperations ops);
  unsigned will_present_notification() override;
  void did_receive_notification_response(const std::string& identifier) override;

 private:
  // The centre belongs to the application, so a strong handle here would
  // keep both alive in a cycle.
  std::weak_ptr<platform::App> app_;
  WindowOperations ops_;
};

// When the program runs from a bundle: installs the delegate and asks for
// alerts, sounds and the badge. Outside a bundle nothing happens.
void init_notifications(const platform::AppHandle& app, WindowOperations ops);

}  // namespace zentrova::notifications
