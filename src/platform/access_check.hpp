#pragma once
// The framework's command access tables and the check that every command
// call of a page passes before it reaches the program's command handler.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct DefaultPermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct PermissionModule {
  std::optional<DefaultPermissionSet> default_set;
  std::map<std::string, Permission> permissions;
};

// The part of URL patterns the tables use: a scheme, a host, a port (none:
// the scheme's default port only) and a path that is exact or ends in "/*".
// User name, password, query and fragment match anything.
struct AddressPattern {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  // "scheme://host[:port]/path"; a wildcard anywhere but the path's end is
  // not part of the subset and is refused.
  static Result<AddressPattern> compile(std::string_view pattern);
  bool matches(const url::Url& address) const;
};

// A grant admits calls from windows whose label matches one of the
// shell-style patterns, in the given context: local content (no pattern) or
// remote pages whose address matches the pattern.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<AddressPattern> remote;  // none: local content
  std::optional<std::string> scope;
};

struct AccessTables {
  std::map<std::string, PermissionModule> permission_catalog;
  std::map<std::string, std::vector<Grant>> command_grants;
  std::map<std::string, std::vector<Grant>> denied_commands;
};

// Where a call comes from. A page of the built-in asset scheme is local
// content; every other page is remote with its address.
struct CallOrigin {
  std::string window;
  std::string webview;
  bool top_frame = true;
  std::optional<url::Url> remote_page;  // none: local content
};

// Shell-style wildcards: "*", "?" and bracketed sets ("[a-z]", "[!x]").
bool label_matches(std::string_view pattern, std::string_view label);

// True when a grant of the command matches and no denial does. Calls from
// frames other than the top frame are never admitted.
bool is_admitted(const AccessTables& tables, std::string_view command, const CallOrigin& origin);

// The pages of the window that may call some command, as the URL patterns of
// the engine's user-script allow list ("scheme://host/path", "*" for any host
// of the local scheme; they cannot name a port), each once, in table order. Pages outside
// them get no bridge script; empty: the window gets none at all.
std::vector<std::string> bridge_page_patterns(const AccessTables& tables, std::string_view window_label,
                                              std::string_view local_scheme);

// The answer a refused call gets.
std::string acl_refusal(std::string_view command);

}  // namespace zentrova::platform
