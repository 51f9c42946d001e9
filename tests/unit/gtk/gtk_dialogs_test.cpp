// The dialog service on a real display: what the dialogs show, which key
// answers what, and that each answer arrives once. Skips without a display.

#include "platform/gtk/gtk_dialogs.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zentrova::platform::gtk {
namespace {

// Set once per suite and read by every test's SetUp, so when no display can be opened every test
// is skipped instead of failing.
bool display_ready = false;

class GtkDialogs : public ::testing::Test {
 protected:
  // gtk_init_check returns false instead of aborting the process when it cannot open a display.
  static void SetUpTestSuite() { display_ready = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_ready) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    // Leftover dialogs are destroyed, then the loop is spun for the full 50 ms (the condition is
    // never true) so destruction and queued callbacks finish before the next test starts.
    for (auto* d : open_dialogs()) gtk_widget_destroy(GTK_WIDGET(d));
    run_loop_until([] { return false; }, std::chrono::milliseconds(50));
  }

  // The list is freed here, but the windows in it are not owned by it. Only message dialogs are
  // collected, so other toplevels do not disturb the counts.
  static std::vector<GtkMessageDialog*> open_dialogs() {
    std::vector<GtkMessageDialog*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data)) found.push_back(GTK_MESSAGE_DIALOG(l->data));
    g_list_free(all);
    return found;
  }

  template <class Condition>
  static bool run_loop_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }

  // Shows a dialog and waits until it is on screen.
  GtkMessageDialog* show(MessageDialog d) {
    // The toplevels are counted right after the call, so this relies on the dialog being created
    // synchronously. Each answer is appended to answers in the order it arrives.
    present_message_dialog(std::move(d), [this](bool confirmed) { answers.push_back(confirmed); });
    auto dialogs = open_dialogs();
    EXPECT_EQ(dialogs.size(), 1u);
    if (dialogs.empty()) return nullptr;
    auto* dialog = dialogs[0];
    // Waiting until the dialog is mapped ensures it has a GdkWindow, which press needs.
    EXPECT_TRUE(run_loop_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }));
    return dialog;
  }

  static void press(GtkMessageDialog* dialog, guint keyval) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops the event's window reference, so one is taken here.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    // Key bindings match on the hardware code, not on the key value.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // The first keymap entry is used; if the keyval has no entry, the hardware code stays 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)), keyval,
                                          &keys, &n_keys) && n_keys > 0)
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // A keyboard device is attached so GTK dispatches the synthetic event like a real key press.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(window))));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  static std::string property(GtkMessageDialog* dialog, const char* name) {
    gchar* value = nullptr;
    // g_object_get returns a copy of the string, which is freed below; a null value becomes "".
    g_object_get(dialog, name, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  }

  static std::string button_label(GtkMessageDialog* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    // The label belongs to the button and is copied into the returned string. A missing response
    // button gives "".
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
  }

  // One entry per answer received, true when the dialog was confirmed; the tests compare it to
  // detect duplicate answers.
  std::vector<bool> answers;
};

// The OK response should carry "Restart now" and Cancel should carry "Later". The title is
// expected both as the window title and as the primary text.
const MessageDialog ready{"Update ready", "Zentrova 0.1.12 is ready.", MessageKind::info,
                          MessageButtons::confirm_cancel("Restart now", "Later")};

TEST_F(GtkDialogs, ShowsTitleMessageKindAndButtons) {
  auto* dialog = show(ready);
  ASSERT_TRUE(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update ready");
  EXPECT_EQ(property(dialog, "text"), "Update ready");
  EXPECT_EQ(property(dialog, "secondary-text"), "Zentrova 0.1.12 is ready.");
  GtkMessageType type;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Restart now");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Later");
  // The dialog is expected to be neither modal nor attached to a parent window.
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
}

TEST_F(GtkDialogs, TextIsNeverMarkup) {
  auto* dialog = show({"Couldn't check for updates", "<b>bad</b> & worse", MessageKind::error, MessageButtons::ok()});
  ASSERT_TRUE(dialog);
  // Angle brackets and the ampersand must appear literally, with markup parsing off.
  EXPECT_EQ(property(dialog, "secondary-text"), "<b>bad</b> & worse");
  gboolean markup = TRUE;
  g_object_get(dialog, "secondary-use-markup", &markup, nullptr);
  EXPECT_FALSE(markup);
  GtkMessageType type;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
}

struct KeyCase {
  const char* name;
  guint key;       // 0: the window is closed instead
  bool confirmed;
};

// Reuses the display fixture, so these cases are skipped too when no display is available.
class GtkDialogKeys : public GtkDialogs, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GtkDialogKeys, AnswersOnceAndCloses) {
  auto* dialog = show(ready);
  ASSERT_TRUE(dialog);
  // A key value of 0 closes the window instead, which GTK delivers as a delete event rather than a
  // button response.
  if (GetParam().key)
    press(dialog, GetParam().key);
  else
    gtk_window_close(GTK_WINDOW(dialog));
  ASSERT_TRUE(run_loop_until([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{GetParam().confirmed});
  EXPECT_TRUE(open_dialogs().empty());
  // After the first answer, the loop is spun 100 ms longer so that a late second answer would be
  // caught.
  run_loop_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(answers.size(), 1u) << "an answer arrives once";
}

const KeyCase key_cases[] = {
    {"ReturnConfirms", GDK_KEY_Return, true},
    {"EscapeDismisses", GDK_KEY_Escape, false},
    {"ClosingDismisses", 0, false},
};

INSTANTIATE_TEST_SUITE_P(GtkDialogs, GtkDialogKeys, ::testing::ValuesIn(key_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkDialogs, TheAnswerRunsFromTheLoopNotInsideTheResponse) {
  auto* dialog = show({"Update required", "Zentrova 0.1.12 is a required update.", MessageKind::info,
                       MessageButtons::custom("Restart")});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Restart");
  // The response is emitted synchronously. answers is still empty right after it, which shows the
  // callback is deferred to a later loop turn.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(run_loop_until([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(GtkDialogs, TheServiceCreatesTheDialogThroughItsPoster) {
  std::vector<std::function<void()>> queued;
  // The poster receives the work the service wants run on the main loop. Here it only queues the
  // work and reports success, so the test controls when the work runs.
  auto service = make_gtk_dialog_service([&](std::function<void()> work) {
    queued.push_back(std::move(work));
    return ok();
  });
  ASSERT_TRUE(service->show_message(ready, [](bool) {}));
  EXPECT_TRUE(open_dialogs().empty()) << "nothing is created outside the main loop's turn";
  ASSERT_EQ(queued.size(), 1u);
  // The dialog exists only after the queued work is run by hand.
  queued[0]();
  EXPECT_EQ(open_dialogs().size(), 1u);
}

}  // namespace
}  // namespace zentrova::platform::gtk
