// The install that needs an administrator: the user side hands files to the
// bundle's own executable under pkexec, and the root side checks everything
// it is handed. The tests run the root side in-process in place of pkexec
// (CI runs as root), with keys and packages made here.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/unique_fd.hpp"
#include "platform/updater/privileged_install.hpp"
#include "platform/updater/updater.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::MinisignKey;

constexpr uid_t other_user = 65534;  // nobody
const std::string exe_name = "zentrova-desktop";

testing::TestKeys& keys() { return testing::test_keys(); }

// A release package: the test bundle whose Info.plist also names a version.
std::string release_package(const std::string& marker, const std::string& version,
                            std::vector<ArchiveEntry> extra = {}) {
  auto entries = testing::bundle_entries(marker);
  for (auto& e : entries)
    if (e.path == "Zentrova.app/Contents/Info.plist")
      e.content = "<plist><dict><key>CFBundleExecutable</key><string>" + exe_name +
                  "</string><key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>";
  entries.insert(entries.end(), extra.begin(), extra.end());
  return testing::make_archive(entries);
}

std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  return out;
}

// Fails the rename calls whose numbers are listed (1: the bundle aside,
// 2: the new one in, 3: the previous one back), does the others.
RenameFn failing_renames(std::vector<int> failing, int* calls) {
  return [failing, calls](const fs::path& from, const fs::path& to) {
    ++*calls;
    if (std::find(failing.begin(), failing.end(), *calls) != failing.end()) return EIO;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
}

void set(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
  EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
}

struct AclFree {
  void operator()(void* acl) const { acl_free(acl); }
};

// As `setfacl --set <text>`: the whole access list, mask included.
void set_acl(const fs::path& p, const char* text) {
  std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> acl(acl_from_text(text));
  ASSERT_TRUE(acl) << text;
  EXPECT_EQ(acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl.get()), 0) << p << ": " << std::strerror(errno);
}

// Reads access lists as a file system that keeps none does (ENOTSUP), or
// fails for another reason: each read answers `err` and is counted.
AccessListFn access_lists_answering(int err, int* reads) {
  return [err, reads](const fs::path&) -> acl_t {
    ++*reads;
    errno = err;
    return nullptr;
  };
}

// The other end of a FIFO, held open: an open() for reading that should
// never happen then returns instead of waiting for a writer, and its reads
// get a byte and then the end, so a wrong open fails its row by name and
// not by CTest's time limit.
class FifoPeer {
 public:
  explicit FifoPeer(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    EXPECT_TRUE(fd_) << fifo << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd_.get(), "x", 1), 1);
    // Once a reader has taken the byte, the end follows.
    watcher_ = std::thread([this] {
      int pending = 1;
      while (!stop_ && ::ioctl(fd_.get(), FIONREAD, &pending) == 0 && pending > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fd_.reset();
    });
  }
  ~FifoPeer() {
    stop_ = true;
    watcher_.join();
  }
  FifoPeer(const FifoPeer&) = delete;
  FifoPeer& operator=(const FifoPeer&) = delete;

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    testing::make_bundle(bundle, "old");
    before = testing::snapshot(bundle);
  }

  // What the user side leaves for the root side.
  InstallRequest hand_over(const std::string& package, const std::string& signature, const std::string& version) {
    testing::write_file(handed / "package.tar.gz", package);
    testing::write_file(handed / "package.tar.gz.sig", signature);
    return {bundle, handed / "package.tar.gz", handed / "package.tar.gz.sig", version};
  }
  InstallRequest signed_release(const std::string& version = "0.1.12") {
    auto package = release_package("new", version);
    return hand_over(package, keys().ours.sign(package, ""), version);
  }

  RootSide root_side(InstallOptions options = {}, uid_t caller = 0) {
    return {bundle / "Contents/MacOS" / exe_name, *parse_version("0.1.11"), keys().ours.public_setting(), caller,
            std::move(options)};
  }

  std::vector<std::string> beside_bundle() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_untouched() {
    EXPECT_EQ(testing::snapshot(bundle), before);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"});
  }

  // A FIFO at `p` whose other end this test holds.
  fs::path make_fifo(const fs::path& p, mode_t mode) {
    EXPECT_EQ(::mkfifo(p.c_str(), mode), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    fifo_peers.push_back(std::make_unique<FifoPeer>(p));
    return p;
  }

  testing::TempDir dir;
  fs::path apps = dir.path() / "apps";
  fs::path bundle = apps / "Zentrova.app";
  fs::path handed = dir.path() / "handed";
  std::map<std::string, std::string> before;
  std::vector<std::unique_ptr<FifoPeer>> fifo_peers;
};

// The root side.

using RootInstall = Fixture;

TEST_F(RootInstall, InstallsAVerifiedNewerReleaseFromAFreshPrivateFolder) {
  // A folder planted beside the bundle under the staging name is never used.
  auto planted = apps / ".Zentrova.app.install-AAAAAA";
  testing::make_bundle(planted / "new", "planted");
  fs::path staging;
  struct stat st {};
  InstallOptions options;
  options.exchange = [&](const fs::path& unpacked, const fs::path& into) {
    staging = unpacked.parent_path();
    EXPECT_EQ(::stat(staging.c_str(), &st), 0);
    return exchange_paths(unpacked, into);
  };
  auto r = install_as_root(signed_release(), root_side(options));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  EXPECT_NE(staging, planted);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(testing::read_file(planted / "new/Contents/Resources/marker"), "planted");
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{".Zentrova.app.install-AAAAAA", "Zentrova.app"}));
}

struct RootRefusal {
  const char* name;
  const char* reason;  // part of the error
  std::function<InstallRequest(Fixture&)> make;
  uid_t caller = 0;
};

class RootRefusals : public Fixture, public ::testing::WithParamInterface<RootRefusal> {};

TEST_P(RootRefusals, LeaveTheBundleUntouched) {
  auto request = GetParam().make(*this);
  auto r = install_as_root(request, root_side({}, GetParam().caller));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(GetParam().reason), std::string::npos) << r.error().message;
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootRefusals,
    ::testing::Values(
        // Between the user side and the root side, any process of the user
        // may change what was handed over: the root side checks what it reads.
        RootRefusal{"package_replaced_after_signing", "The signature verification failed",
                    [](Fixture& f) {
                      auto signature = keys().ours.sign(release_package("new", "0.1.12"), "");
                      return f.hand_over(release_package("evil", "0.1.12"), signature, "0.1.12");
                    }},
        RootRefusal{"signed_with_another_key", "The signature was created with a different key",
                    [](Fixture& f) {
                      auto package = release_package("evil", "0.1.12");
                      return f.hand_over(package, keys().other.sign(package, ""), "0.1.12");
                    }},
        RootRefusal{
            "signature_not_minisign", "Invalid encoding in minisign data",
            [](Fixture& f) { return f.hand_over(release_package("evil", "0.1.12"), "bm90IGEgc2ln", "0.1.12"); }},
        RootRefusal{"older_release", "0.1.10 is not newer than the installed 0.1.11", [](Fixture& f) { return f.signed_release("0.1.10"); }},
        RootRefusal{"same_release", "0.1.11 is not newer than the installed 0.1.11", [](Fixture& f) { return f.signed_release("0.1.11"); }},
        RootRefusal{"offered_above_the_version_inside", "holds version 0.1.10, not 0.1.12",
                    [](Fixture& f) {
                      auto package = release_package("old-release", "0.1.10");
                      return f.hand_over(package, keys().ours.sign(package, ""), "0.1.12");
                    }},
        RootRefusal{"signed_for_another_version", "signed for version 0.1.13",
                    [](Fixture& f) {
                      auto package = release_package("new", "0.1.12");
                      return f.hand_over(package, keys().ours.sign(package, "version:0.1.13"), "0.1.12");
                    }},
        RootRefusal{"no_version_inside", "names no CFBundleShortVersionString",
                    [](Fixture& f) {
                      auto package = testing::make_archive(testing::bundle_entries("new"));
                      return f.hand_over(package, keys().ours.sign(package, ""), "0.1.12");
                    }},
        RootRefusal{"no_executable_inside", "is not an application bundle",
                    [](Fixture& f) {
                      auto package =
                          testing::make_archive({{ArchiveEntry::file, "Zentrova.app/Contents/Info.plist",
                                                  "<key>CFBundleExecutable</key><string>missing</string>"
                                                  "<key>CFBundleShortVersionString</key><string>0.1.12</string>"}});
                      return f.hand_over(package, keys().ours.sign(package, ""), "0.1.12");
                    }},
        RootRefusal{"link_above_the_bundle", "unsafe entry: Zentrova.app/Contents/up",
                    [](Fixture& f) {
                      auto package =
                          release_package("new", "0.1.12",
                                          {{ArchiveEntry::symlink, "Zentrova.app/Contents/up", ".."},
                                           {ArchiveEntry::symlink, "Zentrova.app/Contents/esc", "up/../.."}});
                      return f.hand_over(package, keys().ours.sign(package, ""), "0.1.12");
                    }},
        RootRefusal{"another_bundle", "is not the bundle this program runs from",
                    [](Fixture& f) {
                      auto request = f.signed_release();
                      request.bundle = f.dir.path() / "elsewhere/Zentrova.app";
                      testing::make_bundle(request.bundle, "elsewhere");
                      return request;
                    }},
        RootRefusal{"package_is_a_pipe", unusable_file_reason.data(),
                    [](Fixture& f) {
                      auto request = f.signed_release();
                      fs::remove(request.package_file);
                      f.make_fifo(request.package_file, 0600);
                      return request;
                    }},
        RootRefusal{"package_missing", unusable_file_reason.data(),
                    [](Fixture& f) {
                      auto request = f.signed_release();
                      fs::remove(request.package_file);
                      return request;
                    }},
        RootRefusal{"executable_changeable_by_the_caller", "can be changed by user 65534",
                    [](Fixture& f) {
                      EXPECT_EQ(::chown((f.bundle / "Contents/MacOS" / exe_name).c_str(), other_user, 0), 0);
                      return f.signed_release();
                    },
                    other_user},
        // Root would delete a tree holding a folder the user can change.
        RootRefusal{"a_folder_of_the_bundle_changeable_by_the_caller", "Contents/Resources can be changed by user 65534",
                    [](Fixture& f) {
                      EXPECT_EQ(::chown((f.bundle / "Contents/Resources").c_str(), other_user, 0), 0);
                      return f.signed_release();
                    },
                    other_user},
        RootRefusal{"a_folder_above_writable_through_its_access_list", "apps can be changed by user 65534",
                    [](Fixture& f) {
                      set_acl(f.apps, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
                      return f.signed_release();
                    },
                    other_user}),
    [](const auto& info) { return std::string(info.param.name); });

// What the root side reads: only regular files that the calling user could
// read, opened without following a final link or opening a device or FIFO,
// and every other file refused with one text, so that nothing can be learnt
// about files the user cannot see.

// Whether the kernel reports opens by O_PATH to inotify (older kernels did);
// where it does, only reads can be watched.
bool path_opens_are_silent() {
  static const bool silent = [] {
    testing::TempDir scratch;
    auto file = scratch.path() / "probe";
    testing::write_file(file, "x");
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || ::inotify_add_watch(watch.get(), file.c_str(), IN_OPEN) < 0) return false;
    UniqueFd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    char events[4096];
    return ::read(watch.get(), events, sizeof events) < 0;
  }();
  return silent;
}

// Records every open (where it can be seen) and read of the files it watches.
class AccessWatch {
 public:
  AccessWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  void add(const fs::path& p) {
    uint32_t mask = IN_ACCESS | (path_opens_are_silent() ? IN_OPEN : 0);
    ASSERT_GE(::inotify_add_watch(fd_.get(), p.c_str(), mask), 0) << p;
  }
  bool saw_nothing() {
    char events[4096];
    return ::read(fd_.get(), events, sizeof events) < 0 && errno == EAGAIN;
  }

 private:
  UniqueFd fd_;
};

// The user side hands over its files in a folder of its own; the fixture's
// folder is opened up so that the caller can reach that far at all.
struct CallerFiles : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  InstallRequest handed_by_the_caller() {
    auto request = signed_release();
    for (const auto& p : {handed, request.package_file, request.signature_file})
      EXPECT_EQ(::chown(p.c_str(), other_user, other_user), 0);
    EXPECT_EQ(::chmod(handed.c_str(), 0700), 0);
    return request;
  }
  // Another file of the same bytes, placed as the row says.
  fs::path secret(const std::string& content = "s3cr3t:$6$salt$hash:19000:0:99999:7:::") {
    auto p = dir.path() / "secret";
    testing::write_file(p, content);
    EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
    return p;
  }
};

TEST_F(CallerFiles, TheCallersOwnFilesInstall) {
  auto r = install_as_root(handed_by_the_caller(), root_side({}, other_user));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
}

TEST_F(CallerFiles, FilesTheCallerMayReadThroughAnAccessListInstall) {
  // Root's own files, 0600, that the access list lets the caller read.
  auto request = signed_release();
  for (const auto& p : {request.package_file, request.signature_file}) {
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    set_acl(p, "u::rw-,u:65534:r--,g::---,m::r--,o::---");
  }
  ASSERT_EQ(::chmod(handed.c_str(), 0755), 0);
  auto r = install_as_root(request, root_side({}, other_user));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
}

// Joins the calling thread, and the threads it starts, to one more group:
// Linux keeps groups per thread. False when the kernel refused.
bool join_group(gid_t group) {
#ifdef SYS_setgroups32
  constexpr long setgroups_call = SYS_setgroups32;
#else
  constexpr long setgroups_call = SYS_setgroups;
#endif
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
  int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  groups.push_back(group);
  return ::syscall(setgroups_call, groups.size(), groups.data()) == 0;
}

TEST_F(CallerFiles, AFileOnlyAGroupOfTheRootSidesCanReadIsRefused) {
  // pkexec starts the root side with root's own groups; the caller belongs to
  // none of them and reads as itself, its groups and nothing else.
  constexpr gid_t roots_group = 4242;
  auto request = handed_by_the_caller();
  ASSERT_EQ(::chown(request.package_file.c_str(), 0, roots_group), 0);
  ASSERT_EQ(::chmod(request.package_file.c_str(), 0640), 0);
  std::optional<Result<void>> r;
  std::thread([&] {
    if (join_group(roots_group)) r = install_as_root(request, root_side({}, other_user));
  }).join();
  ASSERT_TRUE(r) << "the root side's thread could not join the group";
  ASSERT_FALSE(*r) << "read with the root side's groups";
  EXPECT_EQ(r->error().message,
            "cannot use " + request.package_file.string() + ": " + std::string(unusable_file_reason));
  expect_untouched();
}

struct Unusable {
  const char* name;
  // Puts the file (or not) and returns the path to hand over in place of the
  // real one, holding `bytes`; adds what it made to the watch.
  std::function<fs::path(CallerFiles&, const std::string& bytes, std::size_t limit, AccessWatch&)> make;
  friend void PrintTo(const Unusable& row, std::ostream* out) { *out << row.name; }
};

enum class Handed { package, signature };

class UnusableFiles : public CallerFiles,
                      public ::testing::WithParamInterface<std::tuple<Unusable, Handed>> {};

TEST_P(UnusableFiles, AreAllRefusedAlikeAndNeverOpened) {
  auto [row, which] = GetParam();
  auto request = handed_by_the_caller();
  auto& slot = which == Handed::package ? request.package_file : request.signature_file;
  auto limit = which == Handed::package ? max_package_bytes : max_signature_bytes;
  AccessWatch watch;
  slot = row.make(*this, testing::read_file(slot), limit, watch);
  auto r = install_as_root(request, root_side({}, other_user));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot use " + slot.string() + ": " + std::string(unusable_file_reason));
  EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
  EXPECT_TRUE(watch.saw_nothing()) << "a file it must not use was opened or read";
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableFiles,
    ::testing::Combine(
        ::testing::Values(
            Unusable{"dev_zero", [](CallerFiles&, const std::string&, std::size_t, AccessWatch&) {
                       return fs::path("/dev/zero");
                     }},
            Unusable{"device_node",
                     [](CallerFiles& f, const std::string&, std::size_t, AccessWatch& watch) {
                       auto p = f.dir.path() / "null";
                       EXPECT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                       watch.add(p);
                       return p;
                     }},
            Unusable{"fifo",
                     [](CallerFiles& f, const std::string&, std::size_t, AccessWatch& watch) {
                       // Its peer opens it before the watch begins.
                       auto p = f.make_fifo(f.dir.path() / "fifo", 0666);
                       watch.add(p);
                       return p;
                     }},
            Unusable{"root_only_file",
                     [](CallerFiles& f, const std::string& bytes, std::size_t, AccessWatch& watch) {
                       auto p = f.secret(bytes);
                       watch.add(p);
                       return p;
                     }},
            Unusable{"shadow_like_file",
                     [](CallerFiles& f, const std::string&, std::size_t, AccessWatch& watch) {
                       auto p = f.secret();
                       watch.add(p);
                       return p;
                     }},
            Unusable{"in_a_root_only_folder",
                     [](CallerFiles& f, const std::string& bytes, std::size_t, AccessWatch& watch) {
                       auto p = f.dir.path() / "private" / "file";
                       testing::write_file(p, bytes);
                       EXPECT_EQ(::chmod(p.c_str(), 0644), 0);
                       EXPECT_EQ(::chmod(p.parent_path().c_str(), 0700), 0);
                       watch.add(p);
                       return p;
                     }},
            Unusable{"link_to_a_root_only_file",
                     [](CallerFiles& f, const std::string& bytes, std::size_t, AccessWatch& watch) {
                       auto target = f.secret(bytes);
                       auto p = f.handed / "link";
                       fs::create_symlink(target, p);
                       watch.add(target);
                       return p;
                     }},
            Unusable{"missing",
                     [](CallerFiles& f, const std::string&, std::size_t, AccessWatch&) { return f.handed / "missing"; }},
            Unusable{"a_folder", [](CallerFiles& f, const std::string&, std::size_t, AccessWatch&) { return f.handed; }},
            Unusable{"larger_than_its_limit",
                     [](CallerFiles& f, const std::string& bytes, std::size_t limit, AccessWatch&) {
                       // The caller's own file: sparse, so nothing is written.
                       auto p = f.handed / "large";
                       testing::write_file(p, bytes);
                       fs::resize_file(p, limit + 1);
                       EXPECT_EQ(::chown(p.c_str(), other_user, other_user), 0);
                       return p;
                     }}),
        ::testing::Values(Handed::package, Handed::signature)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Handed::package ? "_as_package" : "_as_signature");
    });

// The rollback, on both sides of the privilege boundary: the same swap.

struct RollbackCase {
  const char* name;
  bool as_root;
  std::vector<int> failing;  // rename calls that fail
};

class Rollback : public Fixture, public ::testing::WithParamInterface<RollbackCase> {
 protected:
  Result<void> install_failing(int* calls) {
    InstallOptions options;
    // The two-rename swap, where the file system cannot exchange.
    options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    options.rename = failing_renames(GetParam().failing, calls);
    if (GetParam().as_root) return install_as_root(signed_release(), root_side(options));
    return install_package({release_package("new", "0.1.12"), "", "0.1.12"}, bundle, options);
  }
};

TEST_P(Rollback, AFailedMoveInPutsTheOldBundleBackByteForByte) {
  int calls = 0;
  auto r = install_failing(&calls);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  if (GetParam().failing.size() == 1) {
    expect_untouched();
    return;
  }
  // Nothing can move back: the previous bundle is kept whole where it lies,
  // and the error says where.
  EXPECT_NE(r.error().message.find("cannot put the previous bundle back"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(bundle));
  auto names = beside_bundle();
  ASSERT_EQ(names.size(), 1u);
  auto kept = apps / names[0] / "previous";
  EXPECT_NE(r.error().message.find(kept.string()), std::string::npos) << r.error().message;
  EXPECT_EQ(testing::snapshot(kept), before);
  EXPECT_FALSE(fs::exists(apps / names[0] / "new"));
}

INSTANTIATE_TEST_SUITE_P(Table, Rollback,
                         ::testing::Values(RollbackCase{"user_side_move_in_fails", false, {2}},
                                           RollbackCase{"user_side_cannot_put_back", false, {2, 3}},
                                           RollbackCase{"root_side_move_in_fails", true, {2}},
                                           RollbackCase{"root_side_cannot_put_back", true, {2, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// From the user side through pkexec to the root side.

struct Handover {
  const char* name;
  // Runs between the user side and the root side; false: the prompt was
  // cancelled and the root side never runs.
  std::function<bool(const std::vector<std::string>& argv)> meddle;
  const char* marker;  // what the bundle holds after; null: untouched
  const char* reason = "";  // part of the root side's refusal
};

class ThroughPkexec : public Fixture {
 protected:
  // The move aside is refused, so the install goes through "pkexec"; the
  // root side runs in-process on the same argument vector.
  InstallOptions through_pkexec(const std::function<bool(const std::vector<std::string>&)>& meddle) {
    InstallOptions options;
    options.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    options.rename = [](const fs::path&, const fs::path&) { return EACCES; };
    options.read_access_list = user_access_lists;
    options.run_elevated = [this, meddle](const std::vector<std::string>& argv) {
      seen = argv;
      if (meddle && !meddle(argv)) return 126;
      std::vector<std::string> args(argv.begin() + 1, argv.end());
      auto c = c_args(args);
      auto request = parse_install_request(c);
      if (!request) return 2;
      // The user side's files, as the caller's own when it is not root.
      if (root_caller != 0) {
        for (const auto& p : {fs::path(argv[4]).parent_path(), fs::path(argv[4]), fs::path(argv[5])})
          EXPECT_EQ(::chown(p.c_str(), root_caller, root_caller), 0);
      }
      auto installed = install_as_root(*request, root_side(root_options, root_caller));
      if (!installed) root_error = installed.error().message;
      return installed ? 0 : 1;
    };
    return options;
  }

  Result<void> install(const fs::path& at, const std::function<bool(const std::vector<std::string>&)>& meddle,
                       std::optional<uid_t> caller = std::nullopt) {
    auto package = release_package("new", "0.1.12");
    auto signature = keys().ours.sign(package, "");
    auto options = through_pkexec(meddle);
    options.caller = caller;
    return install_package({package, signature, "0.1.12"}, at, options);
  }

  std::vector<std::string> seen;
  std::string root_error;
  // How the user side reads access lists; whom the root side runs for
  // (PKEXEC_UID), and its own options.
  AccessListFn user_access_lists;
  uid_t root_caller = 0;
  InstallOptions root_options;
};

class Elevated : public ThroughPkexec, public ::testing::WithParamInterface<Handover> {};

TEST_P(Elevated, TheRootSideInstallsOnlyWhatItVerified) {
  auto r = install(bundle, GetParam().meddle);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_FALSE(fs::exists(fs::path(seen[4]).parent_path())) << "the handed files are cleaned up";
  if (!GetParam().marker) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, privileged_move_failed_text);
    EXPECT_NE(root_error.find(GetParam().reason), std::string::npos) << root_error;
    expect_untouched();
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), GetParam().marker);
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"});
}

// Puts another package, and a signature of it when a key is given, where
// the user side left its files.
std::function<bool(const std::vector<std::string>&)> replace_with(const std::string& marker,
                                                                  const std::string& version,
                                                                  const MinisignKey* signer) {
  return [=](const std::vector<std::string>& argv) {
    auto package = release_package(marker, version);
    testing::write_file(argv[4], package);
    if (signer) testing::write_file(argv[5], signer->sign(package, ""));
    return true;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, Elevated,
    ::testing::Values(
        Handover{"nothing_changed", nullptr, "new"},
        Handover{"package_replaced", replace_with("evil", "0.1.12", nullptr), nullptr,
                 "The signature verification failed"},
        Handover{"package_and_signature_replaced", replace_with("evil", "0.1.12", &keys().other), nullptr,
                 "different key"},
        Handover{"replaced_by_an_older_signed_release", replace_with("old-release", "0.1.10", &keys().ours),
                 nullptr, "holds version 0.1.10, not 0.1.12"},
        Handover{"prompt_cancelled", [](const std::vector<std::string>&) { return false; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Elevated, RunsTheBundlesOwnExecutableWithThePathsAsArguments) {
  // A path that a shell string would misread.
  fs::path odd = apps / "it's \"$(touch pwned)\" ;.app";
  fs::rename(bundle, odd);
  bundle = odd;
  auto r = install(odd, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], "pkexec");
  EXPECT_EQ(seen[1], fs::canonical(odd / "Contents/MacOS" / exe_name).string());
  EXPECT_EQ(seen[2], install_mode_flag);
  EXPECT_EQ(seen[3], fs::canonical(odd).string());
  EXPECT_EQ(seen[6], "0.1.12");
  EXPECT_EQ(testing::read_file(odd / "Contents/Resources/marker"), "new");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Elevated, RefusesAnExecutableTheUserCouldChangeBeforeAnyPrompt) {
  ASSERT_EQ(::chown((bundle / "Contents/MacOS" / exe_name).c_str(), other_user, 0), 0);
  auto r = install(bundle, nullptr, other_user);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("can be changed by user"), std::string::npos) << r.error().message;
  EXPECT_TRUE(seen.empty()) << "no prompt";
  expect_untouched();
}

struct ChangeableByTheUser {
  const char* name;
  std::function<void(const fs::path& apps, const fs::path& bundle)> prepare;
  const char* changeable;  // relative to apps; empty: apps itself
};

class UserSideRefusals : public ThroughPkexec, public ::testing::WithParamInterface<ChangeableByTheUser> {};

TEST_P(UserSideRefusals, ComeBeforeAnyPrompt) {
  GetParam().prepare(apps, bundle);
  auto r = install(bundle, nullptr, other_user);
  ASSERT_FALSE(r);
  auto changeable = (*GetParam().changeable ? apps / GetParam().changeable : apps).string();
  EXPECT_NE(r.error().message.find(changeable + " can be changed by user 65534"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(seen.empty()) << "no prompt";
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UserSideRefusals,
    ::testing::Values(
        // setfacl -m u:nobody:rwx on the folder that holds the bundle.
        ChangeableByTheUser{"access_list_on_the_folder_above",
                            [](const fs::path& apps, const fs::path&) {
                              set_acl(apps, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
                            },
                            ""},
        ChangeableByTheUser{"resources_owned_by_the_user",
                            [](const fs::path&, const fs::path& bundle) {
                              set(bundle / "Contents/Resources", other_user, 0, 0755);
                            },
                            "Zentrova.app/Contents/Resources"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the file system keeps no access lists, every read of one answers
// "not supported" and the mode bits decide, on both sides.
class WithoutAccessLists : public ThroughPkexec {
 protected:
  Result<void> install_as_the_user() {
    user_access_lists = access_lists_answering(ENOTSUP, &user_reads);
    root_caller = other_user;
    root_options.read_access_list = access_lists_answering(ENOTSUP, &root_reads);
    return install(bundle, nullptr, other_user);
  }
  int user_reads = 0, root_reads = 0;
};

TEST_F(WithoutAccessLists, ABundleNobodyElseCanChangeInstalls) {
  // Before: every unreadable list counted as a grant, so every system-wide
  // update was refused with "… can be changed by user 65534".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto r = install_as_the_user();
  ASSERT_TRUE(r) << r.error().message << " / root side: " << root_error;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  EXPECT_GT(user_reads, 0);
  EXPECT_GT(root_reads, 0);
}

TEST_F(WithoutAccessLists, AFolderAboveWritableByAGroupOfTheUserIsStillRefused) {
  set(apps, 0, other_user, 0775);
  auto r = install_as_the_user();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(apps.string() + " can be changed by user 65534"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(seen.empty()) << "no prompt";

  auto root = install_as_root(signed_release(), root_side(root_options, other_user));
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message.find(apps.string() + " can be changed by user 65534"), std::string::npos)
      << root.error().message;
  expect_untouched();
}

// Who could change what pkexec runs.

struct Places {
  fs::path apps, bundle, exe;
};

struct Changeable {
  const char* name;
  std::function<void(const Places&)> prepare;
  uid_t uid;
  bool refused;
};

class Changeability : public Fixture, public ::testing::WithParamInterface<Changeable> {};

TEST_P(Changeability, FollowsOwnersWriteBitsAndAccessListsThroughAndAboveTheBundle) {
  GetParam().prepare({apps, bundle, bundle / "Contents/MacOS" / exe_name});
  auto r = refuse_if_changeable_by(bundle, GetParam().uid);
  EXPECT_EQ(!r, GetParam().refused) << (r ? "passed" : r.error().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Changeability,
    ::testing::Values(
        Changeable{"root_owned_tree", [](const Places&) {}, other_user, false},
        Changeable{"executable_owned_by_the_user", [](const Places& at) { set(at.exe, other_user, 0, 0555); },
                   other_user, true},
        Changeable{"bundle_owned_by_the_user", [](const Places& at) { set(at.bundle, other_user, 0, 0755); },
                   other_user, true},
        Changeable{"world_writable_folder_above", [](const Places& at) { set(at.apps, 0, 0, 0777); }, other_user,
                   true},
        Changeable{"sticky_world_writable_folder_above", [](const Places& at) { set(at.apps, 0, 0, 01777); },
                   other_user, false},
        Changeable{"group_writable_by_the_users_group", [](const Places& at) { set(at.apps, 0, other_user, 0775); },
                   other_user, true},
        Changeable{"group_writable_by_another_group", [](const Places& at) { set(at.apps, 0, 0, 0775); },
                   other_user, false},
        Changeable{"world_writable_executable", [](const Places& at) { set(at.exe, 0, 0, 0777); }, other_user, true},
        Changeable{"root_asks", [](const Places& at) { set(at.exe, 0, 0, 0777); }, 0, false},
        // Inside the bundle: every folder and file counts, not only the
        // executable's path; root would otherwise delete or keep a tree the
        // user could change.
        Changeable{"resources_owned_by_the_user",
                   [](const Places& at) { set(at.bundle / "Contents/Resources", other_user, 0, 0755); }, other_user,
                   true},
        Changeable{"a_file_owned_by_the_user",
                   [](const Places& at) { set(at.bundle / "Contents/Resources/marker", other_user, 0, 0444); },
                   other_user, true},
        Changeable{"a_world_writable_file",
                   [](const Places& at) { set(at.bundle / "Contents/Resources/marker", 0, 0, 0666); }, other_user,
                   true},
        // Above the bundle a sticky folder keeps others from moving what is
        // not theirs; inside it the user could still add files.
        Changeable{"sticky_world_writable_folder_inside",
                   [](const Places& at) { set(at.bundle / "Contents/Resources", 0, 0, 01777); }, other_user, true},
        Changeable{"a_link_inside",  // a link's own mode means nothing
                   [](const Places& at) { fs::create_symlink("marker", at.bundle / "Contents/Resources/alias"); },
                   other_user, false},
        // Access lists: the mode bits show no write for the user.
        Changeable{"acl_grants_the_user_write_above",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"); }, other_user,
                   true},
        Changeable{"acl_grants_the_user_nothing",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x"); }, other_user,
                   false},
        Changeable{"acl_grants_the_user_read_only",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"); }, other_user,
                   false},
        Changeable{"mask_takes_the_write_away",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,u:65534:rwx,g::r-x,m::r-x,o::r-x"); }, other_user,
                   false},
        Changeable{"acl_grants_one_of_the_users_groups_write",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x"); }, other_user,
                   true},
        Changeable{"acl_grants_another_group_write",
                   [](const Places& at) { set_acl(at.apps, "u::rwx,g::r-x,g:4242:rwx,m::rwx,o::r-x"); }, other_user,
                   false},
        Changeable{"acl_grants_the_user_write_inside",
                   [](const Places& at) {
                     set_acl(at.bundle / "Contents", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
                   },
                   other_user, true},
        Changeable{"acl_grants_the_user_write_to_a_file",
                   [](const Places& at) {
                     set_acl(at.bundle / "Contents/Resources/marker", "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
                   },
                   other_user, true},
        Changeable{"acl_on_a_sticky_folder_above",
                   [](const Places& at) {
                     set_acl(at.apps, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
                     ASSERT_EQ(::chmod(at.apps.c_str(), 01775), 0);
                   },
                   other_user, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeBitsOnly {
  const char* name;
  std::function<void(const Places&)> prepare;
  int error;  // what every read of an access list answers
  bool refused;
  friend void PrintTo(const ModeBitsOnly& row, std::ostream* out) { *out << row.name; }
};

class ChangeabilityWithoutAccessLists : public Fixture, public ::testing::WithParamInterface<ModeBitsOnly> {};

TEST_P(ChangeabilityWithoutAccessLists, FollowsTheModeBitsAndCountsAnyOtherFailureAsChangeable) {
  GetParam().prepare({apps, bundle, bundle / "Contents/MacOS" / exe_name});
  int reads = 0;
  auto r = refuse_if_changeable_by(bundle, other_user, access_lists_answering(GetParam().error, &reads));
  EXPECT_EQ(!r, GetParam().refused) << (r ? "passed" : r.error().message);
  EXPECT_GT(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeabilityWithoutAccessLists,
    ::testing::Values(
        ModeBitsOnly{"root_owned_tree", [](const Places&) {}, ENOTSUP, false},
        ModeBitsOnly{"root_owned_tree_without_the_call", [](const Places&) {}, ENOSYS, false},
        ModeBitsOnly{"group_writable_by_the_users_group",
                     [](const Places& at) { set(at.apps, 0, other_user, 0775); }, ENOTSUP, true},
        ModeBitsOnly{"group_writable_by_another_group", [](const Places& at) { set(at.apps, 0, 0, 0775); },
                     ENOTSUP, false},
        ModeBitsOnly{"world_writable_folder_above", [](const Places& at) { set(at.apps, 0, 0, 0777); }, ENOTSUP,
                     true},
        ModeBitsOnly{"sticky_world_writable_folder_above", [](const Places& at) { set(at.apps, 0, 0, 01777); },
                     ENOTSUP, false},
        ModeBitsOnly{"world_writable_file_inside",
                     [](const Places& at) { set(at.bundle / "Contents/Resources/marker", 0, 0, 0666); }, ENOTSUP,
                     true},
        // Lists that exist but cannot be read tell nothing.
        ModeBitsOnly{"list_unreadable", [](const Places&) {}, EIO, true},
        ModeBitsOnly{"list_refused", [](const Places&) {}, EACCES, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The install mode's arguments.

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  bool install_mode, valid;
};

class InstallModeArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(InstallModeArgs, AreReadStrictly) {
  auto args = GetParam().args;
  auto c = c_args(args);
  EXPECT_EQ(is_install_mode(c), GetParam().install_mode);
  if (GetParam().install_mode) {
    EXPECT_EQ(bool(parse_install_request(c)), GetParam().valid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallModeArgs,
    ::testing::Values(
        ArgsCase{"complete", {"zd", "--install-update", "/a/Z.app", "/t/p", "/t/s", "0.1.12"}, true, true},
        ArgsCase{"ordinary_launch", {"zd"}, false, false},
        ArgsCase{"deep_link", {"zd", "zentrova-desktop://app/app/week"}, false, false},
        ArgsCase{"flag_later", {"zd", "x", "--install-update"}, false, false},
        ArgsCase{"too_few", {"zd", "--install-update", "/a/Z.app", "/t/p", "/t/s"}, true, false},
        ArgsCase{"too_many", {"zd", "--install-update", "/a/Z.app", "/t/p", "/t/s", "0.1.12", "x"}, true, false},
        ArgsCase{"relative_package", {"zd", "--install-update", "/a/Z.app", "p", "/t/s", "0.1.12"}, true, false},
        ArgsCase{"empty_version", {"zd", "--install-update", "/a/Z.app", "/t/p", "/t/s", ""}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::platform::updater
