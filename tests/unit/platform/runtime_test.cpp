#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace zentrova::platform {
namespace {

using namespace std::chrono_literals;

// Coroutines take what they need as parameters: a lambda's captures would
// die with the lambda before the task runs.
Task sleep_then_report(Runtime* runtime, std::promise<bool>* done) {
  co_await sleep_async(150ms);
  done->set_value(runtime->on_worker_thread());
}

Task report(std::promise<void>* done) {
  done->set_value();
  co_return;
}

Task fail() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(Runtime, TasksRunOnWorkersAndSleepWithoutBlockingThem) {
  Runtime runtime(1);
  std::promise<bool> slept;
  std::promise<void> quick;
  runtime.spawn(sleep_then_report(&runtime, &slept));
  // One worker only: this task finishes while the first one sleeps.
  runtime.spawn(report(&quick));
  auto slept_done = slept.get_future();
  ASSERT_EQ(quick.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(slept_done.wait_for(0ms), std::future_status::timeout) << "the sleep did not wait";
  ASSERT_EQ(slept_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slept_done.get());
  EXPECT_FALSE(runtime.on_worker_thread());
}

// Standard error goes to a file for the object's life; text() waits, up to a
// deadline, until what was written there says `expected`.
class StderrFile {
 public:
  StderrFile() : saved_(::dup(2)) {
    std::fflush(stderr);
    std::FILE* f = std::tmpfile();
    file_ = f;
    ::dup2(::fileno(f), 2);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text(const std::string& expected) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      got.clear();
      char buf[256];
      for (ssize_t n, at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) got.append(buf, n);
      if (got == expected) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return got;
  }

 private:
  int saved_;
  std::FILE* file_;
};

// Used to read standard error a fixed 50 ms after the next task ran, which a
// busy machine can miss: the report comes from the failed task's completion.
TEST(Runtime, AFailingTaskIsReportedAndTheOthersGoOn) {
  Runtime runtime(1);
  StderrFile err;
  runtime.spawn(fail());
  std::promise<void> after;
  runtime.spawn(report(&after));
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(err.text("task failed: boom\n"), "task failed: boom\n");
}

}  // namespace
}  // namespace zentrova::platform
