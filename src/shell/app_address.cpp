/*
 * Works out the address the application loads: a URL from an environment variable when it is valid
 * UTF-8 and parses, otherwise the built-in service origin, whose failure to parse stops the start.
 * Two addresses count as one origin when scheme, host and port match, with a missing port read as
 * the scheme's default. Opening a path joins it onto that address, navigates the main window there
 * and brings the window forward.
 */
#include "shell/app_address.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/build_settings.hpp"

namespace zentrova::shell {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; a stray continuation byte or 0xF8 and above gives 0 and fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the lead byte's payload bits; for a two-byte form the mask is 0x7F >> 2 = 0x1F.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as
    // overlong.
    if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

url::Url service_origin_url() {
  auto parsed = url::parse(context::service_origin);
  if (!parsed) platform::fail_start("default url: " + parsed.error().message);
  return std::move(*parsed);
}

std::optional<std::uint16_t> effective_port(const url::Url& u) {
  if (auto p = u.port()) return p;
  return url::default_port(u.scheme());
}

}  // namespace

url::Url app_url() {
  // A value that is not valid UTF-8 or does not parse falls back to the service origin without a
  // message.
  if (const char* value = std::getenv(std::string(app_url_variable).c_str());
      value && valid_utf8(value)) {
    if (auto parsed = url::parse(value)) return std::move(*parsed);
  }
  return service_origin_url();
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && effective_port(a) == effective_port(b);
}

void open_app_path(const platform::AppHandle& app, std::string_view path) {
  auto window = app->find_webview_window(main_window_label);
  auto target = url::url_join(app_url(), path);
  // Without a main window, or when the join fails, nothing happens and the window is not revealed.
  if (!window || !target) return;
  (void)app->window_request(window, [target = *target](platform::Window& w) { return w.navigate(target); });
  reveal_main_window(app);
}

void reveal_main_window(const platform::AppHandle& app) {
  auto window = app->find_webview_window(main_window_label);
  if (!window) return;
  (void)app->window_request(window, [](platform::Window& w) { return w.unminimize(); });
  (void)app->window_request(window, [](platform::Window& w) { return w.show(); });
  (void)app->window_request(window, [](platform::Window& w) { return w.set_focus(); });
}

void open_in_browser(const platform::AppHandle& app, std::string_view url) {
  std::string text(url);
  if (auto r = app->launch_url(text); !r)
    std::fprintf(stderr, "could not open %s: %s\n", text.c_str(), r.error().message.c_str());
}

}  // namespace zentrova::shell
