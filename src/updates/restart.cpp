#include "updates/restart.hpp"

#include "platform/window_state.hpp"

namespace zentrova::updates {

void restart_to_update(const platform::AppHandle& app) {
  (void)app->post_to_main_thread([app] { save_state_and_restart(app); });
}

void save_state_and_restart(const platform::AppHandle& app) {
  (void)app->persist_window_state(platform::state_all);  // a failed save does not stop the restart
  // A failed restart leaves the application running; the menu item, the
  // dialog and the command can be used again.
  (void)app->restart_app();
}

}  // namespace zentrova::updates
