// What both sides of an install must do alike: the user side in-process
// (install_package) and the root side (install_as_root, run here in-process
// as root, which CI is). The root side gets its package signed with the test
// key, so that what it reaches is the archive itself.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <locale.h>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "platform/updater/privileged_install.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

constexpr uid_t other_user = 65534;  // nobody
constexpr const char* offered_version = "0.1.12";

enum class Side { user, root };

std::string side_name(Side side) { return side == Side::user ? "user_side" : "root_side"; }
void PrintTo(Side side, std::ostream* os) { *os << side_name(side); }
// A table row prints as its name.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class BothSides : public testing::BundleTest {
 protected:
  Result<void> install(Side side, const std::string& archive, InstallOptions options = {}) {
    if (side == Side::user) return install_package({archive, "", offered_version}, bundle, options);
    testing::write_file(handed / "package.tar.gz", archive);
    testing::write_file(handed / "package.tar.gz.sig", testing::test_keys().ours.sign(archive, ""));
    RootSide self{bundle / "Contents/MacOS/zentrova-desktop", *parse_version("0.1.11"),
                  testing::test_keys().ours.public_setting(), 0, std::move(options)};
    return install_as_root({bundle, handed / "package.tar.gz", handed / "package.tar.gz.sig", offered_version}, self);
  }

  fs::path handed = dir.path() / "handed";
};

template <class Case, class Base = BothSides>
class SideTable : public Base, public ::testing::WithParamInterface<std::tuple<Side, Case>> {
 protected:
  Side side() const { return std::get<0>(this->GetParam()); }
  const Case& row() const { return std::get<1>(this->GetParam()); }
};

template <class Case>
std::string side_row_name(const ::testing::TestParamInfo<std::tuple<Side, Case>>& info) {
  return side_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// Modes whatever the umask.

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Runs the program as `uid` with no groups; its exit status and output.
std::pair<int, std::string> run_as(uid_t uid, const fs::path& program) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

struct UmaskCase {
  const char* name;
  mode_t mask;
};

using Umask = SideTable<UmaskCase>;

TEST_P(Umask, LeavesABundleEveryoneCanStart) {
  // The test folder itself must let another user through.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(apps.c_str(), 0755), 0);
  Result<void> r;
  {
    ScopedUmask mask(row().mask);
    r = install(side(), testing::release_package("new", offered_version));
  }
  ASSERT_TRUE(r) << r.error().message;
  // Before: the top folder and the folders libarchive made on its own
  // (Contents/MacOS, Contents/Resources) came out 0700 with 077, 0750 with
  // 027 and, the others, group-writable 0775 with 000; nobody else could
  // start the first two.
  std::map<std::string, mode_t> modes;
  struct stat st {};
  ASSERT_EQ(::lstat(bundle.c_str(), &st), 0);
  modes["."] = st.st_mode & 07777;
  for (auto& e : fs::recursive_directory_iterator(bundle)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    modes[fs::relative(e.path(), bundle).string()] = st.st_mode & 07777;
  }
  std::map<std::string, mode_t> expected{{".", 0755},
                                         {"Contents", 0755},
                                         {"Contents/Info.plist", 0644},
                                         {"Contents/MacOS", 0755},
                                         {"Contents/MacOS/zentrova-desktop", 0755},
                                         {"Contents/Resources", 0755},
                                         {"Contents/Resources/marker", 0644}};
  EXPECT_EQ(modes, expected);
  EXPECT_EQ(run_as(other_user, bundle / "Contents/MacOS/zentrova-desktop"), std::make_pair(0, std::string("new\n")));
}

INSTANTIATE_TEST_SUITE_P(Table, Umask,
                         ::testing::Combine(::testing::Values(Side::user, Side::root),
                                            ::testing::Values(UmaskCase{"private_077", 077},
                                                              UmaskCase{"group_027", 027},
                                                              UmaskCase{"none_000", 0})),
                         side_row_name<UmaskCase>);

// Damaged archives: a refusal, never a crash, and nothing left behind.

struct DamageCase {
  const char* name;
  std::string (*make)();
};

std::string good_package() { return testing::release_package("new", offered_version); }

std::string flip(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x55);
  return bytes;
}

// The release's tar with the header naming `path` damaged: its checksum no
// longer matches.
std::string tar_with_bad_header(const std::string& path) {
  auto tar = testing::make_tar(testing::release_entries("new", offered_version));
  return testing::gzip(flip(tar, tar.find(path) + path.size() - 1));
}

using Damaged = SideTable<DamageCase>;

TEST_P(Damaged, IsRefusedAndLeavesNothingBehind) {
  auto r = install(side(), row().make());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    ::testing::Combine(
        ::testing::Values(Side::user, Side::root),
        ::testing::Values(
            DamageCase{"empty", [] { return std::string(); }},
            DamageCase{"gzip_header_only", [] { return good_package().substr(0, 10); }},
            DamageCase{"truncated_gzip",
                       [] {
                         auto p = good_package();
                         return p.substr(0, p.size() / 2);
                       }},
            DamageCase{"gzip_of_garbage",
                       [] {
                         std::string garbage;
                         for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) % 251));
                         return testing::gzip(garbage);
                       }},
            DamageCase{"deflate_stream_damaged",
                       [] {
                         auto p = good_package();
                         return flip(p, p.size() / 2);
                       }},
            // Before: archive_error_string() gave NULL here, and the
            // message built from it crashed the program (status 139).
            DamageCase{"gzip_trailer_cut",
                       [] {
                         auto p = good_package();
                         return p.substr(0, p.size() - 4);
                       }},
            DamageCase{"first_tar_header_bad_checksum", [] { return tar_with_bad_header("Zentrova.app/"); }},
            DamageCase{"later_tar_header_bad_checksum",
                       [] { return tar_with_bad_header("Zentrova.app/Contents/Resources/marker"); }},
            DamageCase{"file_data_cut_short",
                       [] {
                         auto entries = testing::release_entries(
                             "new", offered_version,
                             {{ArchiveEntry::file, "Zentrova.app/Contents/Resources/big", std::string(8192, 'x')}});
                         auto tar = testing::make_tar(entries);
                         return testing::gzip(tar.substr(0, tar.find(std::string(8192, 'x')) + 1000));
                       }})),
    side_row_name<DamageCase>);

// Names outside ASCII, whatever the process's locale.

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

struct LocaleCase {
  const char* name;
  const char* locale;
};

using Utf8Names = SideTable<LocaleCase>;

TEST_P(Utf8Names, AreInstalledAsUtf8) {
  const std::string cafe = "Caf\xc3\xa9.txt";
  auto package = testing::release_package(
      "new", offered_version,
      {{ArchiveEntry::file, "Zentrova.app/Contents/Resources/" + cafe, "caf\xc3\xa9"},
       {ArchiveEntry::symlink, "Zentrova.app/Contents/Resources/lien-\xc3\xa9", cafe},
       {ArchiveEntry::hardlink, "Zentrova.app/Contents/Resources/copie-\xc3\xa9", "Zentrova.app/Contents/Resources/" + cafe}});
  ScopedLocale locale(row().locale);
  ASSERT_TRUE(locale.ok()) << row().locale;
  // Before: in the C locale "Pathname can't be converted from UTF-8 to
  // current locale".
  auto r = install(side(), package);
  ASSERT_TRUE(r) << r.error().message;
  auto resources = bundle / "Contents/Resources";
  EXPECT_EQ(testing::read_file(resources / cafe), "caf\xc3\xa9");
  EXPECT_EQ(fs::read_symlink(resources / "lien-\xc3\xa9").string(), cafe);
  EXPECT_EQ(testing::read_file(resources / "copie-\xc3\xa9"), "caf\xc3\xa9");
  // The process's locale and this thread's are as they were.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), row().locale);
  EXPECT_EQ(::uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Names,
                         ::testing::Combine(::testing::Values(Side::user, Side::root),
                                            ::testing::Values(LocaleCase{"c_locale", "C"},
                                                              LocaleCase{"utf8_locale", "C.UTF-8"})),
                         side_row_name<LocaleCase>);

// Bounds on what a package unpacks to, small here; the real ones below.

constexpr UnpackLimits small_limits{.bytes = 64 * 1024, .entries = 16};

// What the release's own files hold, and how many entries it has.
std::uint64_t release_bytes() {
  std::uint64_t total = 0;
  for (const auto& e : testing::release_entries("new", offered_version)) total += e.content.size();
  return total;
}
std::size_t release_entry_count() { return testing::release_entries("new", offered_version).size(); }

std::vector<ArchiveEntry> files(std::size_t count, std::size_t size) {
  std::vector<ArchiveEntry> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({ArchiveEntry::file, "Zentrova.app/Contents/Resources/f" + std::to_string(i), std::string(size, 'x')});
  return out;
}

// A tar that libarchive's writer would not make: a ustar header block, a
// pax block of records, file data, each padded to whole blocks.
std::string tar_block(const std::string& name, std::size_t size, char type) {
  std::string h(512, '\0');
  // An octal number filling the field but for its last byte.
  auto field = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    h.replace(at, width - 1, text);
  };
  h.replace(0, name.size(), name);
  field(100, 8, type == '5' ? 0755 : 0644);
  field(108, 8, 0);
  field(116, 8, 0);
  field(124, 12, size);
  field(136, 12, 0);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  field(148, 7, sum);
  return h;
}
std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}
std::string pax_record(const std::string& key, const std::string& value) {
  // "<length> key=value\n", the length counting its own digits.
  auto body = " " + key + "=" + value + "\n";
  auto length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// The release with `before`, then a file whose data is `data` while its pax
// header says the file is 10 bytes long.
std::string declared_smaller_than_its_data(const std::vector<ArchiveEntry>& before, const std::string& data) {
  auto tar = testing::make_tar(testing::release_entries("new", offered_version, before));
  tar.resize((tar.find_last_not_of('\0') / 512 + 1) * 512);  // without the end blocks
  auto records = pax_record("GNU.sparse.size", "10");
  tar += tar_block("PaxHeader/lie", records.size(), 'x') + padded(records);
  tar += tar_block("Zentrova.app/Contents/Resources/lie", data.size(), '0') + padded(data);
  tar += std::string(1024, '\0');
  return testing::gzip(tar);
}

struct BoundCase {
  const char* name;
  std::string (*make)();
  const char* refusal;  // part of the error; null: installed
};

using Bounds = SideTable<BoundCase>;

TEST_P(Bounds, AreKeptAndWhatPassesThemLeavesNothing) {
  InstallOptions options;
  options.limits = small_limits;
  auto r = install(side(), row().make(), options);
  if (!row().refusal) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"});
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(row().refusal), std::string::npos) << r.error().message;
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bounds,
    ::testing::Combine(
        ::testing::Values(Side::user, Side::root),
        ::testing::Values(
            BoundCase{"bytes_at_the_limit",
                      [] { return testing::release_package("new", offered_version, files(1, small_limits.bytes - release_bytes())); },
                      nullptr},
            BoundCase{"one_file_past_the_limit",
                      [] { return testing::release_package("new", offered_version, files(1, small_limits.bytes - release_bytes() + 1)); },
                      "unpacks to more than 65536 bytes"},
            BoundCase{"files_adding_up_past_the_limit",
                      [] { return testing::release_package("new", offered_version, files(3, small_limits.bytes / 3)); },
                      "unpacks to more than 65536 bytes"},
            // Before: a 2 MiB package wrote 2 GiB; a hole costs no package bytes.
            BoundCase{"sparse_file_past_the_limit",
                      [] {
                        return testing::release_package(
                            "new", offered_version,
                            {{ArchiveEntry::sparse, "Zentrova.app/Contents/Resources/hole", "x", false, std::uint64_t{1} << 30}});
                      },
                      "unpacks to more than 65536 bytes"},
            // libarchive writes no more than the declared size, but what it
            // is handed counts before it refuses.
            BoundCase{"data_past_its_declared_size",
                      [] { return declared_smaller_than_its_data(files(1, small_limits.bytes - 4096), std::string(8192, 'y')); },
                      "unpacks to more than 65536 bytes"},
            BoundCase{"entries_at_the_limit",
                      [] { return testing::release_package("new", offered_version, files(small_limits.entries - release_entry_count(), 0)); },
                      nullptr},
            BoundCase{"entries_past_the_limit",
                      [] {
                        return testing::release_package("new", offered_version,
                                                        files(small_limits.entries - release_entry_count() + 1, 0));
                      },
                      "holds more than 16 entries"})),
    side_row_name<BoundCase>);

TEST(UnpackBounds, AreFourTimesThePackageCapAndAHundredThousandEntries) {
  EXPECT_EQ(max_package_bytes, std::size_t{512} << 20);
  EXPECT_EQ(InstallOptions{}.limits.bytes, 4 * std::uint64_t{max_package_bytes});
  EXPECT_EQ(InstallOptions{}.limits.entries, 100'000u);
}

using RealBounds = SideTable<BoundCase>;

TEST_P(RealBounds, RefuseAFilePastThemBeforeWritingIt) {
  auto r = install(side(), row().make());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(row().refusal), std::string::npos) << r.error().message;
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Table, RealBounds,
                         ::testing::Combine(::testing::Values(Side::user, Side::root),
                                            ::testing::Values(BoundCase{
                                                "sparse_file_past_the_default",
                                                [] {
                                                  return testing::release_package(
                                                      "new", offered_version,
                                                      {{ArchiveEntry::sparse, "Zentrova.app/Contents/Resources/hole",
                                                        "x", false, max_unpacked_bytes + 1}});
                                                },
                                                "unpacks to more than 2147483648 bytes"})),
                         side_row_name<BoundCase>);

// The swap: one step where the file system can exchange.

class SwapObserver : public BothSides {
 protected:
  // Counts each operation and records, after each, whether a launch would
  // find the bundle's executable.
  InstallOptions observed(ExchangeFn exchange) {
    InstallOptions options;
    options.exchange = [this, exchange](const fs::path& a, const fs::path& b) {
      ++exchanges;
      int err = exchange(a, b);
      startable.push_back(fs::exists(executable));
      if (err == 0) old_at_staging = testing::read_file(a / "Contents/Resources/marker") == "old";
      return err;
    };
    options.rename = [this](const fs::path& from, const fs::path& to) {
      ++renames;
      int err = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      startable.push_back(fs::exists(executable));
      return err;
    };
    return options;
  }

  fs::path executable = bundle / "Contents/MacOS/zentrova-desktop";
  int exchanges = 0, renames = 0;
  std::vector<bool> startable;
  bool old_at_staging = false;
};

class Swaps : public SwapObserver, public ::testing::WithParamInterface<Side> {};

TEST_P(Swaps, ExchangeInOneStepSoALaunchAlwaysFindsABundle) {
  auto r = install(GetParam(), good_package(), observed(exchange_paths));
  ASSERT_TRUE(r) << r.error().message;
  // Before: the bundle moved aside and the new one in, with nothing at the
  // bundle path in between.
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(startable, std::vector<bool>{true});
  EXPECT_TRUE(old_at_staging);
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"}) << "the old bundle is removed";
}

TEST_P(Swaps, AFailedExchangeChangesNothing) {
  auto r = install(GetParam(), good_package(), observed([](const fs::path&, const fs::path&) { return EIO; }));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot swap"), std::string::npos) << r.error().message;
  EXPECT_EQ(renames, 0);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Sides, Swaps, ::testing::Values(Side::user, Side::root),
                         [](const auto& info) { return side_name(info.param); });

struct NoExchangeCase {
  const char* name;
  int error;  // what the exchange answers, having done nothing
};

using NoExchange = SideTable<NoExchangeCase>;

TEST_P(NoExchange, FallsBackToTwoRenames) {
  int answer = row().error;
  InstallOptions options;
  int renames = 0;
  options.exchange = [answer](const fs::path&, const fs::path&) { return answer; };
  options.rename = [&renames](const fs::path& from, const fs::path& to) {
    ++renames;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(side(), good_package(), options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"});
}

INSTANTIATE_TEST_SUITE_P(Table, NoExchange,
                         ::testing::Combine(::testing::Values(Side::user, Side::root),
                                            ::testing::Values(NoExchangeCase{"einval", EINVAL},
                                                              NoExchangeCase{"enosys", ENOSYS},
                                                              NoExchangeCase{"exdev", EXDEV},
                                                              NoExchangeCase{"enotsup", ENOTSUP})),
                         side_row_name<NoExchangeCase>);

// In a sticky folder others may add entries but not move ours. Between two
// renames one of them could take the empty path: before, a user calling
// symlink() there kept it in 9 tries of 10, both renames then failed, and
// the next start ran the user's folder.
class StickyFolder : public Swaps {
 protected:
  void SetUp() override {
    Swaps::SetUp();
    ASSERT_EQ(::chmod(apps.c_str(), 01777), 0);
  }
};

TEST_P(StickyFolder, WithoutAnExchangeIsRefusedBeforeAnythingMoves) {
  auto r = install(GetParam(), good_package(), observed([](const fs::path&, const fs::path&) { return EINVAL; }));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("in the sticky folder " + apps.string()), std::string::npos) << r.error().message;
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(renames, 0);
  expect_untouched();
}

TEST_P(StickyFolder, IsSwappedInOneStep) {
  auto r = install(GetParam(), good_package(), observed(exchange_paths));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
}

INSTANTIATE_TEST_SUITE_P(Sides, StickyFolder, ::testing::Values(Side::user, Side::root),
                         [](const auto& info) { return side_name(info.param); });

// An exchange refused for lack of permission is no file system without the
// call: the two renames would be refused as well, or on the root side do
// what the refusal kept from happening.
struct RefusedExchangeCase {
  const char* name;
  int error;
};

using RefusedExchange = SideTable<RefusedExchangeCase, SwapObserver>;

TEST_P(RefusedExchange, IsNotPermittedAndRenamesNothing) {
  int answer = row().error;
  auto options = observed([answer](const fs::path&, const fs::path&) { return answer; });
  int elevations = 0;
  // The user side then asks for an administrator; here the prompt is cancelled.
  options.run_elevated = [&elevations](const std::vector<std::string>&) { return ++elevations, 126; };
  auto r = install(side(), good_package(), options);
  ASSERT_FALSE(r);
  if (side() == Side::user) {
    EXPECT_EQ(r.error().message, privileged_move_failed_text);
    EXPECT_EQ(elevations, 1);
  } else {
    EXPECT_NE(r.error().message.find("aside"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(renames, 0);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedExchange,
                         ::testing::Combine(::testing::Values(Side::user, Side::root),
                                            ::testing::Values(RefusedExchangeCase{"eacces", EACCES},
                                                              RefusedExchangeCase{"eperm", EPERM})),
                         side_row_name<RefusedExchangeCase>);

}  // namespace
}  // namespace zentrova::platform::updater
