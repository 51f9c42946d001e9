#pragma once
// Standard base64 with canonical padding, as minisign keys and signatures and
// the updater settings use it. Decoding errors name the offending symbol.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::platform::updater {

Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace zentrova::platform::updater
