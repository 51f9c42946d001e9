#pragma once
// Folders and files that only this user may read: the session cookies and
// whatever else the application keeps for itself.

#include <filesystem>

#include "base/result.hpp"

namespace zentrova::platform {

// Creates the folder, and any parents that are missing, as 0700; a folder
// that already exists and lets others in is narrowed to 0700.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Creates the file empty as 0600 when it is missing; an existing one keeps
// what it holds and is narrowed to 0600. A link is refused, not followed.
Result<void> make_private_file(const std::filesystem::path& file);

}  // namespace zentrova::platform
