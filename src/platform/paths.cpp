/*
 * Finds the Downloads folder under the user's home, taken from HOME or, failing that, from the
 * account's password record.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zentrova::platform {
namespace {

constexpr const char* downloads_name = "Downloads";

std::filesystem::path account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Uses a 16384-byte buffer when the system gives no size limit. A failed lookup or an empty home
  // yields an empty path, which downloads_folder reports as an error.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return {};
  return found->pw_dir;
}

}  // namespace

Result<std::filesystem::path> downloads_folder() {
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && *env)
    home = env;
  else
    home = account_home();
  if (home.empty()) return make_error(ErrorKind::platform, "no home directory");
  return home / downloads_name;
}

}  // namespace zentrova::platform
