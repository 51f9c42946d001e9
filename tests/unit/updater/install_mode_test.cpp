// The program itself in its install mode, started the way pkexec starts it:
// as root, without a display or a session bus. It must answer before any
// toolkit or single-instance work, with a clear line and a non-zero status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/semver.hpp"
#include "platform/updater/privileged_install.hpp"
#include "test_support.hpp"

namespace zentrova {
namespace {

namespace fs = std::filesystem;

constexpr auto exit_deadline = std::chrono::seconds(60);

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string stderr_text;
};

Outcome run_as_pkexec_would(const std::vector<std::string>& argv, const fs::path& stderr_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // pkexec's own environment: a fixed PATH and the user it runs for.
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", uid = "PKEXEC_UID=65534";
  char* env[] = {path.data(), uid.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (rc != 0) return out;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + exit_deadline;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.stderr_text = testing::read_file(stderr_file);
  return out;
}

class InstallMode : public ::testing::Test {
 protected:
  explicit InstallMode(const char* program = ZENTROVA_DESKTOP_EXECUTABLE) {
    testing::make_bundle(bundle, "old");
    // The program as the bundle's executable.
    fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
    before = testing::snapshot(bundle);
  }

  testing::TempDir dir;
  fs::path bundle = dir.path() / "apps/Zentrova.app";
  fs::path exe = bundle / "Contents/MacOS/zentrova-desktop";
  std::map<std::string, std::string> before;
};

TEST_F(InstallMode, IncompleteArgumentsGetTheUsage) {
  auto out = run_as_pkexec_would({exe.string(), "--install-update", bundle.string()}, dir.path() / "err");
  EXPECT_EQ(out.status, 2);
  EXPECT_NE(out.stderr_text.find("usage: zentrova-desktop --install-update"), std::string::npos) << out.stderr_text;
}

// The next version after the one the keyed program reports.
std::string next_version() {
  auto version = parse_version(ZENTROVA_KEYED_VERSION);
  EXPECT_TRUE(version) << ZENTROVA_KEYED_VERSION;
  return Version{version->major, version->minor, version->patch + 1, "", ""}.to_string();
}

// The same program built with a key of its own, and a release that it would
// install in every respect but the one each test changes.
class KeyedInstallMode : public InstallMode {
 protected:
  KeyedInstallMode() : InstallMode(ZENTROVA_KEYED_EXECUTABLE) {}

  // What the user side hands over: the package, signed by `signer`, in a
  // folder of the calling user's own.
  std::vector<std::string> hand_over(const testing::MinisignKey& signer) {
    auto entries = testing::bundle_entries("new");
    for (auto& e : entries)
      if (e.path == "Zentrova.app/Contents/Info.plist")
        e.content.insert(e.content.find("</dict>"),
                         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n");
    auto package = testing::make_archive(entries);
    auto handed = dir.path() / "handed";
    testing::write_file(handed / "package", package);
    testing::write_file(handed / "signature", signer.sign(package, ""));
    for (const auto& p : {handed, handed / "package", handed / "signature"})
      EXPECT_EQ(::chown(p.c_str(), caller, caller), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    return {exe.string(), "--install-update", bundle.string(), (handed / "package").string(),
            (handed / "signature").string(), version};
  }

  const std::string version = next_version();
  const uid_t caller = 65534;  // PKEXEC_UID
  const testing::MinisignKey built_in{ZENTROVA_BUILT_IN_KEY ".pub", ZENTROVA_BUILT_IN_KEY ".key"};
};

TEST_F(KeyedInstallMode, APackageSignedWithTheBuiltInKeyInstalls) {
  auto out = run_as_pkexec_would(hand_over(built_in), dir.path() / "err");
  EXPECT_EQ(out.status, 0) << out.stderr_text;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");
}

TEST_F(KeyedInstallMode, APackageSignedWithAnotherKeyIsRefusedForItsKey) {
  // Signed, but with a key made here: the built-in key is another one.
  auto stranger = testing::make_key(dir.path(), "stranger");
  auto out = run_as_pkexec_would(hand_over(stranger), dir.path() / "err");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text,
            "zentrova-desktop: the update was not installed: "
            "The signature was created with a different key than the one provided\n");
  EXPECT_TRUE(testing::snapshot(bundle) == before) << "the bundle changed";
}

TEST_F(KeyedInstallMode, APackageOnlyRootCanReadIsRefusedForTheCaller) {
  // Right in every other respect: read as root, as PKEXEC_UID's user it is
  // not, it would install.
  auto argv = hand_over(built_in);
  const fs::path package = argv[3];
  ASSERT_EQ(::chown(package.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(package.c_str(), 0600), 0);
  auto out = run_as_pkexec_would(argv, dir.path() / "err");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text, "zentrova-desktop: the update was not installed: cannot use " + package.string() + ": " +
                                 std::string(platform::updater::unusable_file_reason) + "\n");
  EXPECT_TRUE(testing::snapshot(bundle) == before) << "the bundle changed";
}

}  // namespace
}  // namespace zentrova
