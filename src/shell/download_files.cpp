#include "shell/download_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/unique_fd.hpp"

namespace zentrova::shell {
namespace {

// What of the name goes into the hidden one: room is left in the 255 bytes
// of a file name for the dot, the random part, the suffix and the engine's
// own ".wkdownload" side file.
constexpr std::size_t max_partial_stem_bytes = 200;
constexpr std::string_view random_part = ".XXXXXX";

// The first `limit` bytes of a UTF-8 text, never cut inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

}  // namespace

Result<std::filesystem::path> create_partial_file(const std::filesystem::path& destination) {
  std::string name = destination.filename().string();
  std::string pattern = (destination.parent_path() / ("." + std::string(utf8_prefix(name, max_partial_stem_bytes)) +
                                                      std::string(random_part) + std::string(partial_suffix)))
                            .string();
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(partial_suffix.size()), O_CLOEXEC));
  if (!fd) return os_error("cannot create a file beside " + destination.string(), errno);
  return std::filesystem::path(pattern);
}

namespace {

int real_rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int real_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int real_create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : -errno;
}

int real_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

MoveCalls or_real(MoveCalls calls) {
  if (!calls.rename_noreplace) calls.rename_noreplace = real_rename_noreplace;
  if (!calls.link) calls.link = real_link;
  if (!calls.create_new) calls.create_new = real_create_new;
  if (!calls.rename) calls.rename = real_rename;
  return calls;
}

// Whether `path` still names the empty file open as `own`, and not another
// program's file put there since.
bool holds_own_file(const std::filesystem::path& path, const UniqueFd& own) {
  struct stat there {}, ours {};
  if (::lstat(path.c_str(), &there) != 0 || ::fstat(own.get(), &ours) != 0) return false;
  return there.st_dev == ours.st_dev && there.st_ino == ours.st_ino && there.st_size == 0;
}

// Neither the flag nor hard links: only an exclusive create claims a name
// without replacing anything, and a rename may then replace that file of
// our own. A file another program puts there between the check and the
// rename is the one thing this cannot rule out.
Move move_over_own_file(const std::filesystem::path& from, const std::filesystem::path& to, const MoveCalls& calls) {
  int fd = calls.create_new(to);
  if (fd < 0) return fd == -EEXIST ? Move::taken : Move::failed;
  UniqueFd own(fd);
  if (!holds_own_file(to, own)) return Move::taken;
  if (calls.rename(from, to) == 0) return Move::moved;
  if (holds_own_file(to, own)) (void)::unlink(to.c_str());
  return Move::failed;
}

}  // namespace

Move move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            const MoveCalls& given) {
  auto calls = or_real(given);
  int error = calls.rename_noreplace(from, to);
  if (error == 0) return Move::moved;
  if (error == EEXIST) return Move::taken;
  if (error != EINVAL && error != ENOSYS) return Move::failed;
  // A file system without the flag: a new link fails on an existing name too.
  error = calls.link(from, to);
  if (error == 0) {
    (void)::unlink(from.c_str());
    return Move::moved;
  }
  if (error == EEXIST) return Move::taken;
  // Nor hard links (EOPNOTSUPP on some FUSE file systems).
  if (error != EPERM && error != EOPNOTSUPP) return Move::failed;
  return move_over_own_file(from, to, calls);
}

}  // namespace zentrova::shell
