#include "shell/downloads.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/app_state.hpp"
#include "platform/paths.hpp"
#include "url/utf8.hpp"

namespace zentrova::shell {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string download_name(const std::filesystem::path& proposed) {
  std::string name = url::utf8_sanitize(proposed.filename().string());
  auto text = url::utf8_decode(name);
  bool blank = std::all_of(text.begin(), text.end(), is_white_space);
  // "." and ".." would name the folder itself or its parent.
  if (blank || name == "." || name == "..") return std::string(fallback_download_name);
  return name;
}

std::pair<std::string, std::string> split_download_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::optional<std::filesystem::path> choose_download_destination(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& proposed,
                                                                 const PathExists& exists) {
  auto name = download_name(proposed);
  auto plain = folder / name;
  if (!exists(plain)) return plain;
  auto [stem, extension] = split_download_name(name);
  for (int n = 1; n <= max_download_number; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // An error other than "not found" counts as taken: never guess a path free.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

bool handle_download(const platform::AppHandle& app, platform::DownloadEvent& event) {
  auto& downloads = app::app_state(app).downloads;
  std::string key(event.url.href());
  if (event.kind == platform::DownloadEventKind::requested) {
    auto folder = platform::downloads_folder();
    if (!folder) return false;
    {
      // The engine makes its file only once the body comes: until then a
      // name chosen for a download still running is as taken as a file.
      auto lock = downloads.lock();
      auto taken = [&](const std::filesystem::path& p) {
        if (path_taken(p)) return true;
        if (lock.poisoned()) return false;
        return std::any_of(lock->begin(), lock->end(), [&](const auto& entry) { return entry.second == p; });
      };
      auto destination = choose_download_destination(*folder, event.destination, taken);
      if (!destination) return false;
      event.destination = *destination;
      if (!lock.poisoned()) (*lock)[key] = *destination;
    }
    // The engine writes into the folder but does not make it; a fresh home
    // has none.
    std::error_code ec;
    if (std::filesystem::create_directories(*folder, ec)) ::chmod(folder->c_str(), 0700);
    return true;
  }

  std::optional<std::filesystem::path> finished;
  {
    auto lock = downloads.lock();
    if (lock.poisoned()) return true;
    if (auto it = lock->find(key); it != lock->end()) {
      finished = std::move(it->second);
      lock->erase(it);
    }
  }
  if (event.success && finished) (void)app->reveal_in_file_manager(*finished);
  return true;
}

}  // namespace zentrova::shell
