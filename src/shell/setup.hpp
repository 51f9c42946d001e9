#pragma once
// The set-up step: run once when the event loop is ready, it turns the built
// application into the desktop shell and opens the main window.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "url/url.hpp"

namespace zentrova::shell {

inline constexpr std::string_view window_title = "Zentrova";
inline constexpr double window_width = 1280, window_height = 820;
inline constexpr double window_min_width = 820, window_min_height = 560;
inline constexpr std::string_view user_agent_prefix =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "ZentrovaDesktop/";
inline constexpr std::string_view default_start_path = "/app";
inline constexpr std::string_view misnamed_bundle = "Zentrova for Mac.app";
inline constexpr std::string_view bundle_name = "Zentrova.app";
inline constexpr std::string_view relaunch_command = "sleep 1; exec \"$0\"";

Result<void> setup_app(const platform::AppHandle& app);

// The boot page's address with the start page as its target.
url::Url boot_url(const url::Url& start_page);

// The window "main" with every setting the shell relies on.
platform::WindowSettings main_window_settings(const platform::AppHandle& app, url::Url first_address);

// Moves "Zentrova for Mac.app" to "Zentrova.app" beside it. Returns the
// executable to relaunch, or nothing when the bundle keeps its name.
std::optional<std::filesystem::path> rename_bundle(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& executable);

}  // namespace zentrova::shell
