// The program itself in its install mode, started the way pkexec starts it:
// as root, without a display or a session bus. It must answer before any
// toolkit or single-instance work, with a clear line and a non-zero status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
  void SetUp() override {
    testing::make_bundle(bundle, "old");
    // The real program as the bundle's executable.
    fs::copy_file(ZENTROVA_DESKTOP_EXECUTABLE, exe, fs::copy_options::overwrite_existing);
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

TEST_F(InstallMode, APackageNotSignedWithTheBuiltInKeyIsRefused) {
  // Signed, but with a key made here: the built-in key is another one.
  auto key = testing::make_key(dir.path(), "stranger");
  auto package = testing::make_archive(testing::bundle_entries("new"));
  testing::write_file(dir.path() / "package", package);
  testing::write_file(dir.path() / "signature", key.sign(package, ""));
  auto out = run_as_pkexec_would({exe.string(), "--install-update", bundle.string(), (dir.path() / "package").string(),
                                  (dir.path() / "signature").string(), "99.0.0"},
                                 dir.path() / "err");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text.rfind("zentrova-desktop: the update was not installed: ", 0), 0u) << out.stderr_text;
  EXPECT_EQ(out.stderr_text.find("display"), std::string::npos) << out.stderr_text;
  EXPECT_EQ(testing::snapshot(bundle), before);
}

}  // namespace
}  // namespace zentrova
