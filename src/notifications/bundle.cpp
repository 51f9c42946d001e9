#include "notifications/bundle.hpp"

#include <unistd.h>

#include <string>

namespace zentrova::notifications {

std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable) {
  std::filesystem::path p = executable;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || !p.has_parent_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
  // filesystem's extension() treats ".app" as a stem, which is what we want:
  // a name that starts with its only dot has no extension.
  if (!p.has_relative_path() || p.extension() != ".app") return std::nullopt;
  return p;
}

std::filesystem::path executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::filesystem::path> app_bundle_path() {
  auto exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return bundle_path_of(exe);
}

bool in_app_bundle() { return app_bundle_path().has_value(); }

}  // namespace zentrova::notifications
