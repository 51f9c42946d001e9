#pragma once
// What an application is built from: its configuration, package metadata,
// default window icon and built-in pages. The values are the application's;
// the shapes are the framework's.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "platform/access_check.hpp"
#include "platform/asset_protocol.hpp"

namespace zentrova::platform {

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool asset_csp_additions = true;  // nonce and script hashes added to served pages
  bool freeze_prototype = false;
};

struct BuildConfig {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
};

struct DmgLayout {
  std::uint32_t window_width = 0, window_height = 0;
  std::int32_t app_x = 0, app_y = 0, applications_x = 0, applications_y = 0;
};

// Read when the bundle is made, not by the running program.
struct BundleConfig {
  bool active = false;
  std::vector<std::string> icons;
  std::string minimum_system_version;
  bool hardened_runtime = false;
  DmgLayout dmg;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<std::string> windows;  // labels of windows the framework creates itself
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;  // service name -> its settings
};

struct PackageMetadata {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA rows from the top; refers to a constant, never copied.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfiguration config;
  PackageMetadata package;
  WindowIcon icon;
  AssetTable assets;
  AccessTables access;
};

}  // namespace zentrova::platform
