#pragma once
// The application's menu bar, as a table walked by one loop: six submenus of
// custom items (reported by menu id), standard items and separators.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "platform/app.hpp"
#include "platform/menu.hpp"

namespace zentrova::shell {

enum class EntryKind { custom, standard, about, separator };

struct MenuRow {
  EntryKind kind;
  std::string_view id = {};           // custom items
  std::string_view text = {};         // custom and About; empty: the kind's default
  std::string_view accelerator = {};  // empty: no shortcut
  bool enabled = true;
  platform::StandardKind standard = platform::StandardKind::about;
};

struct SubmenuRows {
  std::string_view title;
  std::span<const MenuRow> rows;
};

inline constexpr std::string_view check_updates_id = "check-updates";
inline constexpr std::string_view restart_update_id = "restart-update";
inline constexpr std::string_view about_text = "About Zentrova";
inline constexpr std::string_view about_name = "Zentrova";

namespace menu_rows {
using platform::StandardKind;
constexpr MenuRow separator{EntryKind::separator};
constexpr MenuRow standard(StandardKind k) { return {EntryKind::standard, {}, {}, {}, true, k}; }
constexpr MenuRow custom(std::string_view id, std::string_view text, std::string_view accel = {},
                         bool enabled = true) {
  return {EntryKind::custom, id, text, accel, enabled};
}

inline constexpr std::array<MenuRow, 13> app_rows = {{
    {EntryKind::about, {}, about_text},
    custom(check_updates_id, "Check for Updates\u2026"),
    custom(restart_update_id, "Restart to Update", {}, false),
    separator,
    custom("settings", "Settings\u2026", "CmdOrCtrl+,"),
    separator,
    standard(StandardKind::services),
    separator,
    standard(StandardKind::hide),
    standard(StandardKind::hide_others),
    standard(StandardKind::show_all),
    separator,
    standard(StandardKind::quit),
}};
inline constexpr std::array<MenuRow, 7> edit_rows = {{
    standard(StandardKind::undo),
    standard(StandardKind::redo),
    separator,
    standard(StandardKind::cut),
    standard(StandardKind::copy),
    standard(StandardKind::paste),
    standard(StandardKind::select_all),
}};
inline constexpr std::array<MenuRow, 9> view_rows = {{
    custom("reload", "Reload", "CmdOrCtrl+R"),
    custom("back", "Back", "CmdOrCtrl+["),
    custom("forward", "Forward", "CmdOrCtrl+]"),
    separator,
    custom("zoom-in", "Zoom In", "CmdOrCtrl+="),
    custom("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
    custom("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
    separator,
    standard(StandardKind::toggle_full_screen),
}};
inline constexpr std::array<MenuRow, 6> go_rows = {{
    custom("go:/app", "Timesheet", "CmdOrCtrl+1"),
    custom("go:/app/week", "Week", "CmdOrCtrl+2"),
    custom("go:/app/tasks", "Tasks", "CmdOrCtrl+3"),
    custom("go:/app/chat", "Chat", "CmdOrCtrl+4"),
    custom("go:/app/reports", "Reports", "CmdOrCtrl+5"),
    custom("go:/app/projects", "Projects", "CmdOrCtrl+6"),
}};
inline constexpr std::array<MenuRow, 4> window_rows = {{
    standard(StandardKind::minimize),
    standard(StandardKind::zoom),
    separator,
    standard(StandardKind::close_window),
}};
inline constexpr std::array<MenuRow, 2> help_rows = {{
    custom("help:/announcements", "What's New in Zentrova"),
    custom("help:/contact", "Contact Support"),
}};
}  // namespace menu_rows

inline constexpr std::array<SubmenuRows, 6> menu_bar_rows = {{
    {"Zentrova", menu_rows::app_rows},
    {"Edit", menu_rows::edit_rows},
    {"View", menu_rows::view_rows},
    {"Go", menu_rows::go_rows},
    {"Window", menu_rows::window_rows},
    {"Help", menu_rows::help_rows},
}};

// The About panel's fields: the product name and the fixed service origin
// (not the current application address) with its host name as the label.
platform::AboutMetadata about_metadata();

// Builds the menu bar and stores the restart item in AppState first, so it
// stays there whatever fails later. Returns the first error of the menu
// layer unchanged.
Result<platform::MenuHandle> build_menu_bar(const platform::AppHandle& app);

}  // namespace zentrova::shell
