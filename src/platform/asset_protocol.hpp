#pragma once
// Serving of built-in assets over the asset scheme: look-up, Brotli decoding
// and the per-response Content-Security-Policy. Portable; the GTK scheme
// handler only translates a request into serve_asset() and back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zentrova::platform {

// Marks where a response's fresh nonce goes. boot_pack writes the style one
// into the packed page, so both sides must use these constants.
inline constexpr std::string_view style_nonce_placeholder = "__ZENTROVA_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__ZENTROVA_SCRIPT_NONCE__";

struct AssetTable {
  // Key "/index.html" and the like; value the Brotli stream, usually static data.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets;
  // CSP source expressions ("'sha256-…'") admitted for one page only.
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
  // CSP source expressions admitted for every HTML page.
  std::vector<std::string> global_script_hashes;
};

struct AssetResponse {
  std::string mime_type;
  std::string content_security_policy;  // empty when no policy is configured
  std::string body;
};

// 16 random bytes in standard Base64; a fresh value per call.
std::string make_nonce();

// Serves `path` (the URL path, without query and fragment); a path naming no
// asset falls back to "/index.html". `csp` is the configured policy, if any;
// for an HTML page it gets the response's nonce and the page's script hashes.
// `nonce` is called at most once per response. Errors: invalid_input when
// nothing matches, platform for broken Brotli data, contract for a nonce
// that is not CSP base64.
Result<AssetResponse> serve_asset(const AssetTable& table, std::optional<std::string_view> csp,
                                  std::string_view path,
                                  const std::function<std::string()>& nonce = make_nonce);

}  // namespace zentrova::platform
