/*
 * Finds an application bundle from the path of its executable and reads two values from its
 * Contents/Info.plist: the executable name and the short version string. The plist is read as
 * plain text, at most 1 MiB of it, and searched for a key directly followed by a <string> element.
 * Only the five predefined XML entities are unescaped, and no XML parser is used. The executable
 * name must be a single path component, and the file it names must be a regular file that its
 * owner can execute.
 */
#include "platform/updater/bundle_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace zentrova::platform::updater {
namespace {

constexpr std::string_view executable_key = "<key>CFBundleExecutable</key>";
constexpr std::string_view version_key = "<key>CFBundleShortVersionString</key>";
// Reading stops at this many bytes. A longer file is cut short, and any key past the cut is not
// found.
constexpr std::size_t max_info_plist_bytes = 1 << 20;

Error invalid(std::string text) { return make_error(ErrorKind::invalid_input, std::move(text)); }

std::string unescape_xml(std::string_view s) {
  // Entities are matched left to right at each position, so "&amp;lt;" gives "&lt;", not "<".
  // Numeric references and unknown entities stay as they are.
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
  // Only the first occurrence of the key is looked at.
  auto rest = plist.substr(at + key.size());
  auto open = rest.find("<string>");
  auto close = rest.find("</string>");
  // Only whitespace may stand between the key and <string>. A <true/> or any other element there
  // makes the key count as absent, and so does a </string> that comes before the opening tag.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      rest.substr(0, open).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return std::nullopt;
  // 8 is the length of "<string>".
  return unescape_xml(rest.substr(open + 8, close - open - 8));
}

Result<std::string> read_info_plist(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return invalid("the bundle has no Contents/Info.plist");
  std::string plist;
  plist.resize(max_info_plist_bytes);
  in.read(plist.data(), static_cast<std::streamsize>(plist.size()));
  // gcount is what was actually read, so a short file shrinks the buffer to its real size.
  plist.resize(static_cast<std::size_t>(in.gcount()));
  return plist;
}

}  // namespace

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  auto bundle = contents.parent_path();
  // The executable must sit exactly two folders down. /Applications/X.app/Contents/MacOS/x gives
  // /Applications/X.app, and /usr/bin/x gives none because its parent is "bin".
  if (executable.empty() || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app")
    return std::nullopt;
  return bundle;
}

Result<std::string> bundle_executable_name(std::string_view plist) {
  auto name = plist_string(plist, executable_key);
  if (!name) return invalid("Info.plist names no CFBundleExecutable");
  // Refuses names that would leave the MacOS folder or cut the path short: an empty name, ".",
  // "..", any '/', or an embedded NUL.
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos)
    return invalid("Info.plist names an unusable CFBundleExecutable");
  return *name;
}

Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle) {
  auto plist = read_info_plist(bundle);
  if (!plist) return std::move(plist).error();
  auto name = bundle_executable_name(*plist);
  if (!name) return std::move(name).error();
  auto exe = bundle / "Contents" / "MacOS" / *name;
  struct stat st {};
  // lstat refuses a symbolic link instead of following it, and only the owner's execute bit is
  // tested.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return invalid("the bundle has no executable Contents/MacOS/" + *name);
  return exe;
}

Result<Version> bundle_version(const std::filesystem::path& bundle) {
  auto plist = read_info_plist(bundle);
  if (!plist) return std::move(plist).error();
  auto text = plist_string(*plist, version_key);
  if (!text) return invalid("Info.plist names no CFBundleShortVersionString");
  // The unescaped text is passed to parse_version unchanged. If parsing fails, the error quotes
  // that text.
  auto version = parse_version(*text);
  if (!version) return invalid("Info.plist names an unusable version: " + *text);
  return version;
}

}  // namespace zentrova::platform::updater
