/*
 * Tests the update schedule: the ten-minute rule for focus checks, the order of sleeps and checks
 * in the periodic task with both steps replaced by logging coroutines, the end of that task once
 * the application is released, and the menu and focus tasks run against the fake updater, whose
 * default answer is no offer.
 */
#include "updates/update_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "update_test_app.hpp"
#include "updates/update_check.hpp"

namespace zentrova::updates {
namespace {

using namespace std::chrono_literals;

struct FocusCase {
  const char* name;
  std::uint64_t now, last;
  bool due;
};

// Times are in seconds: 1'000'600 minus 1'000'000 is 600, the first gap that is due. last = 0 is
// the state right after launch.
const FocusCase focus_cases[] = {
    {"FirstFocusAfterLaunch", 1'800'000'000, 0, true},
    {"At599Seconds", 1'000'599, 1'000'000, false},
    {"At600Seconds", 1'000'600, 1'000'000, true},
    {"SameSecond", 1'000'000, 1'000'000, false},
    // A clock set back counts as no time, not as a huge one.
    {"ClockSetBack", 999'000, 1'000'000, false},
    {"ClockSetBackFarBehind", 0, 1'000'000, false},
};

class FocusRule : public ::testing::TestWithParam<FocusCase> {};

TEST_P(FocusRule, StartsACheckAfterTenMinutes) {
  EXPECT_EQ(focus_update_check_due(GetParam().now, GetParam().last), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(UpdateSchedule, FocusRule, ::testing::ValuesIn(focus_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stops the periodic task from the inside once the test has seen enough.
struct Enough : std::runtime_error {
  Enough() : std::runtime_error("enough") {}
};

class PeriodicTask : public testing::UpdateTest {
 protected:
  // With sleeps = 3 the third sleep throws Enough, so the log ends on a sleep. With 0 the counter
  // reaches 1 first and so never throws.
  PeriodicCheckSteps steps(std::size_t sleeps) {
    return {
        .sleep = [this, sleeps](std::chrono::milliseconds d) -> platform::Task {
          log.push_back("sleep " + std::to_string(d.count()) + " ms");
          if (++slept == sleeps) throw Enough();
          co_return;
        },
        .check = [this](platform::AppHandle, bool interactive) -> platform::Task {
          log.push_back(interactive ? "menu check begins" : "background check begins");
          log.push_back("check ends");
          co_return;
        },
    };
  }
  std::vector<std::string> log;
  std::size_t slept = 0;
};

TEST_F(PeriodicTask, WaitsFiveSecondsThenPausesHalfAnHourAfterEachCheck) {
  auto escaped = testing::run_to_end(periodic_update_check_task(fake.app, steps(3)));
  // Here the run ends through the Enough thrown by the third sleep, so an escaped exception is the
  // expected outcome.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(log, (std::vector<std::string>{"sleep 5000 ms", "background check begins", "check ends",
                                           "sleep 1800000 ms", "background check begins", "check ends",
                                           "sleep 1800000 ms"}));
}

TEST_F(PeriodicTask, EndsOnceTheApplicationIsGone) {
  auto s = steps(0);
  auto sleep = s.sleep;
  s.sleep = [this, sleep](std::chrono::milliseconds d) -> platform::Task {
    fake = {};  // the last handle goes during the first wait
    co_await sleep(d);
  };
  std::weak_ptr<platform::App> app = fake.app;
  // Only a weak pointer reaches the task. After the first sleep it finds the application gone and
  // returns without an exception and without starting a check.
  EXPECT_FALSE(testing::run_to_end(periodic_update_check_task(app, s)));
  EXPECT_EQ(log, std::vector<std::string>{"sleep 5000 ms"});
}

// Polls until the condition holds, for at most ten seconds.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Returns false only after the deadline passes with the condition still false, checking every 5
  // ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using UpdateTasks = testing::UpdateTest;

TEST_F(UpdateTasks, TheMenuTaskChecksInteractively) {
  // This is the use_count with no task running; the comparison at the end shows that the task
  // dropped its own copy.
  auto idle_uses = fake.app.use_count();
  start_menu_update_check(fake.app);
  ASSERT_TRUE(eventually([&] { return !dialogs().empty(); }));
  // The fake updater's default on_check returns no offer, which the interactive check reports in
  // this dialog.
  EXPECT_EQ(dialogs()[0].title, "You're up to date");
  // The task lets go of the application before the test does.
  EXPECT_TRUE(eventually([&] { return fake.app.use_count() == idle_uses; }));
}

TEST_F(UpdateTasks, TheFocusTaskChecksInTheBackground) {
  auto idle_uses = fake.app.use_count();
  start_focus_update_check(fake.app);
  // The single check and the released handle are awaited together, because the task may still hold
  // the application just after checking.
  ASSERT_TRUE(eventually([&] { return updater->checks == 1 && fake.app.use_count() == idle_uses; }));
  EXPECT_TRUE(dialogs().empty());
  // SetUp zeroed this value, so a non-zero value shows that the focus check stamped its time.
  EXPECT_NE(last_update_check_secs, 0u);
}

}  // namespace
}  // namespace zentrova::updates
