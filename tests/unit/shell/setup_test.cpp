/*
 * Tests setup_app and its helpers: the boot URL that carries the start page as a form-encoded
 * target, the main window's settings, the start page taken from the origin of ZENTROVA_URL,
 * updater registration, and the fatal exit on an address that cannot be a base. The RenameBundle
 * fixture builds throwaway bundle trees in a temporary folder to check that rename_bundle moves
 * only the exact download name to the proper one and otherwise leaves the bundle where it is.
 */
#include "shell/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "context/build_settings.hpp"
#include "fake_backend.hpp"
#include "support/read_only_folder.hpp"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(BootUrl, CarriesTheStartPageFormEncoded) {
  // Parsing turns the space into %20; form-encoding then turns % into %25, giving %2520, along
  // with ':' to %3A, '/' to %2F, '?' to %3F and '=' to %3D.
  auto start = url::parse("http://localhost:4310/app?x=a b");
  ASSERT_TRUE(start);
  EXPECT_EQ(boot_url(*start).href(),
            "zentrova://localhost/index.html?target=http%3A%2F%2Flocalhost%3A4310%2Fapp%3Fx%3Da%2520b");
}

TEST(SetupApp, OpensTheMainWindowOnTheBootPage) {
  // With the variable unset the built-in service origin is used, and the target is that origin
  // plus "/app".
  ScopedEnv env("ZENTROVA_URL", nullptr);
  auto fake = testing::make_fake_app();
  ASSERT_TRUE(setup_app(fake.app));
  ASSERT_EQ(fake.backend->windows.size(), 1u);
  const auto& s = fake.backend->windows[0]->settings;
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(fake.app->find_webview_window("main"), fake.backend->windows[0]);
  std::string target = std::string(context::service_origin) + "/app";
  std::string encoded;
  // Only ':' and '/' are re-encoded, so this expectation holds only while the service origin
  // contains no other character that form-encoding changes.
  for (char c : target) encoded += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  EXPECT_EQ(s.url.href(), "zentrova://localhost/index.html?target=" + encoded);
  EXPECT_EQ(s.title, "Zentrova");
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 820);
  EXPECT_EQ(s.min_width, 820);
  EXPECT_EQ(s.min_height, 560);
  EXPECT_TRUE(s.centered);
  EXPECT_FALSE(s.drag_drop_handler);
  EXPECT_EQ(s.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "ZentrovaDesktop/" + std::string(context::version_text));
  EXPECT_TRUE(s.on_navigation);
  EXPECT_TRUE(s.on_new_window);
}

// Before setup the updater service is missing; real_updater makes the fake build a real updater
// from the settings setup_app registered.
TEST(SetupApp, RegistersTheUpdaterFromTheConfiguration) {
  auto fake = testing::make_fake_app();
  auto before = fake.app->build_updater();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "the updater service is not registered");
  ASSERT_TRUE(setup_app(fake.app));
  // Built as the program builds it, from the configuration's settings.
  fake.backend->real_updater = true;
  auto after = fake.app->build_updater();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(*after);
}

TEST(SetupApp, TakesTheStartPageFromZentrovaUrl) {
  // The path and query of ZENTROVA_URL are dropped: only its origin is kept, and "/app" is
  // appended.
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310/ignored/path?q");
  auto fake = testing::make_fake_app();
  ASSERT_TRUE(setup_app(fake.app));
  EXPECT_EQ(fake.backend->windows.at(0)->settings.url.href(),
            "zentrova://localhost/index.html?target=http%3A%2F%2Flocalhost%3A4310%2Fapp");
}

// The second call fails because a window labelled "main" already exists.
TEST(SetupApp, ASecondMainWindowIsAnError) {
  auto fake = testing::make_fake_app();
  ASSERT_TRUE(setup_app(fake.app));
  EXPECT_FALSE(setup_app(fake.app));
}

using SetupAppDeathTest = ::testing::Test;

// The variable is set inside the death-test child, so the parent's environment is untouched; the
// child must exit with code 101 and stderr starting "app url: ".
TEST_F(SetupAppDeathTest, AnAddressThatCannotBeABaseEndsTheStart) {
  EXPECT_EXIT(
      {
        ::setenv("ZENTROVA_URL", "mailto:someone@example.com", 1);
        auto fake = testing::make_fake_app();
        (void)setup_app(fake.app);
      },
      ::testing::ExitedWithCode(101), "^app url: ");
}

class RenameBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own root that TearDown removes.
    char tmpl[] = "/tmp/zentrova-bundle-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns the executable path inside the new bundle, the form rename_bundle takes as its second
  // argument.
  fs::path make_bundle(const std::string& name) {
    auto exe = root_ / name / "Contents" / "MacOS" / "zentrova-desktop";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n";
    return exe;
  }

  fs::path root_;
};

TEST_F(RenameBundle, MovesTheDownloadNameToTheProperOne) {
  auto exe = make_bundle("Zentrova for Mac.app");
  // On success the result is the executable's path inside the renamed bundle, ready for a
  // relaunch.
  auto relaunch = rename_bundle(root_ / "Zentrova for Mac.app", exe);
  ASSERT_TRUE(relaunch);
  EXPECT_EQ(*relaunch, root_ / "Zentrova.app" / "Contents" / "MacOS" / "zentrova-desktop");
  EXPECT_TRUE(fs::exists(*relaunch));
  EXPECT_FALSE(fs::exists(root_ / "Zentrova for Mac.app"));
}

// An existing target is never overwritten: the result is empty and the original executable stays.
TEST_F(RenameBundle, KeepsTheNameWhenTheTargetIsTaken) {
  auto exe = make_bundle("Zentrova for Mac.app");
  make_bundle("Zentrova.app");
  EXPECT_FALSE(rename_bundle(root_ / "Zentrova for Mac.app", exe));
  EXPECT_TRUE(fs::exists(exe));
}

TEST_F(RenameBundle, KeepsOtherNames) {
  // The match is exact and case-sensitive; a numbered copy or a bundle already under the proper
  // name is left alone.
  for (const char* name : {"zentrova for mac.app", "Zentrova for Mac 2.app", "Zentrova.app"}) {
    auto exe = make_bundle(name);
    EXPECT_FALSE(rename_bundle(root_ / name, exe)) << name;
    EXPECT_TRUE(fs::exists(exe)) << name;
  }
}

TEST_F(RenameBundle, AFailedRenameKeepsTheName) {
  auto exe = make_bundle("Zentrova for Mac.app");
  {
    test::ReadOnlyFolder folder(root_);
    // The folder is confirmed read-only first, so the failure below comes from the rename and not
    // from a missing bundle.
    ASSERT_FALSE(folder.writable());
    EXPECT_FALSE(rename_bundle(root_ / "Zentrova for Mac.app", exe));
  }
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(root_ / "Zentrova.app"));
}

}  // namespace
}  // namespace zentrova::shell
