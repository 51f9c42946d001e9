/*
 * Tests install_package, which takes a gzip tar archive and puts its bundle in place of the one
 * the BundleTest fixture provides. Good archives must replace the bundle, keep links that stay
 * inside it, and leave exactly one entry in the apps folder. A table of refused archives, built
 * either from a good bundle plus hostile entries or from bad entries alone, must leave the old
 * bundle untouched and write nothing outside it. Other tests inject failing exchange and rename
 * callbacks through InstallOptions, and rewrite entry modes inside packed archives to pin down
 * which permission bits survive unpacking.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "platform/updater/package_install.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

class Install : public testing::BundleTest {
 protected:
  Result<void> install(const std::string& archive, const InstallOptions& options = {}) {
    // Only the archive is filled in; the other two fields of the package argument stay empty in
    // every test.
    return install_package({archive, "", ""}, bundle, options);
  }
};

TEST_F(Install, ReplacesTheBundleAndCleansUp) {
  auto r = install(testing::make_archive(testing::bundle_entries("new")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  // Only checks that some permission bit is set; the Modes table checks exact bits.
  EXPECT_TRUE(fs::status(bundle / "Contents/MacOS/zentrova-desktop").permissions() != fs::perms::none);
  // One entry left means no staging or old copy of the bundle remains beside the new one.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

TEST_F(Install, KeepsLinksThatStayInside) {
  auto entries = testing::bundle_entries("new");
  // A symlink target is relative to the link's own folder, while the hardlink target below is a
  // full archive path.
  entries.push_back({ArchiveEntry::symlink, "Zentrova.app/Contents/Resources/link", "marker"});
  entries.push_back({ArchiveEntry::hardlink, "Zentrova.app/Contents/Resources/copy", "Zentrova.app/Contents/Resources/marker"});
  auto r = install(testing::make_archive(entries));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/link"), "marker");
  // Reading through the symlink and the hard link both yield the new marker text.
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/link"), "new");
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/copy"), "new");
}

struct RefusedCase {
  const char* name;
  std::vector<ArchiveEntry> extra;       // added to a good bundle
  // Used for rows that test the bundle's own layout, where adding a good bundle would hide the
  // fault.
  bool replace = false;                  // the entries alone, no good bundle
};

class Refused : public Install, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LeavesTheBundleUntouched) {
  auto entries = GetParam().replace ? std::vector<ArchiveEntry>{} : testing::bundle_entries("new");
  entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
  auto r = install(testing::make_archive(entries));
  EXPECT_FALSE(r);
  expect_untouched();
  // escaped beside the bundle is where the traversal, link and hardlink rows would write if they
  // were followed.
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
}

// Refused rows include "../Info.plist", which stays inside the bundle; any link target holding
// ".." is rejected, not just ones that leave.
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
        // Each link below resolves inside the tree, but a chain of them need not:
        // a target may neither be absolute nor hold "..".
        RefusedCase{"link_climbing_within",
                    {{ArchiveEntry::symlink, "Zentrova.app/Contents/Resources/link", "../Info.plist"}}},
        RefusedCase{"link_chain_above_the_bundle",
                    {{ArchiveEntry::symlink, "Zentrova.app/Contents/up", ".."},
                     {ArchiveEntry::symlink, "Zentrova.app/Contents/esc", "up/../.."}}},
        RefusedCase{"link_through_a_dot_dot", {{ArchiveEntry::symlink, "Zentrova.app/Contents/x", "MacOS/../../.."}}},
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
  // Plain text is neither gzip nor tar, and the bundle must survive it.
  EXPECT_FALSE(install("this is not an archive"));
  expect_untouched();
}

TEST_F(Install, PutsTheOldBundleBackWhenTheMoveInFails) {
  int calls = 0;
  InstallOptions options;
  // Where the file system cannot exchange, the second move is the new
  // bundle moving in.
  options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  // With exchange always failing, installation falls back to renames; calls reaching 3 shows one
  // more rename runs after the failed move in, the one that puts the old bundle back.
  options.rename = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 2) return EXDEV;
    // Callbacks report success as 0 and failure as an errno value, as the EXDEV and EINVAL returns
    // above do.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(testing::make_archive(testing::bundle_entries("new")), options);
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 3);
  expect_untouched();
}

// Rewrites the archive with the given modes for some of its paths.
std::string with_modes(const std::string& packed, const std::map<std::string, mode_t>& modes) {
  std::string out;
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  // Reads the packed archive from memory and writes a new gzip pax archive into out entry by
  // entry.
  archive_read_open_memory(in, packed.data(), packed.size());
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // Each compressed block is appended to out; returning n tells libarchive the whole block
        // was taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* entry;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    // Matches the full archive pathname exactly, so folder keys need their trailing slash.
    if (auto m = modes.find(archive_entry_pathname(entry)); m != modes.end()) archive_entry_set_perm(entry, m->second);
    archive_write_header(writer, entry);
    const void* block;
    size_t size;
    la_int64_t offset;
    while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) archive_write_data(writer, block, size);
  }
  archive_read_free(in);
  // Closing the writer flushes the gzip trailer into out, so it must come before out is returned.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

struct ModeCase {
  const char* name;
  const char* path;  // inside Zentrova.app
  // packed is the mode stored in the archive; unpacked is the expected mode after install,
  // compared under 07777.
  mode_t packed, unpacked;
};

class Modes : public Install, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, KeepOnlyTheOwnersRwxAndOthersRxAndOpenFolders) {
  auto entries = testing::bundle_entries("new");
  // The Shared folder and file exist only to give the table paths to set modes on beyond the
  // standard bundle entries.
  entries.push_back({ArchiveEntry::folder, "Zentrova.app/Contents/Shared/", "", false});
  entries.push_back({ArchiveEntry::file, "Zentrova.app/Contents/Shared/data", "x", false});
  // The key is the path with the "Zentrova.app/" prefix, matching the pathnames written by
  // make_archive.
  auto packed = with_modes(testing::make_archive(entries), {{std::string("Zentrova.app/") + GetParam().path, GetParam().packed}});
  auto r = install(packed);
  ASSERT_TRUE(r) << r.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat((bundle / GetParam().path).c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so the test sees that they were
  // dropped.
  EXPECT_EQ(st.st_mode & 07777, GetParam().unpacked);
}

// Example rows: 04755 loses setuid and becomes 0755, 0666 loses group and other write and becomes
// 0644, 0600 keeps its owner-only bits, and a folder at 01777 or 0 ends up 0755.
INSTANTIATE_TEST_SUITE_P(
    Table, Modes,
    ::testing::Values(ModeCase{"setuid_executable", "Contents/MacOS/zentrova-desktop", 04755, 0755},
                      ModeCase{"setgid_world_writable", "Contents/Shared/data", 02777, 0755},
                      ModeCase{"world_writable", "Contents/Shared/data", 0777, 0755},
                      ModeCase{"group_and_world_write", "Contents/Resources/marker", 0666, 0644},
                      ModeCase{"private_file", "Contents/Resources/marker", 0600, 0600},
                      ModeCase{"sticky_world_writable_folder", "Contents/Shared/", 01777, 0755},
                      ModeCase{"group_writable_folder", "Contents/Shared/", 0775, 0755},
                      // Every folder opens to all, so that everyone can start the bundle.
                      ModeCase{"private_folder", "Contents/Shared/", 0700, 0755},
                      ModeCase{"folder_without_any_bits", "Contents/Shared/", 0, 0755},
                      ModeCase{"plain_executable", "Contents/MacOS/zentrova-desktop", 0755, 0755}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::platform::updater
