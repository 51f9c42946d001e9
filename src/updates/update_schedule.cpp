/*
 * Decides when update checks run and starts each as a detached task on the application's run time.
 * The periodic task sleeps first, then loops over a check and a pause, taking a strong handle only
 * for the check itself. Focus and menu tasks each await one call to check_for_updates, whose
 * running flag makes a check that starts during another end at once.
 */
#include "updates/update_schedule.hpp"

#include "updates/update_check.hpp"

namespace zentrova::updates {

bool focus_update_check_due(std::uint64_t now_secs, std::uint64_t last_check_secs) {
  // Subtraction happens only when now is not behind: now 1000, last 400 gives 600 and is due; now
  // 400, last 1000 gives 0 and is not. Before the first check last is 0, so any current clock is
  // due.
  std::uint64_t since = now_secs >= last_check_secs ? now_secs - last_check_secs : 0;
  return since >= focus_update_check_min_secs;
}

platform::Task periodic_update_check_task(std::weak_ptr<platform::App> app, PeriodicCheckSteps steps) {
  // A default-built steps value has no check, so the real check is filled in here.
  if (!steps.check) steps.check = check_for_updates;
  co_await steps.sleep(first_update_check_delay);
  for (;;) {
    {
      // Locking each round lets the task end once the application is gone; strong is moved into
      // the check and the block closes before the sleep, so no handle is held during the pause.
      auto strong = app.lock();
      if (!strong) co_return;
      // The pause starts when the check ends.
      co_await steps.check(std::move(strong), false);
    }
    co_await steps.sleep(update_check_pause);
  }
}

platform::Task focus_update_check_task(platform::AppHandle app) { co_await check_for_updates(std::move(app), false); }

platform::Task menu_update_check_task(platform::AppHandle app) { co_await check_for_updates(std::move(app), true); }

void start_periodic_update_check(const platform::AppHandle& app) { app->spawn_task(periodic_update_check_task(app)); }

void start_focus_update_check(const platform::AppHandle& app) { app->spawn_task(focus_update_check_task(app)); }

void start_menu_update_check(const platform::AppHandle& app) { app->spawn_task(menu_update_check_task(app)); }

}  // namespace zentrova::updates
