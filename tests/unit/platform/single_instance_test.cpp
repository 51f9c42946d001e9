#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zentrova-instance-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    folder_ = root_ / "app";
  }
  void TearDown() override { fs::remove_all(root_); }

  HandoverHandler recorder() {
    return [this](Handover h) {
      EXPECT_TRUE(runtime_.on_worker_thread()) << "hand-overs arrive on the run time's workers";
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
  }

  fs::path root_, folder_;
  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Handover> received_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverItsArgumentsAndWorkingDirectory) {
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);

  for (int i = 0; i < 2; ++i) {
    auto second = SingleInstance::start(folder_, {{"zentrova-desktop://app/x", "ünï"}, "/home/u"}, runtime_,
                                        [](Handover) { ADD_FAILURE() << "the second launch got a hand-over"; });
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second) << "a second launch must not become an instance";
  }
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"zentrova-desktop://app/x", "ünï"}));
  EXPECT_EQ(received_[0].cwd, "/home/u");
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, FilesLeftByACrashDoNotBlockTheNextStart) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
  std::ofstream(folder_ / "instance.lock") << "stale";
  std::ofstream(folder_ / "instance.sock") << "stale";
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainOnceTheInstanceEnds) {
  {
    auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
    ASSERT_TRUE(first && *first);
  }
  auto next = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, AFolderThatIsALinkIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  auto r = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  EXPECT_FALSE(r);
}

TEST_F(SingleInstanceTest, AnOpenFolderIsMadePrivate) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::all);
  auto r = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Handover, RoundTripsAndRejectsAnythingElse) {
  Handover h{{"a", "", "zentrova-desktop://open?to=/app"}, "/w d"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* junk : {"", "{", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                           R"({"args":[]})", R"({"cwd":"/"})"})
    EXPECT_FALSE(decode_handover(junk)) << junk;
}

}  // namespace
}  // namespace zentrova::platform
