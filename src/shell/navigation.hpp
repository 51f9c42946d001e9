#pragma once
// What the main window may load, and what happens to everything else.

#include <memory>
#include <string_view>

#include "platform/app.hpp"
#include "url/url.hpp"

namespace zentrova::shell {

struct NavigationPolicy {
  // Weak: the window that owns the policy is owned by the app.
  std::weak_ptr<platform::App> app;
  url::Url app_address;  // as it was when the main window was created
};

// True lets the navigation go ahead.
bool check_navigation(const NavigationPolicy& policy, const url::Url& target);

// Never opens a window; mail and web addresses go to the default browser.
platform::NewWindowResponse handle_new_window(const platform::AppHandle& app, const url::Url& target);

}  // namespace zentrova::shell
