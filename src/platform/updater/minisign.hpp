#pragma once
// Checks an update package against a minisign signature (Ed25519, prehashed
// with BLAKE2b-512 or legacy) and the version its trusted comment names.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::platform::updater {

inline constexpr std::string_view invalid_encoding_text = "Invalid encoding in minisign data";
inline constexpr std::string_view different_key_text =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed_text = "The signature verification failed";
inline constexpr std::string_view unsupported_algorithm_text =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view signature_not_text =
    "The update signature is not valid base64 text: it must be the contents of the .sig file "
    "that the bundler produced for the package";

// public_key: base64 of a minisign public-key file; signature: base64 of a
// minisign signature file; offered_version: what the endpoint announced.
Result<void> verify_package(std::string_view public_key, std::string_view signature,
                            std::string_view package, std::string_view offered_version);

}  // namespace zentrova::platform::updater
