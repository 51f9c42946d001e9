/*
 * Parses shortcut texts into Accelerator values, gives each standard kind its default text and
 * shortcut, and builds menu values. Every MenuLayer factory call first checks the calling thread,
 * then returns a plain value or a shared CustomMenuItem. Custom items guard their text and enabled
 * flag with a mutex, and after each change they post a refresh of their views through the Poster
 * the layer gave them. Submenu ids come from a per-layer counter.
 */
#include "platform/menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zentrova::platform {
namespace {

// Folds ASCII only: just A to Z are lowered, so every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Key names beyond single characters; compared without regard to case and
// kept in this spelling.
constexpr std::array<std::string_view, 17> key_names = {
    "Enter", "Return", "Tab",  "Space",    "Escape", "Backspace", "Delete", "Insert", "Home",
    "End",   "PageUp", "PageDown", "Up",   "Down",   "Left",      "Right",  "Plus"};

std::optional<std::string> read_key(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    // Any printable ASCII character except space is kept as written, so "a" and "A" stay distinct
    // keys.
    if (c > ' ' && c < 0x7f) return std::string(1, c);
    return std::nullopt;
  }
  // A known name comes back in the table's spelling, so "pageup" yields "PageUp".
  for (auto name : key_names)
    if (iequals(key, name)) return std::string(name);
  // Accepts F keys F1 to F24. Only digits may follow, the value is checked after each digit so
  // long inputs stop early, and a leading zero is refused. So "f5" becomes "F5", while "F0", "F01"
  // and "F25" give nothing.
  if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f')) {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      if (n > 24) return std::nullopt;
    }
    if (n >= 1 && key[1] != '0') return "F" + std::string(key.substr(1));
  }
  return std::nullopt;
}

struct KindText {
  StandardKind kind;
  std::string_view text;
};

constexpr std::array<KindText, 16> kind_texts = {{
    {StandardKind::about, "About"},
    {StandardKind::services, "Services"},
    {StandardKind::hide, "Hide"},
    {StandardKind::hide_others, "Hide Others"},
    {StandardKind::show_all, "Show All"},
    {StandardKind::quit, "Quit"},
    {StandardKind::undo, "Undo"},
    {StandardKind::redo, "Redo"},
    {StandardKind::cut, "Cut"},
    {StandardKind::copy, "Copy"},
    {StandardKind::paste, "Paste"},
    {StandardKind::select_all, "Select All"},
    {StandardKind::toggle_full_screen, "Toggle Full Screen"},
    {StandardKind::minimize, "Minimize"},
    {StandardKind::zoom, "Zoom"},
    {StandardKind::close_window, "Close Window"},
}};

struct KindShortcut {
  StandardKind kind;
  std::string_view accelerator;
  ShortcutUse use;
};

// The keys this desktop's applications give these commands.
constexpr std::array<KindShortcut, 9> kind_shortcuts = {{
    {StandardKind::quit, "Ctrl+Q", ShortcutUse::acts},
    {StandardKind::close_window, "Ctrl+W", ShortcutUse::acts},
    {StandardKind::toggle_full_screen, "F11", ShortcutUse::acts},
    {StandardKind::undo, "Ctrl+Z", ShortcutUse::shown_only},
    {StandardKind::redo, "Shift+Ctrl+Z", ShortcutUse::shown_only},
    {StandardKind::cut, "Ctrl+X", ShortcutUse::shown_only},
    {StandardKind::copy, "Ctrl+C", ShortcutUse::shown_only},
    {StandardKind::paste, "Ctrl+V", ShortcutUse::shown_only},
    {StandardKind::select_all, "Ctrl+A", ShortcutUse::shown_only},
}};

// Trims the ASCII whitespace set from both ends; an empty or all-space text gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  // The key is what follows the last "+", unless the text ends in "+", which
  // then is the key itself ("Ctrl++").
  std::size_t split;
  if (text.size() >= 2 && text.back() == '+' && text[text.size() - 2] == '+')
    split = text.size() - 2;
  else
    split = text.rfind('+');
  // With no "+" at all, the whole text is the key and there are no modifiers.
  std::string_view key = split == std::string_view::npos ? text : text.substr(split + 1);
  std::string_view mods = split == std::string_view::npos ? std::string_view() : text.substr(0, split);

  // Each "+"-separated name sets one flag. "Ctrl+Control+X" fails because the second name hits a
  // flag that is already set, and an unknown name also fails.
  while (!mods.empty()) {
    auto plus = mods.find('+');
    auto mod = mods.substr(0, plus);
    mods = plus == std::string_view::npos ? std::string_view() : mods.substr(plus + 1);
    bool* flag = nullptr;
    if (iequals(mod, "CmdOrCtrl") || iequals(mod, "CommandOrControl") || iequals(mod, "Ctrl") ||
        iequals(mod, "Control"))
      flag = &acc.control;
    else if (iequals(mod, "Cmd") || iequals(mod, "Command") || iequals(mod, "Super") || iequals(mod, "Meta"))
      flag = &acc.super;
    else if (iequals(mod, "Shift"))
      flag = &acc.shift;
    else if (iequals(mod, "Alt") || iequals(mod, "Option"))
      flag = &acc.alt;
    if (!flag || *flag) return std::nullopt;
    *flag = true;
  }
  // The key is read last, so "Ctrl+" splits into modifier "Ctrl" and an empty key, and fails here.
  auto k = read_key(key);
  if (!k) return std::nullopt;
  acc.key = std::move(*k);
  return acc;
}

// Looks up the kind's word, which is empty if the table lacks the kind. For Hide, Quit and About
// the trimmed application name is appended: quit with "  Notes " gives "Quit Notes", and with a
// blank name just "Quit".
std::string default_text(StandardKind kind, std::string_view app_name) {
  std::string word;
  for (const auto& kt : kind_texts)
    if (kt.kind == kind) word = kt.text;
  if (kind == StandardKind::hide || kind == StandardKind::quit || kind == StandardKind::about) {
    auto name = trim(app_name);
    if (!name.empty()) word += " " + std::string(name);
  }
  return word;
}

// Parses the table's text on each call, so Redo comes back with shift and control set and key "Z".
// Kinds missing from the table have no shortcut.
std::optional<StandardShortcut> standard_shortcut(StandardKind kind) {
  for (const auto& ks : kind_shortcuts)
    if (ks.kind == kind)
      if (auto acc = parse_accelerator(ks.accelerator)) return StandardShortcut{std::move(*acc), ks.use};
  return std::nullopt;
}

CustomMenuItem::CustomMenuItem(std::string id, std::string text, bool enabled,
                               std::optional<Accelerator> accelerator, Poster post)
    : id_(std::move(id)),
      accelerator_(std::move(accelerator)),
      post_(std::move(post)),
      text_(std::move(text)),
      enabled_(enabled) {}

std::string CustomMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool CustomMenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

Result<void> CustomMenuItem::set_text(std::string text) {
  {
    // The lock is released before changed(). A Poster that runs work at once on the main thread
    // calls views that read text(), which would otherwise lock the same mutex a second time.
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  return changed();
}

Result<void> CustomMenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  return changed();
}

void CustomMenuItem::add_view(View view) { views_.push_back(std::move(view)); }

Result<void> CustomMenuItem::changed() {
  // Without a Poster the new value is stored, but no view is refreshed.
  if (!post_) return ok();
  // The views read the values when they run, so queued refreshes end on the
  // latest ones whatever their order.
  std::weak_ptr<CustomMenuItem> weak = weak_from_this();
  return post_([weak] {
    if (auto self = weak.lock())
      for (const auto& view : self->views_) view(*self);
  });
}

MenuLayer::MenuLayer(std::function<bool()> on_main_thread, CustomMenuItem::Poster post, std::string app_name)
    : on_main_thread_(std::move(on_main_thread)), post_(std::move(post)), app_name_(std::move(app_name)) {}

Result<void> MenuLayer::check_thread() const {
  // With no main-thread test set, every call passes.
  if (on_main_thread_ && !on_main_thread_())
    return make_error(ErrorKind::contract, "menu items are created on the main thread");
  return ok();
}

Result<CustomItemHandle> MenuLayer::make_menu_item(std::string id, std::string text, bool enabled,
                                                   std::optional<std::string_view> accelerator) const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  // A shortcut the layer cannot read is dropped; the item stays.
  std::optional<Accelerator> acc;
  if (accelerator) acc = parse_accelerator(*accelerator);
  return std::make_shared<CustomMenuItem>(std::move(id), std::move(text), enabled, std::move(acc), post_);
}

Result<MenuEntry> MenuLayer::make_predefined_item(StandardKind kind, std::optional<std::string> text) const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  // A given text is used as it is; only a missing text falls back to default_text.
  return MenuEntry(
      StandardEntry{kind, text ? std::move(*text) : default_text(kind, app_name_), standard_shortcut(kind)});
}

Result<MenuEntry> MenuLayer::make_about_item(std::string text, AboutMetadata metadata) const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  // An empty text is replaced by the default, "About" followed by the application name.
  if (text.empty()) text = default_text(StandardKind::about, app_name_);
  return MenuEntry(AboutEntry{std::move(text), std::move(metadata)});
}

Result<MenuEntry> MenuLayer::make_separator() const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  return MenuEntry(Separator{});
}

Result<SubmenuHandle> MenuLayer::make_submenu(std::string title, std::vector<MenuEntry> entries) const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  std::uint64_t n;
  {
    // One counter serves every call on this layer, so ids run "submenu-0", "submenu-1" and onward
    // without repeating. The mutex covers callers on several threads when no main-thread test is
    // set.
    std::lock_guard lock(mutex_);
    n = next_submenu_++;
  }
  return SubmenuHandle(std::make_shared<Submenu>(
      Submenu{"submenu-" + std::to_string(n), std::move(title), true, std::move(entries)}));
}

Result<MenuHandle> MenuLayer::make_menu(std::vector<SubmenuHandle> submenus) const {
  if (auto r = check_thread(); !r) return std::move(r).error();
  return MenuHandle(std::make_shared<Menu>(Menu{std::move(submenus)}));
}

}  // namespace zentrova::platform
