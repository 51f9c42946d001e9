/*
 * Runs one update check at a time and routes its outcome to the user. check_for_updates takes the
 * process-wide running flag, stamps the start time and hands over to run_check. run_check first
 * looks for an installed version still waiting for a restart and, when there is one, only
 * announces it without building an updater. Otherwise it builds a fresh updater, asks for an offer
 * and installs it. It then stores the version in the application state, enables the restart menu
 * item, and shows the required-update dialog or announces the ready update; failures and the
 * up-to-date case reach the user only in an interactive check.
 */
#include "updates/update_check.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "updates/update_dialogs.hpp"

namespace zentrova::updates {

// Set by the exchange in check_for_updates and cleared only by RunningFlagRelease, so a second
// caller sees true and leaves.
std::atomic<bool> update_check_running{false};
std::atomic<std::uint64_t> last_update_check_secs{0};

namespace {

// Gives the flag back on every way out of a check, exceptions included.
struct RunningFlagRelease {
  RunningFlagRelease() = default;
  RunningFlagRelease(const RunningFlagRelease&) = delete;
  RunningFlagRelease& operator=(const RunningFlagRelease&) = delete;
  // Release ordering pairs with the acquire-release exchange, so the next check that takes the
  // flag sees what this one wrote.
  ~RunningFlagRelease() { update_check_running.store(false, std::memory_order_release); }
};

// Only the JSON value true marks a required update.
bool is_mandatory(const nlohmann::json& release) {
  if (!release.is_object()) return false;
  auto it = release.find("mandatory");
  // A string "true" or the number 1 under "mandatory" counts as optional, as does a release that
  // is not an object.
  return it != release.end() && it->is_boolean() && it->get<bool>();
}

// The two locks are taken one after the other, never together.
void record_installed(const platform::AppHandle& app, const std::string& version) {
  auto& state = app::app_state(app);
  {
    // With a poisoned lock the version is not stored, so a later check does not see the update as
    // waiting and asks the updater again.
    auto pending = state.pending_update_version.lock();
    if (!pending.poisoned()) *pending = version;
  }
  auto item = state.restart_update_item.lock();
  // With no menu item, or its lock poisoned, the menu stays as it was; the pending version is
  // already stored by then.
  if (item.poisoned() || !*item) return;
  (void)(*item)->set_text(fill_placeholder(restart_update_item_text, version));
  (void)(*item)->set_enabled(true);
}

// A fresh updater for each check, from the application's updater service.
Result<std::shared_ptr<platform::Updater>> make_updater(const platform::AppHandle& app) {
  auto updater = app->build_updater();
  // The service answered with success but no updater; that is reported as the no-endpoints error.
  if (updater && !*updater) return make_error(ErrorKind::contract, std::string(no_endpoints_error));
  return updater;
}

void announce_waiting(const platform::AppHandle& app, const std::string& version, bool interactive) {
  if (interactive)
    show_update_ready_dialog(app, version);
  else
    dispatch_update_event(app, version);
}

void run_check(const platform::AppHandle& app, bool interactive) {
  // No request goes out while an installed update waits for its restart.
  if (auto pending = read_pending_update_version(app)) {
    // Returning here keeps an installed update from being fetched a second time before the
    // restart.
    announce_waiting(app, *pending, interactive);
    return;
  }
  auto updater = make_updater(app);
  if (!updater) {
    if (interactive) show_message(app, check_failed_title, updater.error().message, platform::MessageKind::error);
    return;
  }
  auto offer = (*updater)->check();
  if (!offer) {
    if (interactive) show_message(app, check_failed_title, offer.error().message, platform::MessageKind::error);
    return;
  }
  // The check succeeded with no offer, meaning nothing newer; a background check says nothing.
  if (!*offer) {
    if (interactive)
      show_message(app, up_to_date_title,
                   fill_placeholder(up_to_date_message, app->context().package.version.to_string()),
                   platform::MessageKind::info);
    return;
  }
  // Version and the mandatory flag are read before the install, from the same offer that is handed
  // to fetch_and_install.
  const std::string version = (*offer)->version;
  const bool required = is_mandatory((*offer)->release);
  if (auto installed = (*updater)->fetch_and_install(**offer); !installed) {
    if (interactive)
      show_message(app, install_failed_title, installed.error().message, platform::MessageKind::error);
    return;
  }
  // Recorded before any dialog, so a check started meanwhile takes the pending branch at its
  // start.
  record_installed(app, version);
  // A required update shows its dialog even in a background check.
  if (required)
    show_update_required_dialog(app, version);
  else
    announce_waiting(app, version, interactive);
}

}  // namespace

std::uint64_t now_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A wall clock before the epoch gives a negative count, which is clamped to 0 instead of being
  // cast to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> read_pending_update_version(const platform::AppHandle& app) {
  auto pending = app::app_state(app).pending_update_version.lock();
  if (pending.poisoned()) return std::nullopt;
  return *pending;
}

platform::Task check_for_updates(platform::AppHandle app, bool interactive) {
  // exchange returns the old value: true means another check holds the flag, and this one leaves
  // without stamping the time or touching the flag.
  if (update_check_running.exchange(true, std::memory_order_acq_rel)) co_return;
  // Made only after the flag was won, so only the check that set it clears it, on every exit from
  // run_check.
  RunningFlagRelease release;
  // Stamped at the start, so the focus rule measures from when a check began, not from when it
  // ended.
  last_update_check_secs.store(now_unix_secs(), std::memory_order_relaxed);
  run_check(app, interactive);
  co_return;
}

}  // namespace zentrova::updates
