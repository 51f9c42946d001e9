/*
 * Checks the platform menu helpers against fixed expectations: parse_accelerator through a table
 * of texts, default_text for standard item labels, standard_shortcut, and the items a MenuLayer
 * makes. Each table row feeds a value-parameterised test that compares the parsed result with an
 * expected optional Accelerator, where nullopt means the text must be refused. The MenuLayer tests
 * expect an item to be built even when its shortcut text cannot be read. They also expect a
 * standard item's shortcut to follow its kind, whatever text it is given.
 */
#include "platform/menu.hpp"

#include <gtest/gtest.h>

namespace zentrova::platform {
namespace {

// One table row: name becomes the test's name, text goes to parse_accelerator, and expected is
// what it must return.
struct AcceleratorCase {
  const char* name;
  const char* text;
  std::optional<Accelerator> expected;
};

// Builds the expected value for a shortcut with only control held on the given key.
Accelerator ctrl(const char* key) { return {.control = true, .key = key}; }

class Accelerators : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(Accelerators, Read) { EXPECT_EQ(parse_accelerator(GetParam().text), GetParam().expected); }

// The rows expect CmdOrCtrl and Ctrl to set control and Cmd to set super, with modifiers matched
// in any case. A trailing plus is read as the key itself, and named keys come back in their
// canonical spelling. A repeated or unknown modifier, a missing or unknown key, F0 or F25, an
// empty text and a non-ASCII key are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, Accelerators,
    ::testing::Values(
        AcceleratorCase{"CmdOrCtrlIsControl", "CmdOrCtrl+R", ctrl("R")},
        AcceleratorCase{"Bracket", "CmdOrCtrl+[", ctrl("[")},
        AcceleratorCase{"Equals", "CmdOrCtrl+=", ctrl("=")},
        AcceleratorCase{"Minus", "CmdOrCtrl+-", ctrl("-")},
        AcceleratorCase{"Comma", "CmdOrCtrl+,", ctrl(",")},
        AcceleratorCase{"PlusAsKey", "Ctrl++", ctrl("+")},
        AcceleratorCase{"ModifiersAnyCase", "commandorcontrol+Shift+a",
                        Accelerator{.control = true, .shift = true, .key = "a"}},
        AcceleratorCase{"CmdIsSuper", "Cmd+Alt+F5", Accelerator{.alt = true, .super = true, .key = "F5"}},
        AcceleratorCase{"NamedKey", "Ctrl+pageup", ctrl("PageUp")},
        AcceleratorCase{"KeyAlone", "F11", Accelerator{.key = "F11"}},
        AcceleratorCase{"UnknownModifier", "Hyper+R", std::nullopt},
        AcceleratorCase{"ModifierTwice", "Ctrl+Control+R", std::nullopt},
        AcceleratorCase{"NoKey", "CmdOrCtrl+", std::nullopt},
        AcceleratorCase{"Empty", "", std::nullopt},
        AcceleratorCase{"UnknownKey", "Ctrl+Banana", std::nullopt},
        AcceleratorCase{"FunctionKeyTooHigh", "Ctrl+F25", std::nullopt},
        AcceleratorCase{"FunctionKeyZero", "Ctrl+F0", std::nullopt},
        AcceleratorCase{"NonAscii", "Ctrl+\xc3\xa9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The application name is trimmed of surrounding white space before use, and a name of white space
// alone leaves the bare verb; of these kinds only quit and hide carry the name.
TEST(StandardTexts, HideAndQuitNameTheApplication) {
  EXPECT_EQ(default_text(StandardKind::quit, "  Zentrova \n"), "Quit Zentrova");
  EXPECT_EQ(default_text(StandardKind::hide, "Zentrova"), "Hide Zentrova");
  EXPECT_EQ(default_text(StandardKind::quit, " \t"), "Quit");
  EXPECT_EQ(default_text(StandardKind::hide_others, "Zentrova"), "Hide Others");
  EXPECT_EQ(default_text(StandardKind::toggle_full_screen, "Zentrova"), "Toggle Full Screen");
}

struct ShortcutCase {
  StandardKind kind;
  std::optional<StandardShortcut> expected;
};

// Was: no standard kind had a key, so Ctrl+Q did nothing.
TEST(StandardShortcuts, TheDesktopsKeysActAndTheEditingKeysAreOnlyShown) {
  using enum ShortcutUse;
  // Redo is the one shortcut in the table with two modifiers, control and shift.
  const Accelerator redo{.control = true, .shift = true, .key = "Z"};
  const ShortcutCase cases[] = {
      {StandardKind::quit, StandardShortcut{ctrl("Q"), acts}},
      {StandardKind::close_window, StandardShortcut{ctrl("W"), acts}},
      {StandardKind::toggle_full_screen, StandardShortcut{Accelerator{.key = "F11"}, acts}},
      {StandardKind::undo, StandardShortcut{ctrl("Z"), shown_only}},
      {StandardKind::redo, StandardShortcut{redo, shown_only}},
      {StandardKind::cut, StandardShortcut{ctrl("X"), shown_only}},
      {StandardKind::copy, StandardShortcut{ctrl("C"), shown_only}},
      {StandardKind::paste, StandardShortcut{ctrl("V"), shown_only}},
      {StandardKind::select_all, StandardShortcut{ctrl("A"), shown_only}},
      {StandardKind::about, std::nullopt},
      {StandardKind::services, std::nullopt},
      {StandardKind::hide, std::nullopt},
      {StandardKind::hide_others, std::nullopt},
      {StandardKind::show_all, std::nullopt},
      {StandardKind::minimize, std::nullopt},
      {StandardKind::zoom, std::nullopt},
  };
  MenuLayer layer(nullptr, nullptr, "Zentrova");
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure inside the loop with the kind's default text, so the failing
    // row can be told apart.
    SCOPED_TRACE(default_text(c.kind, ""));
    EXPECT_EQ(standard_shortcut(c.kind), c.expected);
    // Also with a text of its own: the key belongs to the kind.
    for (auto text : {std::optional<std::string>(), std::optional<std::string>("Own")}) {
      // Each kind is made once with no text and once with its own text, and both entries must
      // carry the shortcut that standard_shortcut gives for the kind.
      auto entry = layer.make_predefined_item(c.kind, text);
      ASSERT_TRUE(entry);
      // The entry is a variant, so std::get throws if it holds something other than a
      // StandardEntry, and gtest reports that as a failure.
      EXPECT_EQ(std::get<StandardEntry>(*entry).shortcut, c.expected);
    }
  }
}

TEST(MenuLayerItems, AnUnreadableShortcutIsDroppedNotFatal) {
  MenuLayer layer(nullptr, nullptr, "Zentrova");
  // Hyper+R is refused by parse_accelerator in the table above; the item must still be made, with
  // no accelerator and its text unchanged.
  auto item = layer.make_menu_item("x", "X", true, "Hyper+R");
  ASSERT_TRUE(item);
  EXPECT_FALSE((*item)->accelerator());
  EXPECT_EQ((*item)->text(), "X");
}

TEST(MenuLayerItems, StandardItemsKeepATextOfTheirOwn) {
  MenuLayer layer(nullptr, nullptr, "Zentrova");
  // A custom label replaces the kind's default text rather than being ignored.
  auto entry = layer.make_predefined_item(StandardKind::copy, "Copy Link");
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::get<StandardEntry>(*entry).text, "Copy Link");
}

}  // namespace
}  // namespace zentrova::platform
