#include <gtest/gtest.h>

#include <cerrno>

#include "platform/updater/package_install.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

class Install : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_bundle(bundle, "old"); }

  // Nothing beside the bundle may be left over, and the bundle is the old one.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(testing::snapshot(bundle), before);
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(apps)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Zentrova.app"});
  }

  testing::TempDir dir;
  fs::path apps = dir.path() / "apps";
  fs::path bundle = apps / "Zentrova.app";
};

TEST_F(Install, ReplacesTheBundleAndCleansUp) {
  auto r = install_package(testing::make_archive(testing::bundle_entries("new")), bundle);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  EXPECT_TRUE(fs::status(bundle / "Contents/MacOS/zentrova-desktop").permissions() != fs::perms::none);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

TEST_F(Install, KeepsLinksThatStayInside) {
  auto entries = testing::bundle_entries("new");
  entries.push_back({ArchiveEntry::symlink, "Zentrova.app/Contents/Resources/link", "../Info.plist"});
  entries.push_back({ArchiveEntry::hardlink, "Zentrova.app/Contents/Resources/copy", "Zentrova.app/Contents/Resources/marker"});
  auto r = install_package(testing::make_archive(entries), bundle);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/link"), "../Info.plist");
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/copy"), "new");
}

struct RefusedCase {
  const char* name;
  std::vector<ArchiveEntry> extra;       // added to a good bundle
  bool replace = false;                  // the entries alone, no good bundle
};

class Refused : public Install, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LeavesTheBundleUntouched) {
  auto before = testing::snapshot(bundle);
  auto entries = GetParam().replace ? std::vector<ArchiveEntry>{} : testing::bundle_entries("new");
  entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
  auto r = install_package(testing::make_archive(entries), bundle);
  EXPECT_FALSE(r);
  expect_untouched(before);
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"traversal", {{ArchiveEntry::file, "Zentrova.app/../../escaped", "x"}}},
        RefusedCase{"absolute", {{ArchiveEntry::file, "/tmp/zentrova-escaped", "x"}}},
        RefusedCase{"link_outside", {{ArchiveEntry::symlink, "Zentrova.app/Contents/out", "../../escaped"}}},
        RefusedCase{"link_absolute", {{ArchiveEntry::symlink, "Zentrova.app/Contents/out", "/etc"}}},
        RefusedCase{"write_through_link",
                    {{ArchiveEntry::symlink, "Zentrova.app/Contents/up", ".."},
                     {ArchiveEntry::file, "Zentrova.app/Contents/up/../escaped", "x"}}},
        RefusedCase{"hardlink_outside", {{ArchiveEntry::hardlink, "Zentrova.app/Contents/h", "../escaped"}}},
        RefusedCase{"special_file", {{ArchiveEntry::fifo, "Zentrova.app/Contents/fifo", ""}}},
        RefusedCase{"two_top_folders", {{ArchiveEntry::file, "Other.app/Contents/Info.plist", "x"}}},
        RefusedCase{"no_top_folder",
                    {{ArchiveEntry::file, "Info.plist", "<key>CFBundleExecutable</key><string>x</string>"}},
                    true},
        RefusedCase{"empty", {}, true},
        RefusedCase{"no_executable",
                    {{ArchiveEntry::file, "Zentrova.app/Contents/Info.plist",
                      "<key>CFBundleExecutable</key><string>missing</string>"}},
                    true},
        RefusedCase{"executable_outside_name",
                    {{ArchiveEntry::file, "Zentrova.app/Contents/Info.plist",
                      "<key>CFBundleExecutable</key><string>../../sh</string>"}},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, RefusesWhatIsNoGzipTar) {
  auto before = testing::snapshot(bundle);
  EXPECT_FALSE(install_package("this is not an archive", bundle));
  expect_untouched(before);
}

TEST_F(Install, PutsTheOldBundleBackWhenTheMoveInFails) {
  auto before = testing::snapshot(bundle);
  int calls = 0;
  InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    // The second move is the new bundle moving in.
    if (++calls == 2) return EXDEV;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install_package(testing::make_archive(testing::bundle_entries("new")), bundle, options);
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 3);
  expect_untouched(before);
}

class Privileged : public Install {
 protected:
  InstallOptions refuse_moves(std::vector<std::string>* seen, bool run_for_real) {
    InstallOptions options;
    options.rename = [](const fs::path&, const fs::path&) { return EACCES; };
    options.run_elevated = [seen, run_for_real](const std::vector<std::string>& argv) {
      *seen = argv;
      if (!run_for_real) return 126;  // the user cancelled the prompt
      // The same argument vector without pkexec: the script does the swap.
      return testing::run(std::vector<std::string>(argv.begin() + 1, argv.end()));
    };
    return options;
  }
};

TEST_F(Privileged, PassesThePathsAsArgumentsAndSwaps) {
  // A path that a shell string would misread.
  fs::path odd = apps / "it's \"$(touch pwned)\" ;.app";
  fs::rename(bundle, odd);
  std::vector<std::string> argv;
  auto r = install_package(testing::make_archive(testing::bundle_entries("new")), odd, refuse_moves(&argv, true));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[5], odd.string());
  EXPECT_EQ(testing::read_file(odd / "Contents/Resources/marker"), "new");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(argv[7]));
  EXPECT_FALSE(fs::exists(argv[6]));
}

TEST_F(Privileged, ACancelledPromptLeavesTheBundle) {
  auto before = testing::snapshot(bundle);
  std::vector<std::string> argv;
  auto r = install_package(testing::make_archive(testing::bundle_entries("new")), bundle, refuse_moves(&argv, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, privileged_move_failed_text);
  expect_untouched(before);
}

}  // namespace
}  // namespace zentrova::platform::updater
