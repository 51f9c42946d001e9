/*
 * Reads the application's link schemes from its "deep-link" plugin settings and picks out, in
 * order, the arguments that are URLs on those schemes. It turns a list of links into a JSON array
 * of strings and reads such an array back.
 */
#include "platform/deep_link.hpp"

#include <nlohmann/json.hpp>

namespace zentrova::platform {

std::vector<std::string> deep_link_schemes(const AppConfiguration& config) {
  std::vector<std::string> schemes;
  auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return schemes;
  const auto& j = it->second;
  // A missing or wrongly typed level gives an empty list, not an error.
  if (!j.is_object() || !j.contains("desktop")) return schemes;
  const auto& desktop = j["desktop"];
  if (!desktop.is_object() || !desktop.contains("schemes") || !desktop["schemes"].is_array()) return schemes;
  // Entries that are not strings are skipped without comment.
  for (const auto& s : desktop["schemes"])
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  return schemes;
}

std::vector<url::Url> deep_links_in(const std::vector<std::string>& args,
                                    const std::vector<std::string>& schemes) {
  std::vector<url::Url> links;
  for (const auto& arg : args) {
    auto parsed = url::parse(arg);
    if (!parsed) continue;
    // The break keeps one copy of a link even when its scheme is listed twice.
    for (const auto& s : schemes)
      if (parsed->scheme() == s) {
        links.push_back(*parsed);
        break;
      }
  }
  return links;
}

std::string deep_link_payload(const std::vector<url::Url>& links) {
  auto array = nlohmann::json::array();
  for (const auto& link : links) array.push_back(link.href());
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<url::Url>> read_deep_link_payload(std::string_view payload) {
  // With exceptions off, malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<url::Url> links;
  for (const auto& element : j) {
    // A single bad element rejects the whole payload.
    if (!element.is_string()) return std::nullopt;
    auto parsed = url::parse(element.get<std::string>());
    if (!parsed) return std::nullopt;
    links.push_back(std::move(*parsed));
  }
  return links;
}

}  // namespace zentrova::platform
