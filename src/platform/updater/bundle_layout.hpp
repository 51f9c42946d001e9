#pragma once
// The application bundle as updates see it: X.app/Contents/Info.plist and
// X.app/Contents/MacOS/<CFBundleExecutable>.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace zentrova::platform::updater {

// The bundle whose Contents/MacOS folder holds the executable; none for a
// program that lies anywhere else (/usr/bin, a build folder).
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// CFBundleExecutable from the text of an Info.plist; only a plain file name.
Result<std::string> bundle_executable_name(std::string_view info_plist);

// <bundle>/Contents/MacOS/<CFBundleExecutable>, checked to be a regular,
// executable file inside the bundle.
Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// CFBundleShortVersionString of the bundle's Info.plist.
Result<Version> bundle_version(const std::filesystem::path& bundle);

}  // namespace zentrova::platform::updater
