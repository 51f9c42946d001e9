/*
 * Keeps the update check's outside dependencies in one record per application, stored in the
 * application's state registry under the record's own type. Registration replaces a field under
 * the record's mutex; make_updater and request_restart_to_update copy the field under the same
 * mutex and call the copy after releasing it. An unset factory reads as an updater without
 * endpoints, and an unset restart does nothing.
 */
#include "updates/update_services.hpp"

#include <mutex>
#include <typeindex>

namespace zentrova::updates {
namespace {

// The mutex guards factory and restart, since every thread that registers or calls them shares
// this one record.
struct UpdateServices {
  std::mutex mutex;
  UpdaterFactory factory;
  RestartToUpdate restart;
};

UpdateServices& services(const platform::AppHandle& app) {
  auto& states = app->states();
  // A racing first call loses the put and takes the winner's record.
  (void)states.put(typeid(UpdateServices), std::make_shared<UpdateServices>());
  // The registry keeps the record for the application's life.
  return *static_cast<UpdateServices*>(states.get(typeid(UpdateServices)).get());
}

}  // namespace

void register_updater_factory(const platform::AppHandle& app, UpdaterFactory factory) {
  auto& s = services(app);
  std::lock_guard lock(s.mutex);
  s.factory = std::move(factory);
}

void register_restart_to_update(const platform::AppHandle& app, RestartToUpdate restart) {
  auto& s = services(app);
  std::lock_guard lock(s.mutex);
  s.restart = std::move(restart);
}

Result<std::shared_ptr<platform::Updater>> make_updater(const platform::AppHandle& app) {
  UpdaterFactory factory;
  {
    auto& s = services(app);
    std::lock_guard lock(s.mutex);
    // Copied under the lock and called outside it, so a factory that registers again does not lock
    // the same non-recursive mutex twice.
    factory = s.factory;
  }
  if (!factory) return make_error(ErrorKind::contract, std::string(no_endpoints_error));
  auto updater = factory(app);
  // A factory that succeeds with a null pointer is treated like a missing factory.
  if (updater && !*updater) return make_error(ErrorKind::contract, std::string(no_endpoints_error));
  return updater;
}

void request_restart_to_update(const platform::AppHandle& app) {
  RestartToUpdate restart;
  {
    auto& s = services(app);
    std::lock_guard lock(s.mutex);
    restart = s.restart;
  }
  if (restart) restart(app);
}

}  // namespace zentrova::updates
