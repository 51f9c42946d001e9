#pragma once
// Folders and files that only this user may read: the session cookies and
// whatever else the application keeps for itself.

#include <sys/types.h>

#include <filesystem>

#include "base/result.hpp"

namespace zentrova::platform {

// Modes of what only this user may enter or read.
constexpr mode_t private_folder_mode = 0700;
constexpr mode_t private_file_mode = 0600;

// What an existing folder has to be to be taken.
enum class ExistingFolder {
  // A folder, or a link to one.
  any,
  // A folder itself, not a link, owned by this user: where another user's
  // folder would let them see or fake what is passed through it.
  own_only,
};

// Creates the folder, and any parents that are missing, as 0700; a folder
// that already exists and lets others in is narrowed to 0700, never widened.
Result<void> make_private_folder(const std::filesystem::path& folder,
                                 ExistingFolder existing = ExistingFolder::any);

// Creates the file empty as 0600 when it is missing; an existing one keeps
// what it holds and is narrowed to 0600. A link is refused, not followed.
Result<void> make_private_file(const std::filesystem::path& file);

}  // namespace zentrova::platform
