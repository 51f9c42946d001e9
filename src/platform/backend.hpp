#pragma once
// The native half of the framework: the event loop, windows and the system
// services that need a desktop. One implementation runs on GTK and WebKitGTK;
// tests use a recording fake.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/context.hpp"
#include "platform/dialogs.hpp"
#include "platform/menu.hpp"
#include "platform/notifier.hpp"
#include "platform/runtime.hpp"
#include "platform/updater.hpp"
#include "platform/window.hpp"

namespace zentrova::platform {

namespace updater {
struct UpdaterConfig;
}

// The scheme under which the built-in pages are served, and their address.
inline constexpr std::string_view asset_scheme = "zentrova";
inline constexpr std::string_view asset_index_url = "zentrova://localhost/index.html";

enum class RunEventKind { ready, reopen, exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  bool has_visible_windows = false;  // reopen only
};

// Serves a request of the built-in asset scheme by its URL path.
using AssetHandler = std::function<Result<AssetResponse>(std::string_view path)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Connects to the desktop and installs the asset scheme. Main thread.
  virtual Result<void> init(const AppContext& context, AssetHandler assets) = 0;
  virtual bool on_main_thread() const = 0;
  // Queues work to the event loop; safe from any thread.
  virtual Result<void> post(std::function<void()> work) = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowSettings settings) = 0;
  // Opens an address with the system's default handler for it.
  virtual Result<void> launch_url(std::string_view url) = 0;
  // Shows an existing file, selected, in the file manager. Does not block.
  virtual Result<void> reveal_in_file_manager(const std::filesystem::path& file) = 0;
  // The clock that tasks wait on; a test's backend may run its own.
  virtual Task sleep(std::chrono::milliseconds duration) { return sleep_async(duration); }
  // The same without waiting for the handler: done gets the outcome later, on
  // the main thread. Backends that cannot do better wait and answer at once.
  virtual void launch_url_async(std::string_view url, std::function<void(Result<void>)> done) {
    done(launch_url(url));
  }
  // Runs the loop until exit() is asked for; returns the exit status.
  virtual int run_loop(std::function<void(const RunEvent&)> on_event) = 0;
  virtual void exit(int status) = 0;
  // The native message dialogs; none where the backend has no such service.
  virtual std::shared_ptr<DialogService> dialog_service() { return nullptr; }
  // Puts the menu bar in place of the one before, in every window now and
  // later, and reports each choice of a custom item. Main thread.
  virtual Result<void> install_app_menu(MenuHandle menu, std::function<void(MenuEvent)> on_choice) = 0;
  // The desktop's notification centre; none where there is no desktop.
  virtual std::shared_ptr<Notifier> notification_center() { return nullptr; }
  // Starts the executable as a new process and ends this one at once.
  // Returns only when the start failed.
  virtual Result<void> restart_process(const std::filesystem::path& executable);
  // The updater service for one check, from the application's settings; a
  // test's backend answers with its own.
  virtual Result<std::shared_ptr<Updater>> build_updater(const updater::UpdaterConfig& config);
};

// The backend of this build (GTK), defined by the native library.
std::shared_ptr<Backend> make_default_backend();

}  // namespace zentrova::platform
