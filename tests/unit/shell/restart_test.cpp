// The restart into an installed update, against the fake platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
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
    builder.single_instance([](const platform::AppHandle&, std::vector<std::string>, std::string) {});
    auto built = builder.build(context::build_app_context(context::build_asset_table()), backend,
                               platform::LaunchInfo{{}, "/", root / "instance", 2, executable});
    ASSERT_TRUE(built && *built);
    app = *built;
  }

  fs::path root, bundle;
  std::shared_ptr<testing::FakeBackend> backend;
  platform::AppHandle app;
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
