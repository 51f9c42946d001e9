#pragma once
// The updater service as the update check sees it: ask the endpoint for a
// newer release, then download, verify and install it. Every error carries
// the display text that the failure dialogs show unchanged.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zentrova::platform {

struct UpdateOffer {
  std::string version;       // canonical semantic-version text, no leading "v"
  nlohmann::json release;    // the release description as the endpoint sent it
  std::string package_url;
  std::string signature;     // base64 of the minisign signature file
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the endpoint offers nothing newer. Blocks its (worker) thread.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Downloads, verifies and installs over the bundle. Blocks its thread.
  virtual Result<void> fetch_and_install(const UpdateOffer& offer) = 0;
};

}  // namespace zentrova::platform
