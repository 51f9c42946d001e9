#pragma once
// The application's built-in assets: the boot page, packed at build time.

#include <cstdint>

#include "platform/asset_protocol.hpp"

namespace zentrova::context {

// The boot page's own background (its --bg), light and dark, as 0xRRGGBB:
// the window shows it before the page has painted.
inline constexpr std::uint32_t boot_background_light = 0xfaf9f7;
inline constexpr std::uint32_t boot_background_dark = 0x111114;

// One asset, "/index.html", and the hash of its inline script.
platform::AssetTable build_asset_table();

}  // namespace zentrova::context
