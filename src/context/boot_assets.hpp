#pragma once
// The application's built-in assets: the boot page, packed at build time.

#include "platform/asset_protocol.hpp"

namespace zentrova::context {

// One asset, "/index.html", and the hash of its inline script.
platform::AssetTable build_asset_table();

}  // namespace zentrova::context
