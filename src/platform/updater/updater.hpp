#pragma once
// The updater service: built from the configuration's updater settings, it
// asks each endpoint for a newer release, downloads the package, verifies
// its signature and installs it over the bundle the program started from.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "platform/updater.hpp"
#include "platform/updater/http_client.hpp"
#include "platform/updater/package_install.hpp"
#include "platform/updater/release.hpp"

namespace zentrova::platform::updater {

inline constexpr std::size_t max_release_bytes = std::size_t{1} << 20;
// max_package_bytes: in package_install.hpp, beside what a package may unpack to.
inline constexpr std::string_view no_endpoints_text = "Updater does not have any endpoints set.";
inline constexpr std::string_view no_extract_path_text = "Failed to determine updater package extract path.";
inline constexpr std::string_view no_release_text = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view not_in_bundle_text =
    "Zentrova does not run from an application bundle here, so it cannot install updates";

// The updater's time limits; tests shorten them.
struct UpdateTimeouts {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // The release description must have arrived whole by then.
  std::chrono::milliseconds release_deadline = std::chrono::seconds(60);
  // The package download is given up below this average rate over the window.
  std::size_t package_min_bytes_per_second = 1024;
  std::chrono::milliseconds package_rate_window = std::chrono::seconds(30);
};

// The "updater" entry of the configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

struct UpdaterConfig {
  UpdaterSettings settings;
  std::string app_name;
  Version current_version;
  std::filesystem::path executable;  // as it was when the program started
  PlatformValues platform = this_platform();
  UpdateTimeouts timeouts;
  InstallOptions install;
};

Result<std::unique_ptr<platform::Updater>> build_updater(UpdaterConfig config);

}  // namespace zentrova::platform::updater
