/*
 * Turns links on the application's scheme into paths under /app and opens the first acceptable one
 * in the main window. Each candidate path passes plain text tests first, then is joined onto the
 * application's address and kept only if the join stays on the same origin and under /app. Later
 * launches deliver links through an event that the listener parses and hands to the same check.
 */
#include "shell/deep_links.hpp"

#include "app/app_address.hpp"
#include "platform/deep_link.hpp"
#include "url/form_urlencoded.hpp"

namespace zentrova::shell {
namespace {

std::optional<std::string> candidate(const url::Url& u) {
  // Only the application's own scheme, with a host, is considered.
  if (u.scheme() != deep_link_scheme_name) return std::nullopt;
  if (!u.host()) return std::nullopt;
  const std::string& host = *u.host();
  if (host == deep_link_app_host) {
    std::string path = u.path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string text = std::string(app_path_root) + path;
    if (u.query()) text += "?" + *u.query();
    return text;
  }
  if (host == deep_link_open_host) {
    if (!u.query()) return std::nullopt;
    // The first "to" parameter wins, decoded by the form parser; without one the link gives
    // nothing.
    for (auto& [name, value] : url::form_urlencoded_parse(*u.query()))
      if (name == deep_link_open_key) return std::move(value);
  }
  return std::nullopt;
}

bool is_app_path(std::string_view text) {
  // "/app" itself, or "/app" followed by "/" or "?"; "/apps" is rejected.
  return text == app_path_root ||
         (text.size() >= app_path_root.size() + 1 && text.starts_with(app_path_root) &&
          (text[app_path_root.size()] == '/' || text[app_path_root.size()] == '?'));
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool passes_text_tests(std::string_view text) {
  return is_app_path(text) && text.find('\\') == std::string_view::npos &&
         text.find("..") == std::string_view::npos &&
         // The URL parser drops tabs and line feeds, so "/app/.\n./x" would
         // reach the parser as "/app/../x".
         !has_control_character(text);
}

// The join resolves dot segments, percent-encoded ones too ("%2e%2e"), so
// only the joined path tells where the link really leads.
bool stays_under_app(const url::Url& joined) {
  std::string path = joined.path();
  return path == app_path_root || path.starts_with(std::string(app_path_root) + "/");
}

}  // namespace

std::optional<std::string> deep_link_path(const std::vector<url::Url>& urls) {
  for (const auto& u : urls) {
    auto text = candidate(u);
    if (!text || !passes_text_tests(*text)) continue;
    // The address is read afresh for each candidate, since app_url consults the environment each
    // time.
    auto base = app::app_url();
    auto joined = url::url_join(base, *text);
    if (!joined || !app::same_origin(*joined, base) || !stays_under_app(*joined)) continue;
    // The text, not the joined URL, is returned; opening joins it again onto the application's
    // address.
    return text;
  }
  return std::nullopt;
}

void handle_deep_link_event(const platform::AppHandle& app, const std::vector<url::Url>& urls) {
  if (auto path = deep_link_path(urls)) app::open_app_path(app, *path);
}

void listen_for_deep_links(const platform::AppHandle& app) {
  std::weak_ptr<platform::App> weak = app;
  (void)app->listen_to_event(std::string(platform::deep_link_event), [weak](const std::string& payload) {
    auto strong = weak.lock();
    if (!strong) return;
    // A payload that is not a list of URLs is dropped whole.
    if (auto urls = platform::read_deep_link_payload(payload)) handle_deep_link_event(strong, *urls);
  });
}

}  // namespace zentrova::shell
