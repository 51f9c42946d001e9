/*
 * Checks the menu bar that `build_menu_bar` creates against a hand-written table, covering each
 * entry's kind, text, enabled state and accelerator. Further tests check that the accelerators
 * parse and never clash, and that the standard items have the right kinds. They also check the
 * About metadata and that submenu ids are distinct. Then they check that the restart item is
 * shared with the application state and that changes made on a worker reach native views only
 * through the backend's queue. The last tests build the menu after the state's lock has been
 * poisoned and off the main thread, and check that nothing is stored in either case.
 */
#include "shell/menu_bar.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <variant>

#include "app/app_state.hpp"
#include "context/build_settings.hpp"
#include "fake_backend.hpp"

namespace zentrova::shell {
namespace {

using platform::StandardKind;

// What the user sees, written out on its own so that a slip in the menu's
// table shows here.
struct Expected {
  const char* kind;  // "custom", "standard", "about", "separator"
  const char* id = "";
  const char* text = "";
  const char* accelerator = "";  // standard items: the desktop's key
  // Only the restart item starts disabled; every other custom entry in the table is enabled.
  bool enabled = true;
};

// An empty accelerator means that the entry has no key. Otherwise the string goes through the same
// parser the menu uses, so both sides are compared as parsed values and not as text.
std::optional<platform::Accelerator> accelerator_of(const Expected& e) {
  if (std::string(e.accelerator).empty()) return std::nullopt;
  return platform::parse_accelerator(e.accelerator);
}

struct ExpectedSubmenu {
  const char* title;
  std::vector<Expected> entries;
};

// The table is built once and kept for all tests. Its counts add up to the totals checked below:
// 41 entries, made of 17 custom items, 16 standard items counting About, and 8 separators.
const std::vector<ExpectedSubmenu>& expected_menu() {
  static const std::vector<ExpectedSubmenu> menu = {
      {"Zentrova",
       {{"about", "", "About Zentrova"},
        {"custom", "check-updates", "Check for Updates\u2026"},
        {"custom", "restart-update", "Restart to Update", "", false},
        {"separator"},
        {"custom", "settings", "Settings\u2026", "CmdOrCtrl+,"},
        {"separator"},
        {"standard", "", "Services"},
        {"separator"},
        {"standard", "", "Hide Zentrova"},
        {"standard", "", "Hide Others"},
        {"standard", "", "Show All"},
        {"separator"},
        {"standard", "", "Quit Zentrova", "Ctrl+Q"}}},
      {"Edit",
       {{"standard", "", "Undo", "Ctrl+Z"},
        {"standard", "", "Redo", "Shift+Ctrl+Z"},
        {"separator"},
        {"standard", "", "Cut", "Ctrl+X"},
        {"standard", "", "Copy", "Ctrl+C"},
        {"standard", "", "Paste", "Ctrl+V"},
        {"standard", "", "Select All", "Ctrl+A"}}},
      {"View",
       {{"custom", "reload", "Reload", "CmdOrCtrl+R"},
        {"custom", "back", "Back", "CmdOrCtrl+["},
        {"custom", "forward", "Forward", "CmdOrCtrl+]"},
        {"separator"},
        {"custom", "zoom-in", "Zoom In", "CmdOrCtrl+="},
        {"custom", "zoom-out", "Zoom Out", "CmdOrCtrl+-"},
        {"custom", "zoom-reset", "Actual Size", "CmdOrCtrl+0"},
        {"separator"},
        {"standard", "", "Toggle Full Screen", "F11"}}},
      {"Go",
       {{"custom", "go:/app", "Timesheet", "CmdOrCtrl+1"},
        {"custom", "go:/app/week", "Week", "CmdOrCtrl+2"},
        {"custom", "go:/app/tasks", "Tasks", "CmdOrCtrl+3"},
        {"custom", "go:/app/chat", "Chat", "CmdOrCtrl+4"},
        {"custom", "go:/app/reports", "Reports", "CmdOrCtrl+5"},
        {"custom", "go:/app/projects", "Projects", "CmdOrCtrl+6"}}},
      {"Window",
       {{"standard", "", "Minimize"},
        {"standard", "", "Zoom"},
        {"separator"},
        {"standard", "", "Close Window", "Ctrl+W"}}},
      {"Help",
       {{"custom", "help:/announcements", "What's New in Zentrova"},
        {"custom", "help:/contact", "Contact Support"}}},
  };
  return menu;
}

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    auto menu = build_menu_bar(fake_.app);
    ASSERT_TRUE(menu) << menu.error().message;
    menu_ = *menu;
  }
  testing::FakeApp fake_ = testing::make_fake_app();
  platform::MenuHandle menu_;
};

TEST_F(MenuBar, MatchesTheTableEntryForEntry) {
  const auto& expected = expected_menu();
  // The submenu count is checked first, so the indexed loop below cannot read past the end of the
  // built menu.
  ASSERT_EQ(menu_->submenus.size(), expected.size());
  int entries = 0, custom = 0, standard = 0, separators = 0;
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const auto& sub = *menu_->submenus[s];
    SCOPED_TRACE(expected[s].title);
    EXPECT_EQ(sub.title, expected[s].title);
    EXPECT_TRUE(sub.enabled);
    ASSERT_EQ(sub.entries.size(), expected[s].entries.size());
    for (std::size_t i = 0; i < sub.entries.size(); ++i) {
      const auto& want = expected[s].entries[i];
      const auto& got = sub.entries[i];
      SCOPED_TRACE(i);
      ++entries;
      std::string kind = want.kind;
      if (kind == "custom") {
        ++custom;
        auto* item = std::get_if<platform::CustomItemHandle>(&got);
        ASSERT_TRUE(item);
        EXPECT_EQ((*item)->id(), want.id);
        EXPECT_EQ((*item)->text(), want.text);
        EXPECT_EQ((*item)->enabled(), want.enabled);
        EXPECT_EQ((*item)->accelerator(), accelerator_of(want));
      } else if (kind == "standard") {
        ++standard;
        auto* item = std::get_if<platform::StandardEntry>(&got);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->text, want.text);
        // A standard entry may carry no shortcut, and that case is compared as "no accelerator".
        auto key = item->shortcut ? std::optional(item->shortcut->accelerator) : std::nullopt;
        EXPECT_EQ(key, accelerator_of(want));
        // The editing keys stay with the page; the menu only names them.
        if (item->shortcut) {
          // Edit shortcuts are marked `shown_only`, while every other standard shortcut is marked
          // `acts`.
          EXPECT_EQ(item->shortcut->use, std::string(expected[s].title) == "Edit"
                                             ? platform::ShortcutUse::shown_only
                                             : platform::ShortcutUse::acts);
        }
      } else if (kind == "about") {
        // About is counted with the standard items, which is why the standard total is 16 and not
        // 15.
        ++standard;
        auto* item = std::get_if<platform::AboutEntry>(&got);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->text, want.text);
      } else {
        ++separators;
        EXPECT_TRUE(std::holds_alternative<platform::Separator>(got));
      }
    }
  }
  EXPECT_EQ(entries, 41);
  EXPECT_EQ(custom, 17);
  EXPECT_EQ(standard, 16);
  EXPECT_EQ(separators, 8);
}

TEST_F(MenuBar, EveryShortcutReadsAndNoTwoAreAlike) {
  std::vector<platform::Accelerator> seen;
  // `menu_bar_rows` is the source table for the custom items. 13 of its rows have a key: Settings
  // plus the six View items and the six Go items.
  for (const auto& sub : menu_bar_rows)
    for (const auto& row : sub.rows) {
      if (row.accelerator.empty()) continue;
      // A length of 11 means "CmdOrCtrl+" followed by a single key character, as in "CmdOrCtrl+R".
      EXPECT_EQ(row.accelerator.size(), 11u) << row.accelerator;
      auto acc = platform::parse_accelerator(row.accelerator);
      ASSERT_TRUE(acc) << row.accelerator;
      EXPECT_TRUE(acc->control) << "CmdOrCtrl is Control here";
      for (const auto& other : seen) EXPECT_NE(*acc, other) << row.accelerator;
      seen.push_back(*acc);
    }
  EXPECT_EQ(seen.size(), 13u);
}

// This adds the 9 standard shortcuts to the 13 custom ones: Quit, the six Edit keys, Toggle Full
// Screen and Close Window. "Ctrl+Z" and "Shift+Ctrl+Z" count as different keys, because the parsed
// values differ in shift.
TEST_F(MenuBar, NoTwoItemsShareAKey) {
  std::vector<platform::Accelerator> seen;
  for (const auto& sub : menu_->submenus)
    for (const auto& entry : sub->entries) {
      std::optional<platform::Accelerator> key;
      if (auto* c = std::get_if<platform::CustomItemHandle>(&entry)) key = (*c)->accelerator();
      if (auto* s = std::get_if<platform::StandardEntry>(&entry); s && s->shortcut) key = s->shortcut->accelerator;
      if (!key) continue;
      for (const auto& other : seen) EXPECT_NE(*key, other) << key->key;
      seen.push_back(*key);
    }
  EXPECT_EQ(seen.size(), 13u + 9u);
}

// The kinds are listed in menu order. About is an `AboutEntry` and not a `StandardEntry`, so 15
// kinds appear here.
TEST_F(MenuBar, StandardItemsHaveTheirKinds) {
  std::vector<StandardKind> kinds;
  for (const auto& sub : menu_->submenus)
    for (const auto& entry : sub->entries)
      if (auto* s = std::get_if<platform::StandardEntry>(&entry)) kinds.push_back(s->kind);
  EXPECT_EQ(kinds, (std::vector<StandardKind>{
                       StandardKind::services, StandardKind::hide, StandardKind::hide_others,
                       StandardKind::show_all, StandardKind::quit, StandardKind::undo, StandardKind::redo,
                       StandardKind::cut, StandardKind::copy, StandardKind::paste, StandardKind::select_all,
                       StandardKind::toggle_full_screen, StandardKind::minimize, StandardKind::zoom,
                       StandardKind::close_window}));
}

// `ZENTROVA_URL` is set, yet the website is expected to be the fixed `service_origin`. So the
// About panel does not follow that variable.
TEST_F(MenuBar, TheAboutPanelNamesTheFixedServiceOrigin) {
  testing::ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  auto menu = build_menu_bar(fake_.app);
  ASSERT_TRUE(menu);
  const auto& about = std::get<platform::AboutEntry>((*menu)->submenus[0]->entries[0]);
  EXPECT_EQ(about.metadata.name, "Zentrova");
  EXPECT_EQ(about.metadata.website, std::string(context::service_origin));
  std::string origin(context::service_origin);
  EXPECT_EQ(about.metadata.website_label, origin.substr(origin.find("://") + 3));
  EXPECT_FALSE(about.metadata.version);
  EXPECT_FALSE(about.metadata.authors);
}

// Collecting the ids into a set means the size is 6 only if all six submenus have distinct ids.
TEST_F(MenuBar, SubmenusGetIdsOfTheirOwn) {
  std::set<std::string> ids;
  for (const auto& sub : menu_->submenus) ids.insert(sub->id);
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(MenuBar, TheStateHoldsTheRestartItemAndChangesReachTheMenu) {
  // The app state and the menu hold the same handle to the third entry of the first submenu, so an
  // update made through the state reaches the menu.
  auto handle = *app::app_state(fake_.app).restart_update_item.lock();
  ASSERT_TRUE(handle);
  auto& in_menu = std::get<platform::CustomItemHandle>(menu_->submenus[0]->entries[2]);
  EXPECT_EQ(handle, in_menu);
  EXPECT_EQ(handle->text(), "Restart to Update");
  EXPECT_FALSE(handle->enabled());

  // A native view sees the change on the main thread, also when it was made
  // on a worker.
  std::vector<std::pair<std::string, bool>> shown;
  in_menu->add_view([&](const platform::CustomMenuItem& i) { shown.emplace_back(i.text(), i.enabled()); });
  // The two setters run on a worker thread, so each setter posts its view update to the backend's
  // queue instead of calling the view directly.
  std::thread([&] {
    ASSERT_TRUE(handle->set_text("Restart to Update to 0.2.0"));
    ASSERT_TRUE(handle->set_enabled(true));
  }).join();
  EXPECT_TRUE(shown.empty()) << "views change only on the main thread";
  // `pump` runs the queued work on the test thread, which is the backend's main thread. It returns
  // 2, one for each setter.
  EXPECT_EQ(fake_.backend->pump(), 2u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), (std::pair<std::string, bool>{"Restart to Update to 0.2.0", true}));
}

TEST(MenuBarBuild, APoisonedStateLockStoresNothingAndTheBuildGoesOn) {
  auto fake = testing::make_fake_app();
  auto& field = app::app_state(fake.app).restart_update_item;
  // The throw unwinds while the guard returned by `lock()` is still alive, and that poisons the
  // field's lock.
  try {
    auto lock = field.lock();
    throw 1;
  } catch (int) {
  }
  // The build still succeeds with all six submenus, even though it cannot store the restart item
  // in the poisoned field.
  auto menu = build_menu_bar(fake.app);
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)->submenus.size(), 6u);
  EXPECT_FALSE(*field.lock());
}

TEST(MenuBarBuild, OffTheMainThreadTheLayerRefusesAndNothingIsStored) {
  auto fake = testing::make_fake_app();
  Result<platform::MenuHandle> menu = make_error(ErrorKind::platform, "not run");
  // `on_main_thread` compares against the thread that constructed the backend, so a build on this
  // worker is refused. The error is copied out through `menu`.
  std::thread([&] { menu = build_menu_bar(fake.app); }).join();
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error().message, "menu items are created on the main thread");
  // The refused build leaves the restart item unset in the application state.
  EXPECT_FALSE(*app::app_state(fake.app).restart_update_item.lock());
}

}  // namespace
}  // namespace zentrova::shell
