#pragma once
// The window-state service's portable half: the file and its format, the
// refresh of a record from an open window, and what may be restored.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zentrova::platform {

// Which parts of a window's state a save records and a restore applies.
enum StateFlags : std::uint32_t {
  state_size = 1,
  state_position = 2,
  state_maximized = 4,
  state_visible = 8,
  state_decorations = 16,
  state_fullscreen = 32,
  state_all = 63,
};

inline constexpr std::string_view window_state_file_name = ".window-state.json";

// One window's record, members in the file's order.
struct WindowStateRecord {
  std::uint32_t width = 0, height = 0;  // inner size
  std::int32_t x = 0, y = 0;            // outer frame
  std::int32_t prev_x = 0, prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowStateRecord&) const = default;
};

using WindowStateRecords = std::map<std::string, WindowStateRecord, std::less<>>;

// What an open window reports when it is saved.
struct WindowSnapshot {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// A monitor's whole area, and the part of it that panels and docks leave to
// windows.
struct Monitor {
  ScreenRect geometry;
  ScreenRect work_area;
};

// What a newly created window takes from its record.
struct WindowRestore {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<bool> decorated;
};

// Pretty-printed with two-space indentation, members in the record's order.
std::string serialize_window_state(const WindowStateRecords& records);

// A document that is not an object of well-formed records gives no records;
// a single malformed record is dropped on its own.
WindowStateRecords parse_window_state(std::string_view text);

// Brings a record up to date with its open window, as far as the flags ask.
// A record seen for the first time takes everything the window reports.
void refresh_record(WindowStateRecord& record, const WindowSnapshot& window, std::uint32_t flags,
                    bool first_save);

// The restore of a record onto monitors that exist now. A size larger than
// the work area of the monitor the window lands on is cut down to it. A saved
// place whose title bar could not be grabbed is dropped, and the window is
// centred in that work area instead (when its size is restored too). The
// window is always shown, whatever "visible" says: a start without a window
// would strand the user.
WindowRestore restore_plan(const WindowStateRecord& record, std::uint32_t flags,
                           const std::vector<Monitor>& monitors);

// $XDG_CONFIG_HOME/<identifier>/.window-state.json, with ~/.config standing
// in for an unset or relative XDG_CONFIG_HOME. Empty when neither gives one.
std::filesystem::path window_state_path(std::string_view identifier);

// A missing, unreadable, corrupt or oversized file reads as no records.
WindowStateRecords read_window_state_file(const std::filesystem::path& file);

// Removes the temporary files that saves cut short by a crash left beside
// the file. Only while no other process can be saving it.
void remove_interrupted_saves(const std::filesystem::path& file);

// Creates the folder (0700) and replaces the file (0600) through a temporary
// file beside it, so a crash mid-write leaves the old file whole.
Result<void> write_window_state_file(const std::filesystem::path& file, const WindowStateRecords& records);

}  // namespace zentrova::platform
