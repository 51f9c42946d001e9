// The restart into an installed update, against the fake platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "fake_backend.hpp"
#include "platform/single_instance.hpp"
#include "updates/restart.hpp"

namespace zentrova::updates {
namespace {

namespace fs = std::filesystem;

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zentrova-restart-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
    bundle = root / "Zentrova.app";
    fs::create_directories(bundle / "Contents/MacOS");
  }
  void TearDown() override { fs::remove_all(root); }

  // The bundle as an update leaves it: its Info.plist may name a new program.
  void install(const std::string& executable) {
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist><dict><key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>";
    auto exe = bundle / "Contents/MacOS" / executable;
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
  }

  void start(const fs::path& executable) {
    backend = std::make_shared<testing::FakeBackend>();
    platform::Builder builder;
    builder.single_instance([this](const platform::AppHandle&, std::vector<std::string> args, std::string) {
      std::lock_guard lock(handed_over_mutex);
      handed_over.push_back(std::move(args));
    });
    auto built = builder.build(context::build_app_context(context::build_asset_table()), backend,
                               platform::LaunchInfo{{}, "/", root / "instance", 2, executable});
    ASSERT_TRUE(built && *built);
    app = *built;
  }

  // Whether a new process would find the instance lock free (and, if so,
  // keeps it when asked to, as a launch in between would).
  bool lock_is_free(bool keep = false) {
    auto taken = platform::SingleInstance::take_back(root / "instance", probe_runtime, [](platform::Handover) {});
    if (!taken) return false;
    if (keep) kept = std::move(*taken);
    return true;
  }

  std::vector<std::vector<std::string>> launches_handed_over() {
    std::lock_guard lock(handed_over_mutex);
    return handed_over;
  }

  fs::path root, bundle;
  std::mutex handed_over_mutex;
  std::vector<std::vector<std::string>> handed_over;
  std::shared_ptr<testing::FakeBackend> backend;
  platform::AppHandle app;
  platform::Runtime probe_runtime{1};
  std::unique_ptr<platform::SingleInstance> kept;
};

TEST_F(Restart, OnTheMainThreadCleansUpOnceAndStartsTheInstalledExecutable) {
  install("zentrova-desktop");
  start(bundle / "Contents/MacOS/zentrova-desktop");
  install("zentrova-next");  // the update renamed the program
  std::vector<int> ran;
  app->add_exit_hook([&] { ran.push_back(1); });
  app->add_exit_hook([&] { ran.push_back(2); });

  restart_to_update(app);
  ASSERT_EQ(backend->restarts.size(), 1u);
  EXPECT_EQ(backend->restarts[0].executable, bundle / "Contents/MacOS/zentrova-next");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // The new process must find the single-instance lock free, or it would hand
  // over to this one and end with it.
  platform::Runtime runtime(1);
  auto next = platform::SingleInstance::start(root / "instance", {}, runtime, [](platform::Handover) {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next) << "the lock was still held when the new process started";

  backend->fail_restart = true;
  restart_to_update(app);
  EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "the clean-up runs once";
}

TEST_F(Restart, AProgramThatCannotStartLeavesTheInstanceWhole) {
  install("zentrova-desktop");
  start(bundle / "Contents/MacOS/zentrova-desktop");
  std::vector<int> ran;
  app->add_exit_hook([&] { ran.push_back(1); });
  app->add_exit_hook([&] { ran.push_back(2); });
  std::vector<bool> free_at_start;
  backend->during_restart = [&] { free_at_start.push_back(lock_is_free()); };
  backend->fail_restart = true;

  restart_to_update(app);
  ASSERT_EQ(backend->restarts.size(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Was: the lock stayed released, and the next launch became a second instance.
  platform::Runtime runtime(1);
  auto later = platform::SingleInstance::start(root / "instance", {{"--later"}, "/"}, runtime,
                                               [](platform::Handover) {});
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_FALSE(*later) << "a later launch became a second instance";
  EXPECT_EQ(launches_handed_over(), (std::vector<std::vector<std::string>>{{"--later"}}));

  // The menu item, the dialog and the command all come here again: the next
  // try cleans up as the first did and finds the lock free for the new process.
  backend->fail_restart = false;
  restart_to_update(app);
  ASSERT_EQ(backend->restarts.size(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(free_at_start, (std::vector<bool>{true, true}));
}

TEST_F(Restart, ALockTakenInTheMeantimeIsReportedNotHandedOver) {
  install("zentrova-desktop");
  start(bundle / "Contents/MacOS/zentrova-desktop");
  backend->during_restart = [&] { ASSERT_TRUE(lock_is_free(/*keep=*/true)); };
  backend->fail_restart = true;
  auto r = app->restart_app();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot start"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("another instance took the lock"), std::string::npos) << r.error().message;
  EXPECT_TRUE(kept) << "the launch that took the lock keeps it";
}

TEST_F(Restart, TheSystemsSpawnReportsAProgramThatCannotStart) {
  // The backend's own start of the new process, in a child of the test: a
  // start that "succeeded" would end the child with status 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto not_a_program = root / "Zentrova.app/Contents/MacOS/zentrova-desktop";
  std::ofstream(not_a_program) << "#!/bin/sh\n";
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EXIT(
      {
        testing::FakeBackend backend;
        auto r = backend.platform::Backend::restart_process(not_a_program);
        bool reported = !r && r.error().message.find(not_a_program.string()) != std::string::npos;
        fs::remove_all(root);  // the child's own folder: it skips TearDown
        std::_Exit(reported ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(Restart, FromAnotherThreadWaitsForTheMainThread) {
  install("zentrova-desktop");
  start(bundle / "Contents/MacOS/zentrova-desktop");
  std::thread([&] { restart_to_update(app); }).join();
  EXPECT_TRUE(backend->restarts.empty());
  backend->pump();
  ASSERT_EQ(backend->restarts.size(), 1u);
  EXPECT_EQ(backend->restarts[0].thread, backend->main_thread);
}

TEST_F(Restart, OutsideABundleStartsTheSameProgram) {
  start(root / "bin/zentrova-desktop");
  restart_to_update(app);
  ASSERT_EQ(backend->restarts.size(), 1u);
  EXPECT_EQ(backend->restarts[0].executable, root / "bin/zentrova-desktop");
}

TEST_F(Restart, KeepsTheBundlePathFromTheStart) {
  // After the swap the kernel names the moved-aside copy; the restart must
  // still use the path the program started from.
  install("zentrova-desktop");
  start(bundle / "Contents/MacOS/zentrova-desktop");
  fs::rename(bundle, root / "aside.app");
  fs::create_directories(bundle / "Contents/MacOS");
  install("zentrova-desktop");
  restart_to_update(app);
  ASSERT_EQ(backend->restarts.size(), 1u);
  EXPECT_EQ(backend->restarts[0].executable, bundle / "Contents/MacOS/zentrova-desktop");
}

}  // namespace
}  // namespace zentrova::updates
