/*
 * Checks the access tables that build_access_tables returns. It covers which window, frame and
 * page may call the app's commands, that nothing else is granted, which page patterns get the
 * bridge script, and how the app module's permission catalogue is laid out. The origin table runs
 * once for each name in app_commands, so a case that passes for one command and fails for another
 * shows up with that command's name. A "{host}" in a page is replaced with the host of
 * service_origin, so the cases follow the build settings.
 */
#include "context/access_tables.hpp"

#include <gtest/gtest.h>

#include "context/build_settings.hpp"

namespace zentrova::context {
namespace {

// One row of the origin table: the calling window's label, the page it shows, whether the call
// comes from the top frame, and the verdict is_admitted must give.
struct OriginCase {
  const char* name;
  const char* window;
  const char* page;  // nullptr: the built-in content
  bool top_frame;
  bool admitted;
};

// "{host}" in a case's page stands for the service's host.
std::string with_service_host(std::string page) {
  auto host = *url::parse(service_origin)->host();
  if (auto at = page.find("{host}"); at != std::string::npos) page.replace(at, 6, host);
  return page;
}

class AppCommandAccess : public ::testing::TestWithParam<OriginCase> {
 protected:
  static platform::CallOrigin origin(const OriginCase& c) {
    // The window label fills both of the first two fields, and remote_page starts empty, which is
    // the shape of a built-in content case; it is set only when the case names a page.
    platform::CallOrigin o{c.window, c.window, c.top_frame, std::nullopt};
    if (c.page) o.remote_page = url::parse(with_service_host(c.page)).value();
    return o;
  }
};

// Every command of the table has the same three grants, so each case runs
// for each of them.
TEST_P(AppCommandAccess, IsTheSameForEveryCommand) {
  auto tables = build_access_tables();
  // The streamed command names the one that broke the expectation, because all of them share a
  // single row.
  for (auto command : app_commands)
    EXPECT_EQ(platform::is_admitted(tables, command, origin(GetParam())), GetParam().admitted) << command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppCommandAccess,
    ::testing::Values(
        OriginCase{"local_content", "main", nullptr, true, true},
        OriginCase{"service_origin", "main", "https://{host}/app/week", true, true},
        OriginCase{"development_origin", "main", "http://localhost:4310/app", true, true},
        OriginCase{"development_any_path_query_fragment", "main", "http://localhost:4310/x/y?q=1#f", true, true},
        OriginCase{"service_subdomain", "main", "https://www.{host}/app", true, false},
        OriginCase{"service_explicit_other_port", "main", "https://{host}:8443/app", true, false},
        OriginCase{"service_over_http", "main", "http://{host}/app", true, false},
        OriginCase{"development_over_https", "main", "https://localhost:4310/app", true, false},
        OriginCase{"development_other_port", "main", "http://localhost:4311/app", true, false},
        OriginCase{"development_by_address", "main", "http://127.0.0.1:4310/app", true, false},
        OriginCase{"another_host", "main", "https://example.org/app", true, false},
        OriginCase{"another_window_remote", "settings", "https://{host}/app", true, false},
        OriginCase{"another_window_local", "main2", nullptr, true, false},
        OriginCase{"subframe", "main", "https://{host}/app", false, false},
        OriginCase{"subframe_local", "main", nullptr, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessTables, GrantNothingButTheFourCommands) {
  auto tables = build_access_tables();
  // Names that differ from a granted one only by case or a trailing space are refused, which shows
  // that command names match exactly.
  for (const char* other : {"plugin:updater|check", "plugin:opener|open_url", "plugin:dialog|message",
                            "plugin:webview|print", "Notify", "notify "})
    EXPECT_FALSE(platform::is_admitted(tables, other, {"main", "main", true, std::nullopt})) << other;
  // Exactly one grant per app command and an empty deny list.
  EXPECT_EQ(tables.command_grants.size(), app_commands.size());
  EXPECT_TRUE(tables.denied_commands.empty());
}

// Only these pages get the bridge script: not the service's subdomains or
// its object storage, not data: or blob: documents, not another port.
TEST(AccessTables, GiveTheBridgeToTheBuiltInContentTheServiceAndTheDevelopmentServerOnly) {
  auto tables = build_access_tables();
  // The patterns for "main" with the scheme "zentrova" are every path of that scheme, the service
  // host over https, and localhost over http. The localhost pattern names no port; the port-4310
  // rule in the origin table is applied by is_admitted.
  EXPECT_EQ(platform::bridge_page_patterns(tables, "main", "zentrova"),
            (std::vector<std::string>{"zentrova://*/*", with_service_host("https://{host}/*"),
                                      "http://localhost/*"}));
  // Any window other than "main" gets no patterns at all.
  EXPECT_TRUE(platform::bridge_page_patterns(tables, "settings", "zentrova").empty());
}

TEST(AccessTables, TheAppModuleHasAnAllowAndADenyPermissionPerCommand) {
  auto tables = build_access_tables();
  // Permission names are "allow-" or "deny-" followed by the command with underscores turned into
  // hyphens, so set_badge gives allow-set-badge. at() throws if the module is absent, which fails
  // the test.
  const auto& module = tables.permission_catalog.at(std::string(app_acl_module));
  EXPECT_FALSE(module.default_set);
  // Two permissions per command: one allow and one deny.
  EXPECT_EQ(module.permissions.size(), 2 * app_commands.size());
  EXPECT_EQ(module.permissions.at("allow-set-badge").allow, std::vector<std::string>{"set_badge"});
  EXPECT_EQ(module.permissions.at("deny-install-update").deny, std::vector<std::string>{"install_update"});
  // A deny permission carries nothing in its allow list.
  EXPECT_TRUE(module.permissions.at("deny-install-update").allow.empty());
}

}  // namespace
}  // namespace zentrova::context
