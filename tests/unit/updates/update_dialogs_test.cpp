/*
 * Tests the update dialogs and the page event. The event script has to quote the version as a JSON
 * string, and it is refused when that is impossible. A dispatch made from a worker thread only
 * runs once the fake backend pumps the main thread. Dialogs return before they are answered, and
 * their answers decide whether a restart is attempted, including when that restart fails. A plain
 * message gets a single OK.
 */
#include "updates/update_dialogs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "update_test_app.hpp"

namespace zentrova::updates {
namespace {

TEST(UpdateEventScript, CarriesTheVersionAsAJsonString) {
  EXPECT_EQ(update_event_script("1.2.3"),
            "window.dispatchEvent(new CustomEvent('zentrova:update', { detail: { version: \"1.2.3\" } }))");
  // Quotes and backslashes stay inside the string literal.
  EXPECT_EQ(update_event_script("1.2.3-a\"');x\\"),
            "window.dispatchEvent(new CustomEvent('zentrova:update', { detail: { version: "
            "\"1.2.3-a\\\"');x\\\\\" } }))");
  EXPECT_EQ(update_event_script("1.2.\xff"), std::nullopt) << "text that JSON cannot carry sends nothing";
}

using UpdateDialogs = testing::UpdateTest;

// The worker only queues the script; the window sees it once pump runs on the test thread.
TEST_F(UpdateDialogs, TheEventIsEvaluatedInTheMainWindowOnTheMainThread) {
  std::thread worker([this] { dispatch_update_event(fake.app, "0.1.12"); });
  worker.join();
  EXPECT_TRUE(scripts().empty()) << "a worker thread must not touch the window";
  fake.backend->pump();
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_NE(scripts()[0].find("\"0.1.12\""), std::string::npos);
}

// pump returning 0 shows nothing was even queued when there is no main window.
TEST(UpdateEvent, WithoutAMainWindowNothingHappens) {
  auto fake = testing::make_fake_app();
  dispatch_update_event(fake.app, "0.1.12");
  EXPECT_EQ(fake.backend->pump(), 0u);
}

struct AnswerCase {
  const char* name;
  bool required;  // "Update required", else "Update ready"
  bool confirmed;
  std::size_t restarts;
};

// The ready dialog restarts only when confirmed, while the required dialog restarts whatever the
// answer.
const AnswerCase answer_cases[] = {
    {"ReadyRestartNow", false, true, 1},
    {"ReadyLater", false, false, 0},
    {"RequiredRestart", true, true, 1},
    {"RequiredDismissed", true, false, 1},  // Escape or the close button
};

class UpdateDialogAnswer : public testing::UpdateTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdateDialogAnswer, RestartsAsTheAnswerSays) {
  const auto& c = GetParam();
  if (c.required)
    show_update_required_dialog(fake.app, "0.1.12");
  else
    show_update_ready_dialog(fake.app, "0.1.12");
  EXPECT_EQ(restarts(), 0u) << "showing a dialog must not wait for its answer";
  // Answers dialog index 0. The first answer returns true, and a repeat on the same dialog returns
  // false.
  ASSERT_TRUE(fake.backend->dialogs->answer(0, c.confirmed));
  EXPECT_EQ(restarts(), c.restarts);
  EXPECT_FALSE(fake.backend->dialogs->answer(0, true)) << "an answer arrives once";
}

INSTANTIATE_TEST_SUITE_P(UpdateDialogs, UpdateDialogAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With fail_restart set, the restart is attempted but the app does not exit. A second dialog, at
// index 1, can then try the restart again, bringing the count to 2.
TEST_F(UpdateDialogs, ARestartThatCannotStartLeavesTheAppToTryAgain) {
  fake.backend->fail_restart = true;
  show_update_ready_dialog(fake.app, "0.1.12");
  EXPECT_TRUE(fake.backend->dialogs->answer(0, true));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_FALSE(fake.backend->exited);
  show_update_ready_dialog(fake.app, "0.1.12");
  EXPECT_TRUE(fake.backend->dialogs->answer(1, true));
  EXPECT_EQ(restarts(), 2u);
}

// A message uses only the OK button, and answering it never restarts.
TEST_F(UpdateDialogs, AMessageIsAPlainDialogWithOk) {
  show_message(fake.app, "You're up to date", "Zentrova 0.1.11 is the latest version.", platform::MessageKind::info);
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "You're up to date");
  EXPECT_TRUE(shown[0].buttons == platform::MessageButtons::ok());
  EXPECT_TRUE(fake.backend->dialogs->answer(0, true));
  EXPECT_EQ(restarts(), 0u);
}

}  // namespace
}  // namespace zentrova::updates
