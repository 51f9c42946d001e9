#include "shell/download_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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

Move move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Move::moved;
  if (errno == EEXIST) return Move::taken;
  if (errno != EINVAL && errno != ENOSYS) return Move::failed;
  // A file system without the flag: a new link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? Move::taken : Move::failed;
  (void)::unlink(from.c_str());
  return Move::moved;
}

}  // namespace zentrova::shell
