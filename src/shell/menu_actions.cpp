/*
 * Carries out custom menu items by their id. History and reload run as scripts in the main
 * window's page, and zoom items move a stored factor within its bounds. Go items open app pages in
 * the window, and help items open pages in the browser. The zoom level is shared state behind a
 * lock, and it changes only after the window has taken the new factor.
 */
#include "shell/menu_actions.hpp"

#include <algorithm>
#include <string>

#include "app/app_address.hpp"
#include "updates/restart.hpp"
#include "updates/update_schedule.hpp"

namespace zentrova::shell {
namespace {

void run_script(const platform::AppHandle& app, std::string_view script) {
  auto window = app->find_webview_window(app::main_window_label);
  if (!window) return;
  (void)app->window_request(window, [s = std::string(script)](platform::Window& w) { return w.eval(s); });
}

void zoom(const platform::AppHandle& app, std::string_view id) {
  auto window = app->find_webview_window(app::main_window_label);
  if (!window) return;
  double z;
  {
    // The lock is released before the window call, and a poisoned lock makes the step start from
    // 1.0.
    auto lock = lock_zoom_level().lock();
    z = lock.poisoned() ? zoom_reset : *lock;
  }
  auto factor = next_zoom_factor(id, z);
  if (!factor) return;
  double f = *factor;
  if (!app->window_request(window, [f](platform::Window& w) { return w.set_zoom_factor(f); }))
    return;  // the old value stays
  // The factor is stored only once the window has accepted it, so the next step starts from what
  // is shown.
  auto lock = lock_zoom_level().lock();
  if (!lock.poisoned()) *lock = *factor;
}

void open_help(const platform::AppHandle& app, std::string_view path) {
  auto joined = url::url_join(app::app_url(), path);
  if (!joined) return;
  app::open_in_browser(app, joined->href());
}

}  // namespace

Guarded<double>& lock_zoom_level() {
  static Guarded<double> level(zoom_reset);
  return level;
}

// Zoom-in from 1.0 gives 1.1, and from 1.95 it is capped at 2.0; zoom-out from 0.65 stops at 0.6.
std::optional<double> next_zoom_factor(std::string_view id, double z) {
  // Not snapped to the step: the stored factor carries the rounding on.
  if (id == "zoom-in") return std::min(z + zoom_step, zoom_max);
  if (id == "zoom-out") return std::max(z + -zoom_step, zoom_min);
  if (id == "zoom-reset") return zoom_reset;
  return std::nullopt;
}

void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == "back") return run_script(app, back_script);
  if (id == "forward") return run_script(app, forward_script);
  if (id == "reload") return run_script(app, reload_script);
  if (id == "zoom-in" || id == "zoom-out" || id == "zoom-reset") return zoom(app, id);
  if (id == "settings") return app::open_app_path(app, settings_path);
  if (id == "check-updates") return updates::start_menu_update_check(app);
  if (id == "restart-update") return updates::restart_to_update(app);
  // The id "go:/app/week" opens "/app/week" in the window; ids that match nothing are ignored.
  if (id.starts_with(go_prefix)) return app::open_app_path(app, id.substr(go_prefix.size()));
  if (id.starts_with(help_prefix)) return open_help(app, id.substr(help_prefix.size()));
}

}  // namespace zentrova::shell
