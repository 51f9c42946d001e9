/*
 * Builds the access tables: one allow and one deny permission for each command under the app
 * module, then, for each command, a grant per row of app_grants. Four commands and three rows give
 * twelve grants.
 */
#include "context/access_tables.hpp"

#include <stdexcept>

#include "context/build_settings.hpp"

namespace zentrova::context {

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  // "set_badge" with "allow-" becomes "allow-set-badge".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

platform::AccessTables build_access_tables() {
  platform::AccessTables tables;
  platform::PermissionModule module;
  for (auto command : app_commands) {
    auto allow = permission_identifier("allow-", command);
    auto deny = permission_identifier("deny-", command);
    module.permissions[allow] = {allow, {std::string(command)}, {}};
    module.permissions[deny] = {deny, {}, {std::string(command)}};
  }
  tables.permission_catalog.emplace(app_acl_module, std::move(module));

  for (auto command : app_commands) {
    auto& grants = tables.command_grants[std::string(command)];
    for (const auto& row : app_grants) {
      platform::Grant grant;
      grant.windows = {std::string(row.window)};
      // An empty pattern leaves grant.remote unset, which stands for the local content.
      if (!row.address_pattern.empty()) {
        std::string text(row.address_pattern);
        if (row.address_pattern == service_origin_pattern) {
          std::string_view origin = service_origin;
          if (origin.ends_with('/')) origin.remove_suffix(1);
          text = std::string(origin) + "/*";
        }
        auto pattern = platform::AddressPattern::compile(text);
        if (!pattern) throw std::runtime_error(pattern.error().message);
        grant.remote = std::move(*pattern);
      }
      grants.push_back(std::move(grant));
    }
  }
  return tables;
}

}  // namespace zentrova::context
