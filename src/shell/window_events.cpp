/*
 * Debounces window-state saves with a shared generation counter. Every move or resize bumps the
 * counter and spawns a task that sleeps, compares the counter, and posts the save to the main
 * thread. Close requests save at once, and gaining focus compares the time of the last update
 * check.
 */
#include "shell/window_events.hpp"

#include "updates/update_check.hpp"
#include "updates/update_schedule.hpp"

namespace zentrova::shell {

std::atomic<std::uint64_t> window_move_generation{0};

namespace {

void on_focus_gained(const platform::AppHandle& app) {
  auto last = updates::last_update_check_secs.load(std::memory_order_relaxed);
  if (updates::focus_update_check_due(updates::now_unix_secs(), last)) updates::start_focus_update_check(app);
}

}  // namespace

void save_window_state_now(const platform::AppHandle& app) {
  (void)app->persist_window_state(window_state_flags);
}

platform::Task window_state_save_task(platform::AppHandle app, std::uint64_t generation) {
  co_await app->sleep_async(window_state_save_delay);
  // Only a task whose generation is still current goes on to post the save to the main thread.
  if (window_move_generation.load(std::memory_order_relaxed) != generation) co_return;
  (void)app->post_to_main_thread([app] { save_window_state_now(app); });
}

void handle_window_event(const platform::AppHandle& app, platform::Window& window,
                         const platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  switch (event.kind) {
    case Kind::resized:
    case Kind::moved: {
      // Moves at generations 1, 2 and 3 in quick succession spawn three tasks; only the one
      // holding 3 still matches and saves.
      auto g = window_move_generation.fetch_add(1, std::memory_order_relaxed) + 1;
      app->spawn_task(window_state_save_task(app, g));
      break;
    }
    case Kind::close_requested:
      // The window stays and is only hidden: the application keeps running.
      window.prevent_close();
      save_window_state_now(app);
      (void)window.hide();
      break;
    case Kind::focused:
      if (event.focused) on_focus_gained(app);
      break;
    default:
      break;
  }
}

}  // namespace zentrova::shell
