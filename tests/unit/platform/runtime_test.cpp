#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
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

TEST(Runtime, AFailingTaskIsReportedAndTheOthersGoOn) {
  Runtime runtime(1);
  ::testing::internal::CaptureStderr();
  runtime.spawn(fail());
  std::promise<void> after;
  runtime.spawn(report(&after));
  ASSERT_EQ(after.get_future().wait_for(2s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "task failed: boom\n");
}

}  // namespace
}  // namespace zentrova::platform
