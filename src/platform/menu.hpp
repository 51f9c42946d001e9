#pragma once
// The menu layer as plain values: custom items behind shared handles,
// standard items by kind, separators, submenus and the menu bar. The native
// layer turns a finished menu into widgets and reports choices by menu id.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/menu_item.hpp"

namespace zentrova::platform {

// A shortcut read from texts such as "CmdOrCtrl+R". CmdOrCtrl is Control
// here; Cmd, Command, Super and Meta are the Super key.
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // One printable ASCII character as written, or a key name ("F5", "Enter").
  std::string key;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Nothing for a text the layer cannot read: no key, an unknown modifier or
// key name, or a modifier given twice.
std::optional<Accelerator> parse_accelerator(std::string_view text);

enum class StandardKind {
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  toggle_full_screen,
  minimize,
  zoom,
  close_window,
};

// The text a standard item shows without one of its own. Hide and Quit name
// the application ("Quit Zentrova"), or stand alone when it has no name.
std::string default_text(StandardKind kind, std::string_view app_name);

// A standard kind's shortcut on this desktop. The editing keys belong to the
// page, whose own editing (and its key handlers) must keep them: the menu
// only names them.
enum class ShortcutUse { acts, shown_only };
struct StandardShortcut {
  Accelerator accelerator;
  ShortcutUse use;

  friend bool operator==(const StandardShortcut&, const StandardShortcut&) = default;
};
std::optional<StandardShortcut> standard_shortcut(StandardKind kind);

struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> authors;
  std::optional<std::string> comments;
  std::optional<std::string> website;
  std::optional<std::string> website_label;
};

// A custom item. Its text and enabled flag may change from any thread; the
// values change at once and the native views follow on the main thread.
class CustomMenuItem final : public MenuItem, public std::enable_shared_from_this<CustomMenuItem> {
 public:
  // Runs a piece of work on the main thread (at once when already there).
  using Poster = std::function<Result<void>(std::function<void()>)>;
  // A native view of the item, refreshed on the main thread after a change.
  using View = std::function<void(const CustomMenuItem&)>;

  CustomMenuItem(std::string id, std::string text, bool enabled, std::optional<Accelerator> accelerator,
                 Poster post);

  const std::string& id() const override { return id_; }
  std::string text() const override;
  bool enabled() const override;
  Result<void> set_text(std::string text) override;
  Result<void> set_enabled(bool enabled) override;

  const std::optional<Accelerator>& accelerator() const { return accelerator_; }
  // Main thread only.
  void add_view(View view);

 private:
  Result<void> changed();

  const std::string id_;
  const std::optional<Accelerator> accelerator_;
  Poster post_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::vector<View> views_;  // main thread only
};

struct StandardEntry {
  StandardKind kind;
  std::string text;  // never empty: the kind's default when none was given
  std::optional<StandardShortcut> shortcut = {};
};

struct AboutEntry {
  std::string text;
  AboutMetadata metadata;
};

struct Separator {};

struct Submenu;
using SubmenuHandle = std::shared_ptr<const Submenu>;
using CustomItemHandle = std::shared_ptr<CustomMenuItem>;

using MenuEntry = std::variant<CustomItemHandle, StandardEntry, AboutEntry, Separator, SubmenuHandle>;

struct Submenu {
  std::string id;  // generated
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

struct Menu {
  std::vector<SubmenuHandle> submenus;
};
using MenuHandle = std::shared_ptr<const Menu>;

// A menu choice as the listeners see it.
struct MenuEvent {
  std::string id;
};

// Builds menu values. Items are created on the main thread only, as on the
// systems whose menus are bound to it; elsewhere every call is an error.
class MenuLayer {
 public:
  MenuLayer(std::function<bool()> on_main_thread, CustomMenuItem::Poster post, std::string app_name);

  Result<CustomItemHandle> make_menu_item(std::string id, std::string text, bool enabled,
                                          std::optional<std::string_view> accelerator) const;
  Result<MenuEntry> make_predefined_item(StandardKind kind, std::optional<std::string> text = {}) const;
  Result<MenuEntry> make_about_item(std::string text, AboutMetadata metadata) const;
  Result<MenuEntry> make_separator() const;
  Result<SubmenuHandle> make_submenu(std::string title, std::vector<MenuEntry> entries) const;
  Result<MenuHandle> make_menu(std::vector<SubmenuHandle> submenus) const;

 private:
  Result<void> check_thread() const;

  std::function<bool()> on_main_thread_;
  CustomMenuItem::Poster post_;
  std::string app_name_;
  mutable std::mutex mutex_;
  mutable std::uint64_t next_submenu_ = 0;
};

}  // namespace zentrova::platform
