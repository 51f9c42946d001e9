#pragma once
// Links on the application's own scheme open a page under /app in the main
// window: at launch as its first page, later through the deep-link event.
// Anything else is ignored without a word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "url/url.hpp"

namespace zentrova::shell {

inline constexpr std::string_view deep_link_scheme_name = "zentrova-desktop";
inline constexpr std::string_view deep_link_app_host = "app";
inline constexpr std::string_view deep_link_open_host = "open";
inline constexpr std::string_view deep_link_open_key = "to";
inline constexpr std::string_view app_path_root = "/app";

// The app path of the first acceptable link, in order.
std::optional<std::string> deep_link_path(const std::vector<url::Url>& urls);

// Opens the path of the first acceptable link in the main window.
void handle_deep_link_event(const platform::AppHandle& app, const std::vector<url::Url>& urls);

// Subscribes handle_deep_link_event to the links of later launches.
void listen_for_deep_links(const platform::AppHandle& app);

}  // namespace zentrova::shell
