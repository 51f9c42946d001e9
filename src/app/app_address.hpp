#pragma once
// The application address and the operations that bring the user back to
// the main window.

#include <string_view>

#include "platform/app.hpp"
#include "url/url.hpp"

namespace zentrova::app {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view app_url_variable = "ZENTROVA_URL";

// ZENTROVA_URL when it is set, valid UTF-8 and an absolute URL; otherwise the
// service origin. Read anew at every call.
url::Url app_url();

// Scheme, host and port (or the scheme's known default) are equal.
bool same_origin(const url::Url& a, const url::Url& b);

// Loads a path of the application address in the main window, then brings
// the window to the front. Nothing happens when there is no main window.
void open_app_path(const platform::AppHandle& app, std::string_view path);

// Loads an address in the main window, ignoring a failure, then brings the
// window to the front. Nothing happens when there is no main window.
void load_in_main_window(const platform::AppHandle& app, const url::Url& address);

// Unminimizes, shows and focuses the main window; errors are ignored.
void reveal_main_window(const platform::AppHandle& app);

// Hands an absolute address to the default browser; a failure is written
// to standard error and goes no further.
void open_in_browser(const platform::AppHandle& app, std::string_view url);

}  // namespace zentrova::app
