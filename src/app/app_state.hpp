#pragma once
// The one record of mutable state that the application's handlers share across
// threads, each field behind a lock of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/guarded.hpp"
#include "platform/app.hpp"
#include "platform/menu_item.hpp"

namespace zentrova::app {

// A download that runs: the name it asked for, the free name it holds, and
// the hidden file of its own that the engine writes until it has finished.
struct RunningDownload {
  std::string name;
  std::filesystem::path destination;
  std::filesystem::path partial;
};

struct AppState {
  Guarded<platform::MenuItemHandle> restart_update_item;  // set when the menu bar exists
  Guarded<std::optional<std::string>> pending_update_version;
  Guarded<std::optional<std::string>> pending_sign_in_state;
  Guarded<std::unordered_map<std::uint64_t, RunningDownload>> downloads;  // by download id
};

inline constexpr std::string_view app_state_type_name = "zentrova_desktop_lib::AppState";

// Registers the state once; a second registration ends the process.
platform::Builder& manage_app_state(platform::Builder& builder, std::unique_ptr<AppState> state);

// The registered state; ends the process when none was registered.
AppState& app_state(const platform::AppHandle& app);

}  // namespace zentrova::app
