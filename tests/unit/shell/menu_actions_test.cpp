/*
 * Checks how the shell handles menu choices by firing menu ids through the fake backend and
 * reading what the fake window and opener recorded. The cases cover zoom steps and their limits,
 * the history scripts, the `go:`/`help:` rules, restarting, an interactive update check, a missing
 * main window, and failures while opening URLs. The zoom level is a process-wide value behind a
 * lock, and it outlives each test, so tests reset it before and after. `ZENTROVA_URL` must be set
 * before the application is built, because navigations and opened links are joined onto it.
 */
#include "shell/menu_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "context/build_settings.hpp"
#include "fake_backend.hpp"
#include "shell/setup.hpp"

namespace zentrova::shell {
namespace {

using testing::ScopedEnv;

class MenuActions : public ::testing::Test {
 protected:
  // The zoom level is reset before the app is built, so a level left over from an earlier test
  // cannot shift the expected factors.
  void SetUp() override {
    *lock_zoom_level().lock() = zoom_reset;
    // `setup_app` creates the main window. It is the first window the fake backend recorded, so
    // that window is where the window-bound items act.
    ASSERT_TRUE(setup_app(fake_.app));
    window_ = fake_.backend->windows.at(0);
  }
  void TearDown() override { *lock_zoom_level().lock() = zoom_reset; }
  // Each call goes through the callback that `install_app_menu` stored, just as a click would. If
  // no menu was installed, the fake's `choose` does nothing.
  void choose(const std::string& id, int times = 1) {
    for (int i = 0; i < times; ++i) fake_.backend->choose(id);
  }
  double zoom_level() { return *lock_zoom_level().lock(); }

  // `env_` is declared before `fake_`, so the URL is set before `make_fake_app` runs. Members are
  // destroyed in reverse order, so the application goes away before the variable is restored.
  ScopedEnv env_{"ZENTROVA_URL", "http://localhost:4310"};
  testing::FakeApp fake_ = testing::make_fake_app();
  std::shared_ptr<testing::FakeWindow> window_;
};

struct ZoomCase {
  const char* name;
  double start;
  const char* id;
  // Each choice is expected to produce exactly one zoom request, including choices made at a
  // limit, where the request repeats the limit.
  std::vector<double> requests;  // exact doubles, one a choice
};

class ZoomSequences : public MenuActions, public ::testing::WithParamInterface<ZoomCase> {};

TEST_P(ZoomSequences, RequestExactlyTheseFactors) {
  const auto& c = GetParam();
  *lock_zoom_level().lock() = c.start;
  // The id is chosen once per expected factor, so the size check below fails if a choice produced
  // no request or more than one.
  choose(c.id, static_cast<int>(c.requests.size()));
  ASSERT_EQ(window_->zoom_requests.size(), c.requests.size());
  for (std::size_t i = 0; i < c.requests.size(); ++i)
    EXPECT_EQ(window_->zoom_requests[i], c.requests[i]) << "choice " << i + 1;
  // After a successful request, the stored level equals the last factor sent to the window.
  EXPECT_EQ(zoom_level(), c.requests.back());
}

// The factors are compared with exact equality, so they carry the rounding of adding or
// subtracting 0.1 again and again. For example, 1.1 + 0.1 yields 1.2000000000000002. At the limits
// the values are held: zoom-in sends exactly 2.0 after 1.9000000000000008 and then repeats it.
// Zoom-out sends 0.6 after 0.6000000000000001.
INSTANTIATE_TEST_SUITE_P(
    Zoom, ZoomSequences,
    ::testing::Values(
        ZoomCase{"InTenTimesReachesTwoThenStays", 1.0, "zoom-in",
                 {1.1, 1.2000000000000002, 1.3000000000000003, 1.4000000000000004, 1.5000000000000004,
                  1.6000000000000005, 1.7000000000000006, 1.8000000000000007, 1.9000000000000008, 2.0, 2.0,
                  2.0}},
        ZoomCase{"OutStopsAtSixTenths", 1.0, "zoom-out",
                 {0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.6, 0.6}},
        // Ten steps down from 2.0 miss 1.0; only zoom-reset gets back there.
        ZoomCase{"OutFromTwo", 2.0, "zoom-out",
                 {1.9, 1.7999999999999998, 1.6999999999999997, 1.5999999999999996, 1.4999999999999996,
                  1.3999999999999995, 1.2999999999999994, 1.1999999999999993, 1.0999999999999992,
                  0.9999999999999992, 0.8999999999999992, 0.7999999999999993, 0.6999999999999993, 0.6}},
        ZoomCase{"ResetIsExactlyOne", 0.9999999999999992, "zoom-reset", {1.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The failed request still sends 1.2000000000000002, but the stored level stays at 1.1. So the
// next successful choice requests the same factor again instead of skipping ahead.
TEST_F(MenuActions, AFailedZoomLeavesTheLevelForTheNextStep) {
  choose("zoom-in");
  window_->fail_zoom = true;
  choose("zoom-in");
  EXPECT_EQ(zoom_level(), 1.1);
  window_->fail_zoom = false;
  choose("zoom-in");
  EXPECT_EQ(window_->zoom_requests, (std::vector<double>{1.1, 1.2000000000000002, 1.2000000000000002}));
}

// Back, forward and reload only evaluate scripts in the page. An empty `calls` shows that the
// window was not shown, focused or unminimized.
TEST_F(MenuActions, ScriptsRunInTheMainWindowWithoutRaisingIt) {
  choose("back");
  choose("forward");
  choose("reload");
  EXPECT_EQ(window_->scripts, (std::vector<std::string>{"history.back()", "history.forward()",
                                                        "location.reload()"}));
  EXPECT_TRUE(window_->calls.empty());
}

struct IdCase {
  const char* name;
  const char* id;
  std::vector<std::string> navigations;  // in the main window
  std::vector<std::string> opened;       // in the browser
};

class MenuIds : public MenuActions, public ::testing::WithParamInterface<IdCase> {};

// Each id either navigates the main window or hands a URL to the opener. It never evaluates a
// script or zooms, and an id that matches no rule does none of these.
TEST_P(MenuIds, ActAsTheRulesSay) {
  choose(GetParam().id);
  EXPECT_EQ(window_->navigations, GetParam().navigations);
  EXPECT_EQ(fake_.backend->launched_urls(), GetParam().opened);
  EXPECT_TRUE(window_->scripts.empty());
  EXPECT_TRUE(window_->zoom_requests.empty());
}

// Matching is exact and case-sensitive, with no trimming. A trailing space, a capital letter, or a
// missing colon matches nothing. The bare `go:` and `help:` resolve to the root of the base URL.
INSTANTIATE_TEST_SUITE_P(
    Rules, MenuIds,
    ::testing::Values(
        IdCase{"Settings", "settings", {"http://localhost:4310/app/settings"}, {}},
        IdCase{"GoWeek", "go:/app/week", {"http://localhost:4310/app/week"}, {}},
        IdCase{"GoProjects", "go:/app/projects", {"http://localhost:4310/app/projects"}, {}},
        // The bare prefixes pass their length tests.
        IdCase{"GoAlone", "go:", {"http://localhost:4310/"}, {}},
        IdCase{"HelpAnnouncements", "help:/announcements", {}, {"http://localhost:4310/announcements"}},
        IdCase{"HelpContact", "help:/contact", {}, {"http://localhost:4310/contact"}},
        IdCase{"HelpAlone", "help:", {}, {"http://localhost:4310/"}},
        IdCase{"GoWithoutColon", "go/app", {}, {}},
        IdCase{"HelpWithSlash", "help/contact", {}, {}},
        IdCase{"CapitalGo", "Go:/app", {}, {}},
        IdCase{"ExactIdAndASpace", "reload ", {}, {}},
        IdCase{"ZoomInCapital", "Zoom-in", {}, {}},
        IdCase{"Short", "go", {}, {}},
        IdCase{"Empty", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The restart is recorded as soon as `choose` returns, without pumping the backend's queue. So it
// runs inside the menu callback.
TEST_F(MenuActions, RestartToUpdateRestartsInsideTheCall) {
  choose("restart-update");
  ASSERT_EQ(fake_.backend->restarts.size(), 1u);
  EXPECT_EQ(fake_.backend->restarts[0].executable, testing::fake_executable);
}

// Without the set-up, whose background checks could take the one check slot.
TEST(MenuActionsUpdates, CheckForUpdatesRunsAnInteractiveCheck) {
  // No updater is put into the fake backend, so `build_updater` hands back none and the check can
  // only fail. That failing check must still show a dialog.
  auto fake = testing::make_fake_app();
  ASSERT_TRUE(fake.app->add_updater_service());
  handle_menu_event(fake.app, {"check-updates"});
  // The check completes off the test thread, so the test polls the recorded dialogs for up to 30
  // seconds instead of expecting them right away.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.backend->dialogs->dialogs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto shown = fake.backend->dialogs->dialogs();
  ASSERT_EQ(shown.size(), 1u) << "an interactive check reports its outcome";
  EXPECT_EQ(shown[0].title, "Couldn't check for updates");
  // Exactly one updater build shows that the menu item started the only check.
  EXPECT_EQ(fake.backend->updater_builds, 1);
  // Clearing the dialogs drops the unanswered callback, so no application handle is kept alive
  // after the test through a pending dialog.
  fake.backend->dialogs->clear();
}

// `setup_app` is never called here, so the app has no main window. The window-bound ids then do
// nothing, and the zoom level stays at `zoom_reset`.
TEST(MenuActionsWithoutWindow, WindowItemsDoNothingOthersStillAct) {
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  *lock_zoom_level().lock() = zoom_reset;
  auto fake = testing::make_fake_app();
  for (const char* id : {"back", "forward", "reload", "zoom-in", "zoom-out", "zoom-reset", "settings", "go:/app"})
    handle_menu_event(fake.app, {id});
  EXPECT_EQ(*lock_zoom_level().lock(), zoom_reset);
  // Help links do not need a window, because they go to the opener instead of the page.
  handle_menu_event(fake.app, {"help:/contact"});
  EXPECT_EQ(fake.backend->launched_urls(), (std::vector<std::string>{"http://localhost:4310/contact"}));
}

TEST(MenuActionsHelp, AJoinThatFailsOpensNothing) {
  // The help path cannot be joined onto this base URL, and the failed join ends the action before
  // anything is launched.
  ScopedEnv env("ZENTROVA_URL", "mailto:someone@example.com");
  auto fake = testing::make_fake_app();
  handle_menu_event(fake.app, {"help:/contact"});
  EXPECT_TRUE(fake.backend->launched_urls().empty());
}

// The fake opener records the URL and then fails with the message "no handler". The failure is
// reported as one stderr line that names the URL and that message, and nothing else is printed.
TEST(MenuActionsHelp, AnOpenerFailureLeavesOneLine) {
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  auto fake = testing::make_fake_app();
  fake.backend->fail_launch = true;
  ::testing::internal::CaptureStderr();
  handle_menu_event(fake.app, {"help:/announcements"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not open http://localhost:4310/announcements: no handler\n");
}

}  // namespace
}  // namespace zentrova::shell
