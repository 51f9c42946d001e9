/*
 * Creates folders and files meant for their owner alone. On existing ones that grant any group or
 * other access, it resets the mode to the private one.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zentrova::platform {
namespace {

constexpr mode_t others_bits = 0077;

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& folder, ExistingFolder existing) {
  std::vector<std::filesystem::path> missing;
  // Walks upward, collecting missing ancestors until one exists; a relative path ends at the empty
  // parent, an absolute one at the root. Any stat error other than ENOENT stops the walk.
  for (auto at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_error("cannot inspect " + at.string(), errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Creates the outermost folder first. EEXIST is accepted, so a folder made meanwhile by another
  // process does not cause a failure.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), private_folder_mode) != 0 && errno != EEXIST)
      return os_error("cannot create " + it->string(), errno);

  const bool own_only = existing == ExistingFolder::own_only;
  struct stat st {};
  // With own_only, lstat makes a symbolic link fail the directory test rather than being followed,
  // and a folder owned by another user is refused.
  if ((own_only ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st)) != 0)
    return os_error("cannot inspect " + folder.string(), errno);
  if (own_only && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()))
    return make_error(ErrorKind::platform, folder.string() + " is not a folder of this user");
  if (!S_ISDIR(st.st_mode))
    return make_error(ErrorKind::platform, folder.string() + " is not a folder");
  if ((st.st_mode & others_bits) != 0 && ::chmod(folder.c_str(), private_folder_mode) != 0)
    return os_error("cannot restrict " + folder.string(), errno);
  return ok();
}

Result<void> make_private_file(const std::filesystem::path& file) {
  // Never truncated: an existing file holds the user's sessions.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_file_mode);
  if (fd < 0) return os_error("cannot open " + file.string(), errno);
  struct stat st {};
  Result<void> result = ok();
  if (::fstat(fd, &st) != 0)
    result = os_error("cannot inspect " + file.string(), errno);
  else if (!S_ISREG(st.st_mode))
    result = make_error(ErrorKind::platform, file.string() + " is not a file");
  else if ((st.st_mode & others_bits) != 0 && ::fchmod(fd, private_file_mode) != 0)
    result = os_error("cannot restrict " + file.string(), errno);
  ::close(fd);
  return result;
}

}  // namespace zentrova::platform
