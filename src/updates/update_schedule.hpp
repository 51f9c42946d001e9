#pragma once
// When update checks run: a periodic task started by set-up, a task for each
// qualifying focus of the main window, and one for each menu choice.

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace zentrova::updates {

inline constexpr std::chrono::seconds first_update_check_delay{5};
inline constexpr std::chrono::seconds update_check_pause{1800};
inline constexpr std::uint64_t focus_update_check_min_secs = 600;

// Whether a gain of focus at `now_secs` starts a check, the latest check
// having begun at `last_check_secs`. A clock set back counts as no time.
bool focus_update_check_due(std::uint64_t now_secs, std::uint64_t last_check_secs);

// What the periodic task waits with and what it runs; tests put in their own.
struct PeriodicCheckSteps {
  std::function<platform::Task(std::chrono::milliseconds)> sleep = platform::sleep_async;
  std::function<platform::Task(platform::AppHandle, bool interactive)> check;  // none: check_for_updates
};

// Waits 5 s, then checks in the background, pausing 1800 s after each check
// ends. Never ends while the application lives. It holds the application
// only while a check runs: the task lives in the application's run time and
// must not keep it alive.
platform::Task periodic_update_check_task(std::weak_ptr<platform::App> app, PeriodicCheckSteps steps = {});

// One background check, for a gain of focus.
platform::Task focus_update_check_task(platform::AppHandle app);

// One interactive check, for "Check for Updates…".
platform::Task menu_update_check_task(platform::AppHandle app);

// Each starts its task detached on the application's run time.
void start_periodic_update_check(const platform::AppHandle& app);
void start_focus_update_check(const platform::AppHandle& app);
void start_menu_update_check(const platform::AppHandle& app);

}  // namespace zentrova::updates
