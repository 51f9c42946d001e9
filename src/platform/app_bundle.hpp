#pragma once
// The application bundle: X.app/Contents/Info.plist and
// X.app/Contents/MacOS/<CFBundleExecutable>. Whether the program runs from
// one, which one, and what its Info.plist says.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace zentrova::platform {

// Two rules for where the bundle is, different on purpose; keep them apart.
// Notifications and the badge need only a folder ending in ".app" three
// levels above the executable, whatever the names in between. An update
// replaces a bundle only when the executable lies in its Contents/MacOS.

// The bundle folder that encloses the given executable path, if any.
std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

// The bundle whose Contents/MacOS folder holds the executable; none for a
// program that lies anywhere else (/usr/bin, a build folder).
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// The running executable as the system reports it; empty when unknown.
std::filesystem::path executable_path();

// The bundle of the running executable by bundle_path_of, computed anew at
// every call.
std::optional<std::filesystem::path> app_bundle_path();
bool in_app_bundle();

// CFBundleExecutable from the text of an Info.plist; only a plain file name.
Result<std::string> bundle_executable_name(std::string_view info_plist);

// <bundle>/Contents/MacOS/<CFBundleExecutable>, checked to be a regular,
// executable file inside the bundle.
Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// CFBundleShortVersionString of the bundle's Info.plist.
Result<Version> bundle_version(const std::filesystem::path& bundle);

}  // namespace zentrova::platform
