/*
 * Turns a clicked notification identifier back into a page and opens it in the main window, or
 * else just brings the window forward. The delegate holds the application weakly and does nothing
 * once it is gone.
 */
#include "notifications/delegate.hpp"

#include "app/app_address.hpp"
#include "notifications/notifications.hpp"
#include "platform/app_bundle.hpp"

namespace zentrova::notifications {

std::optional<std::string> clicked_page(std::string_view identifier) {
  auto separator = identifier.find(identifier_separator);
  if (separator == std::string_view::npos) return std::nullopt;
  auto page = identifier.substr(0, separator);
  // "/inbox", U+001F, "3" yields "/inbox"; "inbox" or "//host" before the separator yields
  // nothing, so only paths on the application address are opened.
  if (page.empty() || page[0] != '/') return std::nullopt;
  if (page.size() > 1 && page[1] == '/') return std::nullopt;
  return std::string(page);
}

ZentrovaNotificationDelegate::ZentrovaNotificationDelegate(const platform::AppHandle& app) : app_(app) {}

unsigned ZentrovaNotificationDelegate::will_present_notification() { return notification_presentation_options; }

void ZentrovaNotificationDelegate::did_receive_notification_response(const std::string& identifier) {
  auto app = app_.lock();
  if (!app) return;
  if (auto page = clicked_page(identifier))
    app::open_app_path(app, *page);
  else
    app::reveal_main_window(app);
}

void init_notifications(const platform::AppHandle& app) {
  // Outside a bundle, or without a centre, no delegate is set and no authorization is requested.
  if (!platform::in_app_bundle()) return;
  auto centre = app->notification_center();
  if (!centre) return;
  centre->set_delegate(std::make_shared<ZentrovaNotificationDelegate>(app));
  // Granted or not, later notifications are posted all the same.
  centre->request_authorization(notification_authorization_options);
}

}  // namespace zentrova::notifications
