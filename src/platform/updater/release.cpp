/*
 * Turns the configured endpoint template into a request address and reads what the endpoint
 * answers. endpoint_url fills the placeholders in both their raw and percent-encoded spellings,
 * then lets the URL parser normalise the result. parse_release requires a JSON object with a
 * readable version and keeps the whole description in Release. package_for later picks the package
 * address and signature out of that description, trying the keys from platform_keys in order.
 */
#include "platform/updater/release.hpp"

#include <sstream>

#include "url/url.hpp"

namespace zentrova::platform::updater {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends; replacing "a" with "aa" in "a" gives "aa".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Control characters, "+", DEL and every non-ASCII byte.
std::string encode_version(std::string_view text) {
  // Each such byte becomes "%" and two upper-case hex digits, so a version like 1.0.0+abc is sent
  // as 1.0.0%2Babc rather than with a plus that a query could read as a space.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '+' || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}


// Null when the key is missing or is not a string; the pointer points into `object` and is valid
// only while it lives unchanged.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// The architecture is fixed at compile time, and a build for any other architecture fails.
PlatformValues this_platform() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
#error "updates are built for x86_64 and aarch64 only"
#endif
  return {"linux", arch, "app"};
}

// For {"linux", "x86_64", "app"} this gives "linux-x86_64-app", then "linux-x86_64".
std::vector<std::string> platform_keys(const PlatformValues& values) {
  auto base = values.target + "-" + values.arch;
  return {base + "-" + values.bundle_type, base};
}

Result<std::string> endpoint_url(std::string_view endpoint, const Version& current,
                                 const PlatformValues& values) {
  std::string text(endpoint);
  auto version = encode_version(current.to_string());
  // The encoded forms are the braces as an already-encoded endpoint spells them; only the
  // upper-case hex spelling is matched.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", values.target);
  replace_all(text, "%7B%7Barch%7D%7D", values.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", values.bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", values.target);
  replace_all(text, "{{arch}}", values.arch);
  replace_all(text, "{{bundle_type}}", values.bundle_type);
  // Text that no longer parses as a URL after the replacements is an error; on success the
  // normalised href is returned.
  auto parsed = url::parse(text);
  if (!parsed) return std::move(parsed).error();
  return parsed->href();
}

Result<Release> parse_release(std::string_view body) {
  // Parsing with exceptions off: invalid JSON yields a discarded value instead of throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return invalid_input("the release description is not valid JSON");
  if (!json.is_object()) return invalid_input("the release description is not a JSON object");
  const auto* version = string_member(json, "version");
  if (!version) return invalid_input("missing field `version` in the release description");
  std::string_view v = *version;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto parsed = parse_version(v);
  if (!parsed) return std::move(parsed).error();
  // `platforms` may be missing or null; any other non-object value is refused here, so package_for
  // sees either an object or the top-level fields.
  if (auto p = json.find("platforms"); p != json.end() && !p->is_object() && !p->is_null())
    return invalid_input("the `platforms` field of the release description is not an object");
  return Release{std::move(*parsed), std::move(json)};
}

Result<PackageRef> package_for(const nlohmann::json& description, const std::vector<std::string>& keys) {
  auto platforms = description.find("platforms");
  // Once `platforms` is an object, the top-level url and signature are never consulted, even when
  // no key matches.
  if (platforms != description.end() && platforms->is_object()) {
    for (const auto& key : keys) {
      auto entry = platforms->find(key);
      // An entry that is not an object, or that lacks a string url or signature, is skipped in
      // favour of the next key.
      if (entry == platforms->end() || !entry->is_object()) continue;
      const auto* url = string_member(*entry, "url");
      const auto* signature = string_member(*entry, "signature");
      if (url && signature) return PackageRef{*url, *signature};
    }
    // The message lists every key tried, such as ["linux-x86_64-app", "linux-x86_64"].
    std::ostringstream list;
    list << '[';
    for (std::size_t i = 0; i < keys.size(); ++i) list << (i ? ", " : "") << '"' << keys[i] << '"';
    list << ']';
    return invalid_input("None of the fallback platforms `" + list.str() +
                   "` were found in the response `platforms` object");
  }
  const auto* url = string_member(description, "url");
  if (!url) return invalid_input("the `url` field was not set on the updater response");
  const auto* signature = string_member(description, "signature");
  if (!signature) return invalid_input("the `signature` field was not set on the updater response");
  return PackageRef{*url, *signature};
}

}  // namespace zentrova::platform::updater
