/*
 * Assembles the application context from build-time constants: the configuration with its
 * security, bundle and plugin settings, the package description with the parsed version, the
 * window icon, the asset table handed in, and the command access tables.
 */
#include "context/app_context.hpp"

#include <stdexcept>

#include "context/access_tables.hpp"
#include "context/build_settings.hpp"
#include "context/window_icon.hpp"

namespace zentrova::context {
namespace {

platform::AppConfiguration configuration() {
  platform::AppConfiguration c;
  c.product_name = std::string(product_name);
  c.version = std::string(version_text);
  c.identifier = std::string(identifier);
  c.security.csp = std::string(content_security_policy);
  c.security.asset_csp_additions = true;
  c.security.freeze_prototype = false;
  c.build.frontend_dist = "../boot";
  c.bundle.active = true;
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.minimum_system_version = "10.13";
  c.bundle.hardened_runtime = true;
  c.bundle.dmg = {660, 400, 180, 170, 480, 170};
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(deep_link_scheme)}}}}};
  // The updater endpoint is the service origin followed by the path template, its {{...}}
  // placeholders kept as literal text.
  c.plugins["updater"] = {
      {"endpoints", {std::string(service_origin) + std::string(update_endpoint_path)}},
      {"pubkey", std::string(update_pubkey)}};
  return c;
}

}  // namespace

platform::AppContext build_app_context(platform::AssetTable assets) {
  platform::AppContext ctx;
  ctx.config = configuration();
  ctx.assets = std::move(assets);
  // A version_text that does not parse as a semantic version is thrown as runtime_error with the
  // parser's message.
  auto version = parse_version(version_text);
  if (!version) throw std::runtime_error(version.error().message);
  ctx.package = {std::string(product_name), std::move(*version), "",
                 "Zentrova: the full Zentrova app for Mac, in its own window",
                 std::string(deep_link_scheme)};
  ctx.icon = window_icon();
  ctx.access = build_access_tables();
  return ctx;
}

// Takes the table by value and moves it on, so the thread's table is handed over without another
// copy.
platform::AppContext build_context_on_thread(platform::AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace zentrova::context
