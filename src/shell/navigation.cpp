/*
 * Decides what the main window may load. Bundled assets, about, blob and data pages, the
 * application's own origin and storage hosts load in place. Sign-in hosts start the desktop
 * sign-in instead, and mail and web addresses go to the default browser. Everything else is
 * refused.
 */
#include "shell/navigation.hpp"

#include <array>

#include "app/app_address.hpp"
#include "context/build_settings.hpp"
#include "platform/backend.hpp"
#include "shell/sign_in_start.hpp"

namespace zentrova::shell {
namespace {

constexpr std::array<std::string_view, 3> content_schemes = {"about", "blob", "data"};
constexpr std::array<std::string_view, 3> browser_schemes = {"mailto", "https", "http"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_storage_host(const url::Url& u) {
  if (u.scheme() != "https" || !u.host()) return false;
  // The leading dot lets only subdomains pass: with suffix S, a.S matches, but S itself and aS do
  // not.
  return ends_with(*u.host(), "." + std::string(context::storage_host_suffix));
}

bool is_sign_in_host(const url::Url& u) {
  const auto& host = u.host();
  return host && (*host == context::google_sign_in_host || *host == context::apple_sign_in_host);
}

}  // namespace

bool check_navigation(const NavigationPolicy& policy, const url::Url& target) {
  auto scheme = target.scheme();
  if (scheme == platform::asset_scheme || one_of(scheme, content_schemes)) return true;
  if (app::same_origin(target, policy.app_address)) return true;
  if (is_storage_host(target)) return true;
  // Once the app is gone, the sign-in and the browser hand-off are skipped, but the navigation is
  // still refused.
  auto app = policy.app.lock();
  if (is_sign_in_host(target)) {
    if (app) start_desktop_sign_in(app);
    return false;
  }
  if (app && one_of(scheme, browser_schemes)) app::open_in_browser(app, target.href());
  return false;
}

platform::NewWindowResponse handle_new_window(const platform::AppHandle& app, const url::Url& target) {
  if (one_of(target.scheme(), browser_schemes)) app::open_in_browser(app, target.href());
  return platform::NewWindowResponse::deny;
}

}  // namespace zentrova::shell
