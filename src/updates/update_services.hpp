#pragma once
// What the update check needs from elsewhere, registered on the application:
// how to build the updater service, and the restart into an installed update.

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "platform/updater.hpp"

namespace zentrova::updates {

using UpdaterFactory = std::function<Result<std::shared_ptr<platform::Updater>>(const platform::AppHandle&)>;
using RestartToUpdate = std::function<void(const platform::AppHandle&)>;

inline constexpr std::string_view no_endpoints_error = "Updater does not have any endpoints set.";

// A later registration replaces the earlier one.
void register_updater_factory(const platform::AppHandle& app, UpdaterFactory factory);
void register_restart_to_update(const platform::AppHandle& app, RestartToUpdate restart);

// A fresh updater from the registered factory; without one it fails as an
// updater without endpoints does.
Result<std::shared_ptr<platform::Updater>> make_updater(const platform::AppHandle& app);

// Runs the registered restart; without one nothing happens.
void request_restart_to_update(const platform::AppHandle& app);

}  // namespace zentrova::updates
