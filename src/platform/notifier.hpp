#pragma once
// The desktop's notification centre as the shell sees it: requests with an
// identifier, a delegate that hears about clicks, and the badge.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace zentrova::platform {

// Bits of what the centre may do for the application, and of how a
// notification is shown while the application is in front.
namespace authorization {
inline constexpr unsigned badge = 1, sound = 2, alert = 4;
}
namespace presentation {
inline constexpr unsigned sound = 2, list = 8, banner = 16;
}

struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  std::string thread_identifier;
  bool default_sound = true;
};

class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  // How a notification is shown while the application is in front.
  virtual unsigned will_present_notification() = 0;
  // The user clicked the notification with this identifier.
  virtual void did_receive_notification_response(const std::string& identifier) = 0;
};

// Every method runs on the main thread and returns at once; the centre's own
// answers arrive later, or never, and are not waited for.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void set_delegate(std::shared_ptr<NotificationDelegate> delegate) = 0;
  virtual void request_authorization(unsigned options) = 0;
  // Refuses a request it cannot pass on (texts that are not UTF-8).
  virtual Result<void> add(NotificationRequest request) = 0;
  virtual void set_badge_count(std::uint32_t count) = 0;
};

}  // namespace zentrova::platform
