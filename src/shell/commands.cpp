/*
 * Answers the web content's four commands: posting a notification, setting the dock badge,
 * reporting a pending update's version, and restarting into it. dispatch_command looks the call's
 * name up in a fixed table and runs the matching handler, which resolves or rejects the call
 * itself.
 */
#include "shell/commands.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "notifications/notifications.hpp"
#include "platform/app_bundle.hpp"
#include "updates/restart.hpp"
#include "updates/update_check.hpp"

namespace zentrova::shell {
namespace {

void notify(platform::CommandCall& call) {
  // The texts fill in notify_keys order: title, body, url, tag.
  std::array<std::string, notify_keys.size()> texts;
  for (std::size_t i = 0; i < notify_keys.size(); ++i) {
    auto value = platform::read_command_arg_text(call, notify_keys[i]);
    // The first key that cannot be read rejects the whole call; nothing is posted.
    if (!value) return call.reject(value.error().message);
    texts[i] = std::move(*value);
  }
  notifications::post_notification(call.app(), std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                   std::move(texts[3]));
  call.resolve(nullptr);
}

void set_badge(platform::CommandCall& call) {
  auto count = platform::read_command_arg_u32(call, "count");
  if (!count) return call.reject(count.error().message);
  // Outside an app bundle, or without a notification centre, the count is dropped but the call
  // still resolves, so the page cannot tell.
  if (platform::in_app_bundle())
    if (auto centre = call.app()->notification_center()) centre->set_badge_count(*count);
  call.resolve(nullptr);
}

void update_status(platform::CommandCall& call) {
  auto version = updates::read_pending_update_version(call.app());
  // The pending version as a JSON string, or JSON null when none is pending.
  call.resolve(version ? nlohmann::json(*version) : nlohmann::json(nullptr));
}

void install_update(platform::CommandCall& call) {
  if (updates::read_pending_update_version(call.app())) {
    // On the main thread the restart happens inside this call; the page
    // gets no answer.
    updates::restart_to_update(call.app());
    return;
  }
  // With no pending update there is nothing to install; the call resolves with null.
  call.resolve(nullptr);
}

struct CommandRow {
  std::string_view name;
  void (*run)(platform::CommandCall&);
};
constexpr std::array<CommandRow, 4> command_table = {{
    {notify_command, notify},
    {set_badge_command, set_badge},
    {update_status_command, update_status},
    {install_update_command, install_update},
}};

}  // namespace

bool dispatch_command(platform::CommandCall& call) {
  // A linear scan; the first row whose name matches runs, and an unknown name leaves the call
  // unanswered for the caller to handle.
  for (const auto& row : command_table) {
    if (call.command() == row.name) {
      row.run(call);
      return true;
    }
  }
  return false;
}

}  // namespace zentrova::shell
