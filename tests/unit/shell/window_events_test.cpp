/*
 * Tests how window events drive saving the window state, and what close, focus and exit do. The
 * WindowEvents fixture points XDG_CONFIG_HOME at a fresh folder and builds the app on a fake
 * backend. The app uses handle_window_event and the window-state plugin, the backend's clock moves
 * only through advance(), and there is one window labelled main. Events go through the window's
 * own on_event callback, and the io context is polled so posted work runs on the test thread. A
 * save shows as the state file appearing. FocusChecks adds the updater service and sets the shared
 * last-check time to control when a focus starts a check.
 */
#include "shell/window_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "fake_backend.hpp"
#include "shell/startup.hpp"
#include "updates/update_check.hpp"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::WindowEvent;
using platform::WindowEventKind;

// The application as run() assembles it, on the fake platform with its
// clock held by the test and its task pool run on the test thread.
class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/window-events-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    // Set before the context is built and kept until teardown, so every state file goes under
    // root_.
    config_.emplace("XDG_CONFIG_HOME", root_.c_str());
    auto context = context::build_app_context(context::build_asset_table());
    // The state file sits in a folder named after the app identifier, under the config home.
    file_ = root_ / context.config.identifier / ".window-state.json";
  }
  void TearDown() override {
    // Lets every sleeping task finish, so none keeps the application alive.
    if (backend_) advance(60s);
    // The window is dropped before the app handle, and both are dropped before the folder is
    // removed.
    window_.reset();
    app_.reset();
    fs::remove_all(root_);
  }

  void start() {
    backend_ = std::make_shared<testing::FakeBackend>();
    backend_->manual_clock = true;
    platform::Builder builder;
    builder.window_state(window_state_flags).on_window_event(handle_window_event);
    app::manage_app_state(builder, std::make_unique<app::AppState>());
    platform::LaunchInfo launch{{}, "/", {}, 0};
    auto app = builder.build(context::build_app_context(context::build_asset_table()), backend_, launch);
    ASSERT_TRUE(app && *app);
    app_ = *app;
    platform::WindowSettings settings;
    settings.label = "main";
    ASSERT_TRUE(app_->build_window_with_webview(std::move(settings)));
    window_ = backend_->windows.at(0);
  }

  void advance(std::chrono::milliseconds d) {
    // Polls once to run work already posted, moves the fake clock, then polls again so timers that
    // came due fire. restart() is needed because a drained io context stays stopped.
    auto& io = app_->runtime().context();
    io.restart();
    io.poll();
    backend_->advance(d);
    io.restart();
    io.poll();
  }
  // An event as the native window delivers it.
  void deliver(WindowEventKind kind) {
    // Calls the handler the window was built with, then drains the io context so any timer the
    // handler posted is armed.
    window_->settings.on_event(*window_, WindowEvent::of(kind));
    auto& io = app_->runtime().context();
    io.restart();
    io.poll();
  }
  bool saved() const { return fs::exists(file_); }
  platform::WindowStateRecords on_disk() const { return platform::read_window_state_file(file_); }

  fs::path root_, file_;
  std::optional<testing::ScopedEnv> config_;
  std::shared_ptr<testing::FakeBackend> backend_;
  platform::AppHandle app_;
  std::shared_ptr<testing::FakeWindow> window_;
};

TEST_F(WindowEvents, ABurstOfMovesAndResizesEndsInOneSave700msAfterItsLastEvent) {
  start();
  for (int i = 0; i < 10; ++i) {
    deliver(i % 2 ? WindowEventKind::resized : WindowEventKind::moved);
    advance(200ms);
  }
  EXPECT_FALSE(saved()) << "no save while the window keeps moving";
  // The last event was 200 ms ago, so 499 ms more reaches 699 ms, one short of the delay.
  advance(499ms);
  EXPECT_FALSE(saved());
  // The width changes just before the timer fires, to show the saved value is read when the save
  // runs, not when the event came.
  window_->state.width = 1111;
  advance(1ms);
  ASSERT_TRUE(saved());
  EXPECT_EQ(on_disk().at("main").width, 1111u) << "the save reads the window when it runs";
  fs::remove(file_);
  // Each event scheduled its own task. 10 s lets every earlier one run, and none of them may write
  // the removed file again.
  advance(10s);
  EXPECT_FALSE(saved()) << "the burst's earlier tasks must not save again";
}

TEST_F(WindowEvents, TwoMoves800msApartGiveTwoSaves) {
  start();
  deliver(WindowEventKind::moved);
  // 800 ms is past the 700 ms delay, so each move saves on its own.
  advance(800ms);
  ASSERT_TRUE(saved());
  fs::remove(file_);
  window_->state.x = 640;
  deliver(WindowEventKind::moved);
  advance(800ms);
  ASSERT_TRUE(saved());
  EXPECT_EQ(on_disk().at("main").x, 640);
}

TEST_F(WindowEvents, ACloseRequestSavesThenOnlyHidesTheWindow) {
  start();
  window_->state = {900, 650, 30, 40, false, false, true, true, false};
  // The save happens inside the close handler: the file is read back without advancing the clock.
  ASSERT_TRUE(window_->close());
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"prevent_close", "hide"}));
  EXPECT_EQ(on_disk().at("main"), (platform::WindowStateRecord{900, 650, 30, 40, 30, 40, false, true, true, false}));
  EXPECT_FALSE(backend_->exited) << "closing the window must not end the application";
  EXPECT_EQ(app_->find_webview_window("main"), window_);
}

TEST_F(WindowEvents, ASaveThatCannotBeWrittenChangesNothingElse) {
  start();
  // A folder at the state file's path makes the write fail, yet the close is still prevented and
  // the window hidden.
  fs::create_directories(file_ / "in-the-way");
  ASSERT_TRUE(window_->close());
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"prevent_close", "hide"}));
}

TEST_F(WindowEvents, FocusLostAndOtherEventsSaveNothing) {
  start();
  // None of these kinds schedules a save, even after 10 s.
  for (auto kind : {WindowEventKind::focused, WindowEventKind::destroyed, WindowEventKind::scale_factor_changed,
                    WindowEventKind::drag_drop, WindowEventKind::theme_changed})
    deliver(kind);
  advance(10s);
  EXPECT_FALSE(saved());
}

TEST_F(WindowEvents, ANewWindowIsCreatedWithItsSavedRecord) {
  platform::WindowStateRecord record{1000, 700, 20, 30, 0, 0, true, false, true, false};
  ASSERT_TRUE(platform::write_window_state_file(file_, {{"main", record}}));
  start();
  // The record written before start() reaches the new window's settings unchanged.
  EXPECT_EQ(window_->settings.saved_state, std::optional(record));
  EXPECT_EQ(window_->settings.restore_flags, 63u);
}

TEST_F(WindowEvents, ACorruptFileGivesTheDefaultWindow) {
  fs::create_directories(file_.parent_path());
  // A truncated JSON object can't be parsed, and the window then gets no saved state instead of an
  // error.
  std::ofstream(file_) << R"({"main": {"width": 1000, "height": )";
  start();
  EXPECT_FALSE(window_->settings.saved_state);
}

TEST_F(WindowEvents, TheExitPathSavesOnce) {
  start();
  window_->state.width = 1234;
  // The death-test child runs the loop to its exit with status 0. Its save can be checked here
  // because it is on disk.
  EXPECT_EXIT(app_->run_event_loop(handle_run_event), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(saved());
  EXPECT_EQ(on_disk().at("main").width, 1234u);
}

// The checks a focus starts wait in the task pool until the test runs it;
// each one that runs asks the fake platform for an updater once.
class FocusChecks : public WindowEvents {
 protected:
  void start_with_updates() {
    start();
    ASSERT_TRUE(app_->add_updater_service());
  }
  void TearDown() override {
    // The last-check time is a global, so it is reset for the next test.
    updates::last_update_check_secs = 0;
    WindowEvents::TearDown();
  }
  // The latest check began this long before now, on the wall clock the
  // handler reads; the margins hold however slowly the test runs.
  void last_check_ago(std::int64_t secs) {
    // A negative secs puts the last check in the future, as after the clock is set back.
    updates::last_update_check_secs = static_cast<std::uint64_t>(static_cast<std::int64_t>(updates::now_unix_secs()) - secs);
  }
  void focus(bool gained) {
    auto e = WindowEvent::of(WindowEventKind::focused);
    e.focused = gained;
    window_->settings.on_event(*window_, e);
  }
  int checks_run() {
    auto& io = app_->runtime().context();
    io.restart();
    io.poll();
    return backend_->updater_builds;
  }
};

TEST_F(FocusChecks, AFocusGainedTenMinutesAfterTheLastCheckStartsOne) {
  start_with_updates();
  // 500 s is under ten minutes, so the gained focus below starts nothing.
  last_check_ago(500);
  focus(true);
  EXPECT_EQ(checks_run(), 0);
  // 700 s is past ten minutes.
  last_check_ago(700);
  focus(false);
  EXPECT_EQ(checks_run(), 0) << "a lost focus starts nothing";
  focus(true);
  focus(true);
  // Both gained focuses started a check, since the handler doesn't move the last-check time
  // itself.
  EXPECT_EQ(checks_run(), 2) << "the handler leaves the check's own start time to the check";
}

TEST_F(FocusChecks, AClockSetBackStartsNothing) {
  start_with_updates();
  // The last check is 1000 s in the future, so its age is negative and no check starts.
  last_check_ago(-1000);
  focus(true);
  advance(10s);
  EXPECT_EQ(checks_run(), 0);
  EXPECT_FALSE(saved()) << "a focus saves nothing";
}

}  // namespace
}  // namespace zentrova::shell
