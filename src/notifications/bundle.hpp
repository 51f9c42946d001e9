#pragma once
// Whether the program runs from an application bundle (X.app/Contents/MacOS/exe).

#include <filesystem>
#include <optional>

namespace zentrova::notifications {

// The bundle folder that encloses the given executable path, if any.
std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

// The running executable as the system reports it; empty when unknown.
std::filesystem::path executable_path();

// The bundle of the running executable, computed anew at every call.
std::optional<std::filesystem::path> app_bundle_path();
bool in_app_bundle();

}  // namespace zentrova::notifications
