#pragma once
// The application context: everything fixed at build time from which the
// application is built.

#include <string_view>

#include "platform/context.hpp"

namespace zentrova::context {

inline constexpr std::string_view product_name = "Zentrova";
inline constexpr std::string_view deep_link_scheme = "zentrova-desktop";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src https: http:";
inline constexpr std::string_view update_endpoint_path =
    "/api/updates/desktop/{{target}}/{{arch}}/{{current_version}}";

// Builds the context from constants; takes the asset table over. Throws only
// if a constant fails to parse, which ends the context thread abnormally.
platform::AppContext build_app_context(platform::AssetTable assets);

// The whole body of the context-creation thread.
platform::AppContext build_context_on_thread(platform::AssetTable assets);

}  // namespace zentrova::context
