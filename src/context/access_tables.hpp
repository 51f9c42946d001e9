#pragma once
// Who may call the program's commands: the window "main", from the built-in
// content, the service origin and the local development server.

#include <array>
#include <string_view>

#include "platform/access_check.hpp"

namespace zentrova::context {

inline constexpr std::string_view app_acl_module = "__app-acl__";
inline constexpr std::array<std::string_view, 4> app_commands = {"install_update", "notify", "set_badge",
                                                                 "update_status"};

// One grant of each command, in order. An empty pattern is the local
// content; service_origin_pattern stands for the built-in service origin.
struct GrantRow {
  std::string_view window;
  std::string_view address_pattern;
};
inline constexpr std::string_view service_origin_pattern = "{service origin}/*";
inline constexpr std::string_view development_pattern = "http://localhost:4310/*";
inline constexpr std::array<GrantRow, 3> app_grants = {{
    {"main", ""},
    {"main", service_origin_pattern},
    {"main", development_pattern},
}};

// "allow-" or "deny-" and the command with each "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Builds the tables from the constants above. Throws only when a constant
// does not compile, which ends the context creation.
platform::AccessTables build_access_tables();

}  // namespace zentrova::context
