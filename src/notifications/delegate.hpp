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

// The page a clicked identifier names: the part before the first U+001F,
// when it is "/" or starts with one "/" and not two.
std::optional<std::string> clicked_page(std::string_view identifier);

class ZentrovaNotificationDelegate final : public platform::NotificationDelegate {
 public:
  explicit ZentrovaNotificationDelegate(const platform::AppHandle& app);
  unsigned will_present_notification() override;
  void did_receive_notification_response(const std::string& identifier) override;

 private:
  // The centre belongs to the application, so a strong handle here would
  // keep both alive in a cycle.
  std::weak_ptr<platform::App> app_;
};

// When the program runs from a bundle: installs the delegate and asks for
// alerts, sounds and the badge. Outside a bundle nothing happens.
void init_notifications(const platform::AppHandle& app);

}  // namespace zentrova::notifications
