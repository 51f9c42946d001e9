/*
 * Tests AppState. Every caller of app_state on one app reaches the same record, from any thread.
 * Each field has its own lock, and a field is marked poisoned for good when a holder leaves it by
 * exception. manage_app_state ends the process if a state is registered a second time for the same
 * builder.
 */
#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fake_backend.hpp"

namespace zentrova::app {
namespace {

TEST(AppState, EveryUserReachesTheSameRecord) {
  auto fake = testing::make_fake_app();
  *app_state(fake.app).pending_sign_in_state.lock() = "abc";
  std::optional<std::string> seen;
  // A lock taken on another thread sees the value stored by the test thread.
  std::thread([&] { seen = *app_state(fake.app).pending_sign_in_state.lock(); }).join();
  EXPECT_EQ(seen, "abc");
}

TEST(AppState, AFieldIsPoisonedOnceAHolderLeftByAnException) {
  AppState state;
  *state.pending_update_version.lock() = "1.2.3";
  try {
    // The guard is destroyed while the exception unwinds, and that marks this field as poisoned.
    auto held = state.pending_update_version.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.pending_update_version.lock().poisoned());
  // A second lock still reports poison, so the mark is not cleared by being read once.
  EXPECT_TRUE(state.pending_update_version.lock().poisoned()) << "poison must last";
  // The other fields keep working.
  auto downloads = state.downloads.lock();
  EXPECT_FALSE(downloads.poisoned());
  (*downloads)[1] = {"a", "/tmp/a", "/tmp/.a.XXXXXX.part"};
  EXPECT_EQ(downloads->size(), 1u);
}

TEST(AppState, ALockReleasedNormallyIsNotPoisoned) {
  AppState state;
  try {
    { auto held = state.pending_sign_in_state.lock(); }
    throw std::runtime_error("after the lock was released");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.pending_sign_in_state.lock().poisoned());
}

using AppStateDeathTest = ::testing::Test;

TEST_F(AppStateDeathTest, ASecondRegistrationEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process. The second registration must exit with code 101
  // and print this message.
  EXPECT_EXIT(
      {
        platform::Builder builder;
        manage_app_state(builder, std::make_unique<AppState>());
        manage_app_state(builder, std::make_unique<AppState>());
      },
      ::testing::ExitedWithCode(101),
      "state for type 'zentrova_desktop_lib::AppState' is already being managed");
}

}  // namespace
}  // namespace zentrova::app
