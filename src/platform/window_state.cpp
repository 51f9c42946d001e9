/*
 * Keeps each window's size, place and state flags across runs, as a JSON object keyed by window
 * label. Reading is lenient: a malformed document or record is dropped, never failing the start.
 * refresh_record folds a live snapshot into a record under the restore flags, and restore_plan
 * turns a record back into a size and place that fit the present monitors, centring a window whose
 * title bar would be out of reach. The file lives in the configuration folder and is replaced
 * atomically through a temporary file; remove_interrupted_saves deletes temporaries that a crash
 * left behind.
 */
#include "platform/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/private_files.hpp"

namespace zentrova::platform {
namespace {

using ordered_json = nlohmann::ordered_json;

// How much of a frame's top edge, and how far down from it, must lie in a
// work area for its saved place to be used: enough of the title bar to grab
// it and drag the window back.
constexpr std::int64_t grab_pixels = 64;

// A record is a few hundred bytes: anything bigger is not a file we wrote,
// and reading it whole would stall the start.
constexpr std::size_t max_file_size = 64 * 1024;

// mkstemp's template: the file name, a dot and six characters it fills in.
constexpr std::string_view temp_suffix = ".XXXXXX";

// Empty when the member is missing, is not an integer (800.0 is refused) or does not fit Int.
// Unsigned values are compared as uint64 so a large one cannot wrap through int64; a width of -1
// or an x of 3000000000 both give nullopt.
template <class Int>
std::optional<Int> integer_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return std::nullopt;
  return static_cast<Int>(v);
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// All ten members must be present and well typed; one missing or wrong drops the whole record, and
// the window then starts with its defaults.
std::optional<WindowStateRecord> parse_record(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto width = integer_member<std::uint32_t>(j, "width");
  auto height = integer_member<std::uint32_t>(j, "height");
  auto x = integer_member<std::int32_t>(j, "x");
  auto y = integer_member<std::int32_t>(j, "y");
  auto prev_x = integer_member<std::int32_t>(j, "prev_x");
  auto prev_y = integer_member<std::int32_t>(j, "prev_y");
  auto maximized = bool_member(j, "maximized");
  auto visible = bool_member(j, "visible");
  auto decorated = bool_member(j, "decorated");
  auto fullscreen = bool_member(j, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated ||
      !fullscreen)
    return std::nullopt;
  return WindowStateRecord{*width, *height, *x, *y, *prev_x, *prev_y, *maximized, *visible, *decorated,
                           *fullscreen};
}

// The length shared by two spans, zero when they are apart: 0+100 against 50+100 gives 50. int64
// keeps start plus length from overflowing.
std::int64_t overlap(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
  return std::max<std::int64_t>(0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

// The monitor that the saved frame covers most, the first (the primary)
// when it covers none; null without monitors.
const Monitor* monitor_of(const WindowStateRecord& r, const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return nullptr;
  const Monitor* best = &monitors.front();
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    const auto& g = m.geometry;
    // The comparison is strict, so on a tie the earlier monitor stays chosen, and a frame covering
    // none keeps the first.
    auto area = overlap(r.x, r.width, g.x, g.width) * overlap(r.y, r.height, g.y, g.height);
    if (area > best_area) best = &m, best_area = area;
  }
  return best;
}

// The size of a work area; without a monitor, the largest size a window can
// be given.
std::pair<std::uint32_t, std::uint32_t> work_area_size(const Monitor* monitor) {
  constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (!monitor) return {largest, largest};
  // A work-area side of zero or less counts as 1 pixel, so the size is never clamped to zero.
  auto side = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max<std::int32_t>(v, 1)); };
  return {side(monitor->work_area.width), side(monitor->work_area.height)};
}

std::pair<std::int32_t, std::int32_t> centred_in(const ScreenRect& area, std::uint32_t width, std::uint32_t height) {
  auto start = [](std::int32_t from, std::int32_t length, std::uint32_t size) {
    // Computed in int64 so a window larger than the area starts before it: an area at 0 of width
    // 1920 and a window of 1000 give 460, a window of 2000 gives -40.
    return static_cast<std::int32_t>(from + (static_cast<std::int64_t>(length) - size) / 2);
  };
  return {start(area.x, area.width, width), start(area.y, area.height, height)};
}

// Whether a frame at this place has a stretch of its top edge, and the rows
// under it, inside a monitor's work area (both grab_pixels, or the frame's
// own width and height when smaller).
bool title_bar_reachable(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         const std::vector<Monitor>& monitors) {
  // A zero width or height counts as 1 pixel, so a frame of unknown size still needs one reachable
  // pixel.
  std::int64_t w = std::max<std::uint32_t>(width, 1);
  std::int64_t need_w = std::min<std::int64_t>(grab_pixels, w);
  std::int64_t need_h = std::min<std::int64_t>(grab_pixels, std::max<std::uint32_t>(height, 1));
  for (const auto& m : monitors) {
    const auto& a = m.work_area;
    // The top edge and the rows below it must lie within one work area vertically, and at least
    // need_w columns must overlap it; a 1000-wide frame at x -950 on an area starting at 0
    // overlaps 50 and is not reachable there.
    bool top_inside = y >= a.y && std::int64_t{y} + need_h <= std::int64_t{a.y} + a.height;
    if (top_inside && overlap(x, w, a.x, a.width) >= need_w) return true;
  }
  return false;
}

}  // namespace

std::string serialize_window_state(const WindowStateRecords& records) {
  // ordered_json keeps the members in the order written, and dump(2) indents by two spaces.
  ordered_json doc = ordered_json::object();
  for (const auto& [label, r] : records) {
    ordered_json o;
    o["width"] = r.width;
    o["height"] = r.height;
    o["x"] = r.x;
    o["y"] = r.y;
    o["prev_x"] = r.prev_x;
    o["prev_y"] = r.prev_y;
    o["maximized"] = r.maximized;
    o["visible"] = r.visible;
    o["decorated"] = r.decorated;
    o["fullscreen"] = r.fullscreen;
    doc[label] = std::move(o);
  }
  return doc.dump(2);
}

WindowStateRecords parse_window_state(std::string_view text) {
  WindowStateRecords records;
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  // A document that does not parse, or is not an object, gives no records rather than an error.
  if (doc.is_discarded() || !doc.is_object()) return records;
  for (const auto& [label, value] : doc.items())
    if (auto r = parse_record(value)) records.emplace(label, *r);
  return records;
}

void refresh_record(WindowStateRecord& r, const WindowSnapshot& w, std::uint32_t flags, bool first_save) {
  // Each flag chosen lets its own value through; values whose flag is clear stay as they were in
  // the record.
  if (flags & state_maximized) r.maximized = w.maximized;
  if (flags & state_fullscreen) r.fullscreen = w.fullscreen;
  if (flags & state_decorations) r.decorated = w.decorated;
  if (flags & state_visible) r.visible = w.visible;
  // A maximized or minimized window keeps the size and place it returns to;
  // a hidden one has no place on screen to report.
  bool normal = (!w.maximized && !w.minimized && w.visible) || first_save;
  // The size is taken only from a normal window, and never as zero.
  if ((flags & state_size) && normal && w.width > 0 && w.height > 0) {
    r.width = w.width;
    r.height = w.height;
  }
  if ((flags & state_position) && normal) {
    // When the window has moved, the former place is kept in prev_x and prev_y; a first save sets
    // both the place and the previous place to the present one.
    if (!first_save && (r.x != w.x || r.y != w.y)) {
      r.prev_x = r.x;
      r.prev_y = r.y;
    } else if (first_save) {
      r.prev_x = w.x;
      r.prev_y = w.y;
    }
    r.x = w.x;
    r.y = w.y;
  }
}

WindowRestore restore_plan(const WindowStateRecord& r, std::uint32_t flags,
                           const std::vector<Monitor>& monitors) {
  WindowRestore plan;
  const Monitor* monitor = monitor_of(r, monitors);
  // The saved size is clamped to the work area of the monitor the frame covers most: 3000×2000 on
  // a 1920×1040 work area becomes 1920×1040.
  if ((flags & state_size) && r.width > 0 && r.height > 0) {
    auto [width, height] = work_area_size(monitor);
    plan.size = std::make_pair(std::min(r.width, width), std::min(r.height, height));
  }
  if (flags & state_position) {
    // Without a restored size, the reachability test counts the frame as one pixel, and centring
    // is not possible.
    std::uint32_t w = plan.size ? plan.size->first : 0, h = plan.size ? plan.size->second : 0;
    // When the place is unreachable and there is no monitor or no size, the position stays unset
    // and the window is placed as the system chooses.
    if (title_bar_reachable(r.x, r.y, w, h, monitors))
      plan.position = std::make_pair(r.x, r.y);
    else if (monitor && plan.size)
      plan.position = centred_in(monitor->work_area, w, h);
  }
  if (flags & state_maximized) plan.maximized = r.maximized;
  if (flags & state_fullscreen) plan.fullscreen = r.fullscreen;
  if (flags & state_decorations) plan.decorated = r.decorated;
  return plan;
}

std::filesystem::path window_state_path(std::string_view identifier) {
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME/.config is used, and
  // with neither the path is empty, which the writer refuses and the cleanup ignores.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / std::string(identifier) / std::string(window_state_file_name);
}

WindowStateRecords read_window_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing or non-regular file, or one whose status cannot be read, means no saved state.
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // One byte more than the limit is read, so a file over 64 KiB shows as a larger count and is
    // ignored whole.
    std::string text(max_file_size + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return {};
    auto size = static_cast<std::size_t>(in.gcount());
    if (size > max_file_size) return {};
    text.resize(size);
    return parse_window_state(text);
  } catch (const std::exception&) {
    return {};  // unreadable: the default window
  }
}

void remove_interrupted_saves(const std::filesystem::path& file) {
  if (file.empty()) return;
  // Temporaries are named after the state file, a dot and six letters or digits, the shape mkstemp
  // leaves.
  auto prefix = file.filename().string() + ".";
  auto is_temp = [&](const std::string& name) {
    // The prefix already holds the dot, so the expected length is the prefix plus six.
    if (name.size() != prefix.size() + temp_suffix.size() - 1 || name.compare(0, prefix.size(), prefix) != 0)
      return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_temp(it->path().filename().string())) continue;
    std::error_code kind;
    // symlink_status does not follow links, so only regular files are removed and a link's target
    // is never touched.
    auto type = std::filesystem::symlink_status(it->path(), kind).type();
    if (!kind && type == std::filesystem::file_type::regular) (void)::unlink(it->path().c_str());
  }
}

Result<void> write_window_state_file(const std::filesystem::path& file, const WindowStateRecords& records) {
  if (file.empty()) return make_error(ErrorKind::platform, "no configuration folder");
  auto folder = file.parent_path();
  // Narrowed when others may look in, never widened: a folder the user made
  // read-only stays so.
  if (auto made = make_private_folder(folder); !made) return std::move(made).error();

  std::string text = serialize_window_state(records);
  std::string temp = (folder / (file.filename().string() + std::string(temp_suffix))).string();
  // mkstemp writes the chosen name into temp in place, so later unlinks remove the actual file.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_error("cannot create a file in " + folder.string(), errno);
  ::fchmod(fd, private_file_mode);
  std::size_t written = 0;
  while (written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    // Interrupted writes are retried; a write of zero bytes counts as a failure so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = os_error("cannot write " + temp, errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return e;
    }
    written += static_cast<std::size_t>(n);
  }
  // Syncing before the rename means the replaced file is never left without its contents; on any
  // failure the temporary is removed and the old file stays.
  bool synced = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    auto e = os_error("cannot write " + temp, errno);
    ::unlink(temp.c_str());
    return e;
  }
  // The rename is within one folder, so readers see either the old file or the new one whole.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    auto e = os_error("cannot replace " + file.string(), errno);
    ::unlink(temp.c_str());
    return e;
  }
  return ok();
}

}  // namespace zentrova::platform
