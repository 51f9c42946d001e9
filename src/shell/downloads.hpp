#pragma once
// Downloads of the main window go straight into the user's Downloads folder
// under a name that collides with nothing there, and a finished one is shown
// selected in the file manager. While it runs a download holds its name and
// the engine writes a hidden file of its own beside it (download_files.hpp);
// nothing the user has in the folder is ever deleted or replaced.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.hpp"

namespace zentrova::shell {

inline constexpr std::string_view fallback_download_name = "download";
inline constexpr int max_download_number = 999;

using PathExists = std::function<bool(const std::filesystem::path&)>;

// The file name a proposed destination gives: its last component, or
// "download" when that is empty, blank, "." or "..".
std::string download_name(const std::filesystem::path& proposed);

// The name split at its last dot, unless that dot is its first character.
std::pair<std::string, std::string> split_download_name(std::string_view name);

// Candidate `n` of a name: the plain name for 0, else "stem (n).ext".
std::filesystem::path numbered_download_name(const std::filesystem::path& folder, std::string_view name, int n);

// The plain name when free, else the first free "stem (n).ext" for n up to
// 999; none when all are taken, so no file is ever overwritten.
std::optional<std::filesystem::path> choose_download_destination(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& proposed,
                                                                 const PathExists& exists);

// Whether anything stands at the path, a dangling link included.
bool path_taken(const std::filesystem::path& path);

// The main window's download hook. A request answers whether it goes ahead
// (its destination replaced by its hidden file); a finish moves a whole file
// to the first free name, beginning with the one it holds, and answers true.
bool handle_download(const platform::AppHandle& app, platform::DownloadEvent& event);

}  // namespace zentrova::shell
