/*
 * Resolves the application address, from ZENTROVA_URL or else the built-in service origin, and
 * acts on the main window found by its label: loading an address in it or bringing it forward. It
 * can also hand an address to the default browser without waiting. Each window step goes through
 * window_request with its result discarded, so a refused step does not stop the ones after it.
 */
#include "app/app_address.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/build_settings.hpp"
#include "url/utf8.hpp"

namespace zentrova::app {
namespace {


url::Url service_origin_url() {
  auto parsed = url::parse(context::service_origin);
  // fail_start ends the process, so a service origin that does not parse never yields an address.
  if (!parsed) platform::fail_start("default url: " + parsed.error().message);
  return std::move(*parsed);
}

std::optional<std::uint16_t> effective_port(const url::Url& u) {
  if (auto p = u.port()) return p;
  return url::default_port(u.scheme());
}

}  // namespace

url::Url app_url() {
  if (const char* value = std::getenv(std::string(app_url_variable).c_str());
      value && url::is_valid_utf8(value)) {
    if (auto parsed = url::parse(value)) return std::move(*parsed);
  }
  return service_origin_url();
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && effective_port(a) == effective_port(b);
}

void open_app_path(const platform::AppHandle& app, std::string_view path) {
  if (auto target = url::url_join(app_url(), path)) load_in_main_window(app, *target);
}

void load_in_main_window(const platform::AppHandle& app, const url::Url& address) {
  auto window = app->find_webview_window(main_window_label);
  if (!window) return;
  (void)app->window_request(window, [address](platform::Window& w) { return w.navigate(address); });
  reveal_main_window(app);
}

void reveal_main_window(const platform::AppHandle& app) {
  auto window = app->find_webview_window(main_window_label);
  if (!window) return;
  (void)app->window_request(window, [](platform::Window& w) { return w.unminimize(); });
  (void)app->window_request(window, [](platform::Window& w) { return w.show(); });
  (void)app->window_request(window, [](platform::Window& w) { return w.set_focus(); });
}

// Never waits for the browser: this runs inside the web view's callbacks.
void open_in_browser(const platform::AppHandle& app, std::string_view url) {
  // The callback may run after url is gone, so it keeps its own copy of the text.
  app->launch_url_async(url, [text = std::string(url)](Result<void> r) {
    if (!r) std::fprintf(stderr, "could not open %s: %s\n", text.c_str(), r.error().message.c_str());
  });
}

}  // namespace zentrova::app
