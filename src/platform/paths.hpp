#pragma once
// The framework's path service.

#include <filesystem>

#include "base/result.hpp"

namespace zentrova::platform {

// "Downloads" in the user's home: HOME when set and not empty, else the home
// of the account record. Neither tested for existence nor created.
Result<std::filesystem::path> downloads_folder();

}  // namespace zentrova::platform
