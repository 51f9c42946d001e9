/*
 * Posts notifications whose identifiers carry the page and a sequence number drawn from one
 * process-wide atomic counter starting at 0. Identifiers therefore stay distinct even for the same
 * page.
 */
#include "notifications/notifications.hpp"

#include <atomic>

#include "platform/app_bundle.hpp"

namespace zentrova::notifications {
namespace {

std::atomic<std::uint64_t> notification_sequence{0};

}  // namespace

std::string notification_identifier(std::string_view url, std::uint64_t sequence) {
  std::string id(url);
  // For page "/inbox" and sequence 7 the identifier is "/inbox", U+001F, "7"; clicked_page splits
  // it at the first separator.
  id += identifier_separator;
  id += std::to_string(sequence);
  return id;
}

// fetch_add hands out the old value, so this is the number the next post takes.
std::uint64_t notification_sequence_value() { return notification_sequence.load(std::memory_order_relaxed); }

void post_notification_to(platform::Notifier& centre, std::string title, std::string body,
                          std::string_view url, std::string tag) {
  // Only uniqueness matters, so no ordering with other memory.
  auto sequence = notification_sequence.fetch_add(1, std::memory_order_relaxed);
  platform::NotificationRequest request{notification_identifier(url, sequence), std::move(title),
                                        std::move(body), std::move(tag), true};
  (void)centre.add(std::move(request));  // the centre's refusals go unreported
}

void post_notification(const platform::AppHandle& app, std::string title, std::string body, std::string url,
                       std::string tag) {
  if (!platform::in_app_bundle()) return;
  if (auto centre = app->notification_center())
    post_notification_to(*centre, std::move(title), std::move(body), url, std::move(tag));
}

}  // namespace zentrova::notifications
