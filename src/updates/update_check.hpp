#pragma once
// One update check: ask the updater service for a newer release, install it
// at once, record it, and announce it by dialog or page event.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace zentrova::updates {

inline constexpr std::string_view restart_update_item_text = "Restart to Update to {}";
// A check without an updater service fails as one without endpoints does.
inline constexpr std::string_view no_endpoints_error = "Updater does not have any endpoints set.";

// Taken by the check that runs; at most one runs in the process.
extern std::atomic<bool> update_check_running;
// Start of the latest check that ran, in whole seconds since the UNIX epoch;
// 0 before the first. The window-focus rule reads it.
extern std::atomic<std::uint64_t> last_update_check_secs;

// The wall clock in whole seconds since the UNIX epoch; 0 before the epoch.
std::uint64_t now_unix_secs();

// The installed version that waits for a restart; none when the field is
// empty or its lock is poisoned.
std::optional<std::string> read_pending_update_version(const platform::AppHandle& app);

// An interactive check reports every outcome in a dialog; a background one
// only a ready update (page event) and a required one (dialog). A check that
// finds another running ends at once without effect. Blocks its worker
// thread while the updater talks to the endpoint.
platform::Task check_for_updates(platform::AppHandle app, bool interactive);

}  // namespace zentrova::updates
