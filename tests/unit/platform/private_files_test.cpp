/*
 * Checks make_private_folder and make_private_file in a fresh temporary folder per test: folders
 * must end up 0700 and files 0600, and existing ones are narrowed. Misplaced files and symbolic
 * links are refused, or a link to a folder is followed, as the ExistingFolder choice allows. The
 * fixture forces a 022 umask, so any 0700 or 0600 mode seen comes from the functions and not from
 * the mask.
 */
#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode, not its target's, and the 0 returned on failure makes every
// mode comparison fail. Masking with 07777 keeps the setuid, setgid and sticky bits, so a stray
// special bit fails too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zentrova-private-XXXXXX";
    // mkdtemp creates the folder with mode 0700, which the first test relies on to show that an
    // existing parent keeps its mode.
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    // The usual mask, under which plain creation gives 0755 folders and 0644 files.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(root_);
  }
  fs::path root_;
  mode_t old_mask_ = 0;
};

TEST_F(PrivateFilesTest, CreatesTheFolderAndItsMissingParentsPrivate) {
  const auto folder = root_ / "share" / "app";
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(root_ / "share"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(root_), 0700u) << "an existing parent is left as it was";
}

TEST_F(PrivateFilesTest, NarrowsAFolderThatOthersCouldRead) {
  const auto folder = root_ / "app";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateFilesTest, RefusesAFileWhereTheFolderShouldBe) {
  const auto folder = root_ / "app";
  // A regular file sits where the folder should be created.
  std::ofstream(folder) << "x";
  EXPECT_FALSE(make_private_folder(folder));
}

TEST_F(PrivateFilesTest, ALinkToAFolderIsTakenUnlessOnlyAnOwnFolderWill) {
  const auto target = root_ / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  const auto folder = root_ / "app";
  fs::create_directory_symlink(target, folder);

  // With own_only the link is refused before its target is touched; the default call follows the
  // link and narrows the target itself.
  EXPECT_FALSE(make_private_folder(folder, ExistingFolder::own_only));
  EXPECT_EQ(mode_of(target), 0755u) << "a refused link's target is left alone";

  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(target), 0700u);
}

TEST_F(PrivateFilesTest, AFolderOfAnotherUserIsRefusedWhenOnlyAnOwnFolderWill) {
  // Changing a folder's owner to another user needs root, so the test is skipped for everyone
  // else.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that another user owns";
  const auto folder = root_ / "app";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  constexpr uid_t nobody = 65534;
  // Gives the folder to uid 65534 while it keeps mode 0755, so it exists but is not the caller's.
  ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);

  EXPECT_FALSE(make_private_folder(folder, ExistingFolder::own_only));
  EXPECT_EQ(mode_of(folder), 0755u) << "a refused folder is left alone";
}

TEST_F(PrivateFilesTest, CreatesAMissingFileEmptyAndPrivate) {
  const auto file = root_ / "cookies.sqlite";
  // A missing file is created rather than refused.
  ASSERT_TRUE(make_private_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(content_of(file), "");
}

TEST_F(PrivateFilesTest, NarrowsAnExistingFileAndKeepsWhatItHolds) {
  const auto file = root_ / "cookies.sqlite";
  std::ofstream(file) << "sessions";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(make_private_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(content_of(file), "sessions");
}

TEST_F(PrivateFilesTest, RefusesALinkAndLeavesItsTargetAlone) {
  const auto target = root_ / "elsewhere";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0644);
  const auto file = root_ / "cookies.sqlite";
  fs::create_symlink(target, file);
  // A link is refused even though its target is an ordinary file the caller owns.
  EXPECT_FALSE(make_private_file(file));
  EXPECT_EQ(mode_of(target), 0644u);
}

}  // namespace
}  // namespace zentrova::platform
