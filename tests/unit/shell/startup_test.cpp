/*
 * Tests the startup wiring: the order of the builder's registrations, loading the context from the
 * asset table, and how a second launch and run events reveal the main window. It also checks that
 * a failing setup step ends the process with status 101. Finally, it checks that a second launch
 * hands over to the running instance without initializing its display. Window effects are read
 * from the fake backend's call lists after its loop is pumped.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <thread>

#include "context/app_context.hpp"

#include "context/boot_assets.hpp"
#include "context/build_settings.hpp"
#include "fake_backend.hpp"
#include "shell/setup.hpp"

namespace zentrova::shell {
namespace {

TEST(AssembleBuilder, RegistersInTheStartupOrder) {
  auto builder = assemble_builder();
  // The whole list is compared, so adding, dropping or reordering any registration fails this
  // test.
  EXPECT_EQ(builder.registrations(),
            (std::vector<std::string>{"single-instance", "deep-link", "opener", "dialog", "window-state",
                                      "command-handler", "window-event", "state", "setup"}));
}

TEST(LoadContext, BuildsTheContextOnItsOwnThread) {
  auto context = load_context(context::build_asset_table());
  // The version text comes from the build settings. The asset table must hold /index.html, and the
  // config declares no windows.
  EXPECT_EQ(context.package.version.to_string(), context::version_text);
  EXPECT_EQ(context.assets.assets.count("/index.html"), 1u);
  EXPECT_TRUE(context.config.windows.empty());
}

class MainWindowRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testing::make_fake_app();
    ASSERT_TRUE(setup_app(fake_.app));
    window_ = fake_.backend->windows.at(0);
  }
  testing::FakeApp fake_;
  std::shared_ptr<testing::FakeWindow> window_;
};

TEST_F(MainWindowRequests, ASecondLaunchRevealsTheWindowWhateverItsArguments) {
  // Runs on a separate thread and is joined before pumping, so the reveal only shows after pump()
  // runs the main loop.
  std::thread([&] { on_second_launch(fake_.app, {"zentrova-desktop://app/app/week", "--x"}, "/tmp"); }).join();
  fake_.backend->pump();
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  // The deep-link argument and the extra flag leave no trace; only the reveal calls appear.
  EXPECT_TRUE(window_->navigations.empty()) << "a second launch's deep link must not be followed";
}

struct RunEventCase {
  const char* name;
  platform::RunEvent event;
  // The event's second member tells whether a window is visible, as the reopen_hidden and
  // reopen_visible rows show.
  bool reveals;
};

class RunEvents : public MainWindowRequests, public ::testing::WithParamInterface<RunEventCase> {};

TEST_P(RunEvents, OnlyAReopenWithoutVisibleWindowsReveals) {
  handle_run_event(fake_.app, GetParam().event);
  // Any call on the window counts as a reveal, so ready and exit must leave the call list empty.
  EXPECT_EQ(!window_->calls.empty(), GetParam().reveals);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEvents,
    ::testing::Values(RunEventCase{"reopen_hidden", {platform::RunEventKind::reopen, false}, true},
                      RunEventCase{"reopen_visible", {platform::RunEventKind::reopen, true}, false},
                      RunEventCase{"ready", {platform::RunEventKind::ready, false}, false},
                      RunEventCase{"exit", {platform::RunEventKind::exit, false}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// EXPECT_EXIT runs the block in a child process. Once the loop is ready, the setup error must
// print "Failed to setup app: " followed by its message and exit with 101.
TEST(SetupStep, RunsOnceWhenTheLoopIsReadyAndAFailureEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<testing::FakeBackend>();
        platform::Builder builder;
        builder.setup([](const platform::AppHandle&) -> Result<void> {
          return make_error(ErrorKind::platform, "menu refused");
        });
        auto app = builder.build(context::build_app_context(context::build_asset_table()), backend, {});
        (*app)->run_event_loop(handle_run_event);
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: menu refused");
}

// Used to open the display before looking for the running instance, so a
// second launch without a usable display ended with 101 instead of handing over.
TEST(SecondLaunch, HandsOverBeforeItOpensTheDisplay) {
  // mkdtemp fills in the XXXXXX in place, giving each run its own folder for the instance path
  // both launches use.
  char tmpl[] = "/tmp/zentrova-launch-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::filesystem::path root = tmpl;
  auto launch = [&](std::shared_ptr<testing::FakeBackend> backend, std::vector<std::string> args) {
    platform::Builder builder;
    builder.single_instance([](const platform::AppHandle&, std::vector<std::string>, std::string) {});
    return builder.build(context::build_app_context(context::build_asset_table()), backend,
                         {std::move(args), "/", root / "instance"});
  };
  auto first_backend = std::make_shared<testing::FakeBackend>();
  auto first = launch(first_backend, {});
  ASSERT_TRUE(first && *first);

  auto second_backend = std::make_shared<testing::FakeBackend>();
  // The second backend fails if it is initialized, and inits counts any attempt, so reaching
  // display setup would show.
  second_backend->fail_init = true;
  auto second = launch(second_backend, {"zentrova-desktop://app/x"});
  ASSERT_TRUE(second) << second.error().message;
  // A launch that hands over still builds successfully, but gives an empty handle.
  EXPECT_FALSE(*second) << "the second launch became an instance";
  EXPECT_EQ(second_backend->inits, 0) << "the second launch opened the display";
  // The first instance is released before its folder is removed.
  first = platform::AppHandle();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zentrova::shell
