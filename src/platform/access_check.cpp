/*
 * Decides whether a page's command call is admitted by matching its window and webview labels
 * against shell-style globs and its page address against compiled address patterns. is_admitted
 * refuses anything outside the top frame, then checks the command's denials before its grants, so
 * a matching denial always wins. glob walks the pattern and backtracks to the last '*' on a
 * mismatch, with match_set reading one bracketed set for it. bridge_page_patterns reuses the same
 * label test to list the pages of a window that get the bridge script.
 */
#include "platform/access_check.hpp"

#include <algorithm>

namespace zentrova::platform {
namespace {

// One bracketed set starting after '['; advances i past ']'. A set that is
// never closed makes the whole pattern match nothing.
std::optional<bool> match_set(std::string_view p, std::size_t& i, char c) {
  // Both '!' and '^' negate, and a ']' right after '[' or after the negation is taken literally,
  // so "[]a]" holds ']' and 'a'.
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool found = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    // A '-' is a range only when a character other than ']' follows it, so "[a-]" holds 'a' and
    // '-' literally.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      if (lo <= c && c <= p[i + 2]) found = true;
      i += 3;
    } else {
      if (lo == c) found = true;
      ++i;
    }
  }
  if (i >= p.size()) return std::nullopt;
  ++i;  // the ']'
  // For "[!0-9]" against 'x', found stays false and the negation turns that into a match.
  return found != negate;
}

bool glob(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star_p, star_s;
  // Only the last '*' is remembered: on a mismatch the pattern restarts just after it and the star
  // swallows one more character of s. For "a*c" against "abbc" the star takes "", then "b", then
  // "bb", when 'c' matches.
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      std::size_t next = pi + 1;
      bool step = false;
      if (p[pi] == '?') {
        step = true;
      } else if (p[pi] == '[') {
        auto m = match_set(p, next, s[si]);
        // An unclosed set fails the whole match at once, without trying the backtrack.
        if (!m) return false;
        step = *m;
      } else {
        step = p[pi] == s[si];
      }
      if (step) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (!star_p) return false;
    pi = *star_p;
    si = ++*star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (label_matches(p, label)) return true;
  return false;
}

bool grant_covers(const Grant& grant, std::string_view window, std::string_view webview) {
  return any_label_matches(grant.windows, window) ||
         (!grant.webviews.empty() && any_label_matches(grant.webviews, webview));
}

bool grant_matches(const Grant& grant, const CallOrigin& origin) {
  if (!grant_covers(grant, origin.window, origin.webview)) return false;
  // A local grant admits only local content and a remote grant only a remote page whose address
  // matches; neither admits the other kind.
  if (!grant.remote) return !origin.remote_page;
  return origin.remote_page && grant.remote->matches(*origin.remote_page);
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>>& table, std::string_view command,
                       const CallOrigin& origin) {
  // The map is keyed by std::string, so the view is copied to look it up.
  auto it = table.find(std::string(command));
  if (it == table.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, origin)) return true;
  return false;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

Result<AddressPattern> AddressPattern::compile(std::string_view pattern) {
  auto bad = [&](const char* why) {
    return make_error(ErrorKind::invalid_input, "address pattern " + std::string(pattern) + ": " + why);
  };
  auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return bad("no scheme");
  AddressPattern out;
  out.scheme = std::string(pattern.substr(0, scheme_end));
  auto rest = pattern.substr(scheme_end + 3);
  auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return bad("no path");
  auto authority = rest.substr(0, path_start);
  out.path = std::string(rest.substr(path_start));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return bad("bad port");
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return bad("bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return bad("bad port");
    authority = authority.substr(0, colon);
    // A port that is the scheme's default is no port at all, as in URLs.
    if (url::default_port(out.scheme) != value) out.port = static_cast<std::uint16_t>(value);
  }
  if (authority.empty()) return bad("no host");
  out.host = std::string(authority);
  for (char c : out.scheme + out.host)
    if (c == '*' || c == '?' || c == '[') return bad("wildcards are only supported at the path's end");
  auto stem = out.path.ends_with("/*") ? out.path.substr(0, out.path.size() - 1) : out.path;
  if (stem.find_first_of("*?[") != std::string::npos) return bad("wildcards are only supported at the path's end");
  return out;
}

bool AddressPattern::matches(const url::Url& address) const {
  if (address.scheme() != scheme || address.host() != host || address.port() != port) return false;
  auto p = address.path();
  if (path.ends_with("/*")) return p.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return p == path;
}

bool is_admitted(const AccessTables& tables, std::string_view command, const CallOrigin& origin) {
  if (!origin.top_frame) return false;
  if (any_grant_matches(tables.denied_commands, command, origin)) return false;
  return any_grant_matches(tables.command_grants, command, origin);
}

std::vector<std::string> bridge_page_patterns(const AccessTables& tables, std::string_view window_label,
                                              std::string_view local_scheme) {
  std::vector<std::string> out;
  for (const auto& [command, grants] : tables.command_grants) {
    for (const auto& grant : grants) {
      // The window label also stands in for the webview label.
      if (!grant_covers(grant, window_label, window_label)) continue;
      std::string pattern;
      if (!grant.remote) {
        pattern = std::string(local_scheme) + "://*/*";
      } else {
        // The engine's patterns have no port: every port of the host gets the
        // script, and the check of each call keeps to the grant's port.
        const auto& r = *grant.remote;
        pattern = r.scheme + "://" + r.host + r.path;
      }
      // The linear search keeps each pattern's first occurrence in the map's command order and
      // drops later duplicates.
      if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
    }
  }
  return out;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace zentrova::platform
