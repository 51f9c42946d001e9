#include "shell/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/app_state.hpp"
#include "platform/paths.hpp"
#include "shell/download_files.hpp"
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

std::filesystem::path numbered_download_name(const std::filesystem::path& folder, std::string_view name, int n) {
  if (n == 0) return folder / name;
  auto [stem, extension] = split_download_name(name);
  return folder / (stem + " (" + std::to_string(n) + ")" + extension);
}

std::optional<std::filesystem::path> choose_download_destination(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& proposed,
                                                                 const PathExists& exists) {
  auto name = download_name(proposed);
  for (int n = 0; n <= max_download_number; ++n) {
    auto candidate = numbered_download_name(folder, name, n);
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // An error other than "not found" counts as taken: never guess a path free.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

namespace {

using Downloads = Guarded<std::unordered_map<std::uint64_t, app::RunningDownload>>;

bool held_by_running(Downloads::Lock& lock, const std::filesystem::path& path) {
  if (lock.poisoned()) return false;
  return std::any_of(lock->begin(), lock->end(), [&](const auto& entry) { return entry.second.destination == path; });
}

// The engine writes into the folder but does not make it; a fresh home has
// none.
void make_downloads_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
}

bool start_download(Downloads& downloads, platform::DownloadEvent& event) {
  auto folder = platform::downloads_folder();
  if (!folder) return false;
  make_downloads_folder(*folder);
  auto lock = downloads.lock();
  // Untracked, its hidden file would never reach its name.
  if (lock.poisoned()) return false;
  auto taken = [&](const std::filesystem::path& p) { return path_taken(p) || held_by_running(lock, p); };
  auto destination = choose_download_destination(*folder, event.destination, taken);
  if (!destination) return false;
  auto partial = create_partial_file(*destination);
  if (!partial) return false;
  (*lock)[event.id] = {download_name(event.destination), *destination, *partial};
  event.destination = *partial;
  event.replace_destination = true;
  return true;
}

// Where the finished file lands: the name it holds, or when another program
// took that meanwhile, the first name free of files and running downloads.
// When every name is taken, or the move fails, the whole file stays where it
// was written.
std::filesystem::path land(Downloads& downloads, const app::RunningDownload& download) {
  auto lock = downloads.lock();
  std::filesystem::path landed = download.partial;
  // Tries one name; true once the file lies where it stays.
  auto settled = [&](const std::filesystem::path& to) {
    auto moved = move_without_replacing(download.partial, to);
    if (moved == Move::moved) landed = to;
    return moved != Move::taken;
  };
  if (settled(download.destination)) return landed;
  auto folder = download.destination.parent_path();
  for (int n = 0; n <= max_download_number; ++n) {
    auto candidate = numbered_download_name(folder, download.name, n);
    if (candidate == download.destination || held_by_running(lock, candidate)) continue;
    if (settled(candidate)) return landed;
  }
  return landed;
}

void finish_download(const platform::AppHandle& app, Downloads& downloads, const platform::DownloadEvent& event) {
  std::optional<app::RunningDownload> finished;
  {
    auto lock = downloads.lock();
    if (lock.poisoned()) return;
    if (auto it = lock->find(event.id); it != lock->end()) {
      finished = std::move(it->second);
      lock->erase(it);
    }
  }
  if (!finished) return;
  if (!event.success) {
    // Only its own hidden file: the name it held was never written.
    (void)::unlink(finished->partial.c_str());
    return;
  }
  (void)app->reveal_in_file_manager(land(downloads, *finished));
}

}  // namespace

bool handle_download(const platform::AppHandle& app, platform::DownloadEvent& event) {
  auto& downloads = app::app_state(app).downloads;
  if (event.kind == platform::DownloadEventKind::requested) return start_download(downloads, event);
  finish_download(app, downloads, event);
  return true;
}

}  // namespace zentrova::shell
