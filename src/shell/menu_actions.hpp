#pragma once
// What the custom menu items do: history and reload in the main window's
// page, its zoom, pages of the web app in the window, the update actions and
// help pages in the browser.

#include <optional>
#include <string_view>

#include "base/guarded.hpp"
#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace zentrova::shell {

inline constexpr double zoom_step = 0.1;
inline constexpr double zoom_min = 0.6;
inline constexpr double zoom_max = 2.0;
inline constexpr double zoom_reset = 1.0;

inline constexpr std::string_view back_script = "history.back()";
inline constexpr std::string_view forward_script = "history.forward()";
inline constexpr std::string_view reload_script = "location.reload()";
inline constexpr std::string_view settings_path = "/app/settings";
inline constexpr std::string_view go_prefix = "go:";
inline constexpr std::string_view help_prefix = "help:";

// The zoom factor last requested with success, 1.0 at start.
Guarded<double>& lock_zoom_level();

// The factor a zoom item asks for from z; nothing for other ids.
std::optional<double> next_zoom_factor(std::string_view id, double z);

// The menu-event listener; main thread.
void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event);

}  // namespace zentrova::shell
