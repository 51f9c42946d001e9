#pragma once
// The program's command handler: the four commands the web content calls.

#include <array>
#include <string_view>

#include "platform/app.hpp"
#include "platform/command.hpp"

namespace zentrova::shell {

inline constexpr std::string_view notify_command = "notify";
inline constexpr std::string_view set_badge_command = "set_badge";
inline constexpr std::string_view update_status_command = "update_status";
inline constexpr std::string_view install_update_command = "install_update";
// The keys of notify, in the order they are read.
inline constexpr std::array<std::string_view, 4> notify_keys = {"title", "body", "url", "tag"};

// True when the call names one of the four commands; it has then been
// answered, or the application is restarting into an update.
bool dispatch_command(platform::CommandCall& call);

}  // namespace zentrova::shell
