#pragma once
// The update endpoint's side of a check: the request address with its
// placeholders filled, and the release description it answers with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace zentrova::platform::updater {

// What this build asks the endpoint for.
struct PlatformValues {
  std::string target;       // "linux"
  std::string arch;         // "x86_64", "aarch64"
  std::string bundle_type;  // "app"
};

PlatformValues this_platform();

// The keys of `platforms` tried in order: "<target>-<arch>-<bundle type>",
// then "<target>-<arch>".
std::vector<std::string> platform_keys(const PlatformValues& values);

// The endpoint with its placeholders replaced, as URL text.
Result<std::string> endpoint_url(std::string_view endpoint, const Version& current,
                                 const PlatformValues& values);

struct Release {
  Version version;
  nlohmann::json description;
};

// Reads an answer body as a release description.
Result<Release> parse_release(std::string_view body);

struct PackageRef {
  std::string url;
  std::string signature;
};

// Where the package for this platform lies and its signature.
Result<PackageRef> package_for(const nlohmann::json& description, const std::vector<std::string>& keys);

}  // namespace zentrova::platform::updater
