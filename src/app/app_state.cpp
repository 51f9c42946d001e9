/*
 * Registers the single AppState in the builder's type-keyed registry and finds it again by the
 * same typeid. A duplicate or missing registration ends the process through fail_start.
 */
#include "app/app_state.hpp"

#include <typeindex>

namespace zentrova::app {

platform::Builder& manage_app_state(platform::Builder& builder, std::unique_ptr<AppState> state) {
  if (!builder.manage(typeid(AppState), std::shared_ptr<AppState>(std::move(state))))
    platform::fail_start("state for type '" + std::string(app_state_type_name) +
                         "' is already being managed");
  return builder;
}

AppState& app_state(const platform::AppHandle& app) {
  auto value = app->states().get(typeid(AppState));
  if (!value)
    platform::fail_start("state() called before manage() for " + std::string(app_state_type_name));
  // The registry keeps the value alive until the process ends.
  return *static_cast<AppState*>(value.get());
}

}  // namespace zentrova::app
