/*
 * Finds the application bundle around an executable and reads two string values from its
 * Info.plist. The plist is treated as plain text: plist_string finds a key by substring search and
 * takes the <string> element right after it. bundle_executable and bundle_version both read
 * through read_info_plist and plist_string. bundle_path_of checks only the folder three levels up,
 * while bundle_of_executable also checks the names of the two folders in between.
 */
#include "platform/app_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>

namespace zentrova::platform {
namespace {

constexpr std::string_view bundle_extension = ".app";
constexpr std::string_view contents_folder = "Contents";
constexpr std::string_view executables_folder = "MacOS";
constexpr std::string_view info_plist_name = "Info.plist";

constexpr std::string_view executable_key = "<key>CFBundleExecutable</key>";
constexpr std::string_view version_key = "<key>CFBundleShortVersionString</key>";
// The read stops at 1 << 20 = 1048576 bytes, so a longer Info.plist is searched only in its first
// MiB.
constexpr std::size_t max_info_plist_bytes = 1 << 20;


// Replaces only the five named XML entities, scanning left to right without rescanning its output:
// "a&amp;lt;b" becomes "a&lt;b", and a numeric reference such as &#38; stays as written.
std::string unescape_xml(std::string_view s) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [name, ch] : entities)
      if (s.substr(i, name.size()) == name) {
        out.push_back(ch);
        i += name.size();
        replaced = true;
        break;
      }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// The <string> that directly follows the key, unescaped.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key) {
  auto at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = plist.substr(at + key.size());
  auto open = rest.find("<string>");
  auto close = rest.find("</string>");
  // Only whitespace may stand between the key and <string>, so a key followed by another element,
  // or a first </string> lying before <string>, gives no value.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      rest.substr(0, open).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return std::nullopt;
  // 8 is the length of "<string>"; the text up to the first </string> is returned.
  return unescape_xml(rest.substr(open + 8, close - open - 8));
}

Result<std::string> read_info_plist(const std::filesystem::path& bundle) {
  const auto inside = std::filesystem::path(contents_folder) / info_plist_name;
  std::ifstream in(bundle / inside, std::ios::binary);
  if (!in) return invalid_input("the bundle has no " + inside.string());
  std::string plist;
  plist.resize(max_info_plist_bytes);
  in.read(plist.data(), static_cast<std::streamsize>(plist.size()));
  plist.resize(static_cast<std::size_t>(in.gcount()));
  return plist;
}

}  // namespace

std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable) {
  std::filesystem::path p = executable;
  // Three parent steps lead from X.app/Contents/MacOS/x to X.app; a path too short for them, or
  // one that reaches the root, has no bundle.
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || !p.has_parent_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
  // filesystem's extension() treats ".app" as a stem, which is what we want:
  // a name that starts with its only dot has no extension.
  if (!p.has_relative_path() || p.extension() != bundle_extension) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  auto bundle = contents.parent_path();
  // Unlike bundle_path_of, the middle folders must be named exactly MacOS and Contents:
  // /A.app/Contents/MacOS/a passes, /A.app/Other/Bin/a does not.
  if (executable.empty() || macos.filename() != executables_folder || contents.filename() != contents_folder ||
      bundle.extension() != bundle_extension)
    return std::nullopt;
  return bundle;
}

std::filesystem::path executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // A result that fills the whole buffer may be a cut-off path, so it counts as unknown, as does a
  // failed call.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::filesystem::path> app_bundle_path() {
  auto exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return bundle_path_of(exe);
}

bool in_app_bundle() { return app_bundle_path().has_value(); }

Result<std::string> bundle_executable_name(std::string_view plist) {
  auto name = plist_string(plist, executable_key);
  if (!name) return invalid_input("Info.plist names no CFBundleExecutable");
  // Rejecting separators, dot names and NUL keeps <bundle>/Contents/MacOS/<name> a file directly
  // inside MacOS.
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos)
    return invalid_input("Info.plist names an unusable CFBundleExecutable");
  return *name;
}

Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle) {
  auto plist = read_info_plist(bundle);
  if (!plist) return std::move(plist).error();
  auto name = bundle_executable_name(*plist);
  if (!name) return std::move(name).error();
  const auto inside = std::filesystem::path(contents_folder) / executables_folder / *name;
  auto exe = bundle / inside;
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISREG; only the owner's execute bit is
  // checked.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return invalid_input("the bundle has no executable " + inside.string());
  return exe;
}

Result<Version> bundle_version(const std::filesystem::path& bundle) {
  auto plist = read_info_plist(bundle);
  if (!plist) return std::move(plist).error();
  auto text = plist_string(*plist, version_key);
  if (!text) return invalid_input("Info.plist names no CFBundleShortVersionString");
  auto version = parse_version(*text);
  if (!version) return invalid_input("Info.plist names an unusable version: " + *text);
  return version;
}

}  // namespace zentrova::platform
