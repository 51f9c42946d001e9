#pragma once
// The framework application: built once from a Builder and an AppContext,
// shared by every handler through cheap AppHandle copies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/backend.hpp"
#include "platform/command.hpp"
#include "platform/context.hpp"
#include "platform/invoke_key.hpp"
#include "platform/menu.hpp"
#include "platform/runtime.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater.hpp"
#include "platform/window.hpp"
#include "platform/window_state.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

class App;
using AppHandle = std::shared_ptr<App>;

using SecondLaunchCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
using SetupFn = std::function<Result<void>(const AppHandle&)>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;
using MenuListener = std::function<void(const AppHandle&, const MenuEvent&)>;
// An application event's payload, a JSON text.
using EventListener = std::function<void(const std::string& payload)>;
using WindowEventListener = std::function<void(const AppHandle&, Window&, const WindowEvent&)>;

// Type-keyed values that live as long as the application.
class StateRegistry {
 public:
  // False, and the value is dropped, when the type is already registered.
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get(std::type_index type) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct LaunchInfo {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
  std::filesystem::path instance_folder;  // empty: the per-user default
  unsigned worker_threads = 2;            // 0: a test runs the pool itself
  // The running executable as the system named it at start. An update swaps
  // the bundle under the process, so later readings would name the old copy.
  std::filesystem::path executable = {};
};

class Builder {
 public:
  // Draws the invoke key; ends the process when it cannot, since a guessable
  // key is worse than none.
  Builder();
  Builder& single_instance(SecondLaunchCallback on_second_launch);
  Builder& deep_link();
  Builder& opener();
  Builder& dialog();
  Builder& setup(SetupFn setup);
  // Saves every window's state at exit and restores it when a window with
  // that label is created, as far as the flags say.
  Builder& window_state(std::uint32_t flags);
  // Appended to the listeners that every window event reaches, in order.
  Builder& on_window_event(WindowEventListener listener);
  // The program's command handler, reached by the pages' admitted calls.
  Builder& invoke_handler(CommandHandler handler);
  // Stores a value for the application's life; false when the type has one.
  bool manage(std::type_index type, std::shared_ptr<void> value);

  // The services and handlers in the order they were registered.
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Builds the application. A null handle means another instance runs and
  // this launch was handed over to it: the caller ends with status 0.
  Result<AppHandle> build(AppContext context, std::shared_ptr<Backend> backend, LaunchInfo launch);

 private:
  std::vector<std::string> registrations_;
  std::optional<SecondLaunchCallback> second_launch_;
  bool deep_link_ = false;
  bool opener_ = false;
  bool dialog_ = false;
  SetupFn setup_;
  std::optional<std::uint32_t> window_state_flags_;
  std::vector<WindowEventListener> window_listeners_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::string invoke_key_;  // drawn once, when the builder is made
  CommandHandler command_handler_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  const AppContext& context() const { return context_; }
  Runtime& runtime() { return *runtime_; }
  Backend& backend() { return *backend_; }
  StateRegistry& states() { return *states_; }

  // Runs the work at once on the main thread, else queues it there.
  Result<void> post_to_main_thread(std::function<void()> work);
  bool on_main_thread() const { return backend_->on_main_thread(); }

  std::shared_ptr<Window> find_webview_window(std::string_view label) const;
  Result<void> build_window_with_webview(WindowSettings settings);

  // Window requests from any thread: carried out at once on the main thread
  // (and their result returned), otherwise queued there.
  Result<void> window_request(const std::shared_ptr<Window>& window,
                              std::function<Result<void>(Window&)> request);

  // The deep links the application was launched with; none when the
  // deep-link service is not registered.
  Result<std::vector<url::Url>> current_deep_links() const;

  // The opener service.
  Result<void> launch_url(std::string_view url);
  // Selects the file in the file manager; fails when no file is there.
  Result<void> reveal_in_file_manager(const std::filesystem::path& path);

  // The window-state service's save of every open window, main thread only.
  // The exit path runs it too, with the registered flags.
  Result<void> persist_window_state(std::uint32_t flags);

  // Waits inside a task on the platform's clock.
  Task sleep_async(std::chrono::milliseconds duration) { return backend_->sleep(duration); }

  // The dialog service; none when it is not registered.
  std::shared_ptr<DialogService> dialogs() const { return dialogs_; }
  void launch_url_async(std::string_view url, std::function<void(Result<void>)> done);

  void spawn_task(Task task) { runtime_->spawn(std::move(task)); }

  // The menu layer, and the menu bar of the application.
  const MenuLayer& menu() const { return *menu_layer_; }
  Result<void> install_app_menu(MenuHandle menu);
  // Every choice of a custom item reaches every listener, on the main thread.
  void add_menu_listener(MenuListener listener);

  // Application events: listeners run on the main thread, in the order they
  // were added. Returns the listener's id.
  std::uint64_t listen_to_event(std::string name, EventListener listener);
  // Delivers an event to its listeners; from any thread.
  void emit_event(const std::string& name, std::string payload);
  void exit_app(int status) { backend_->exit(status); }

  // The desktop's notification centre; none where the backend has none.
  std::shared_ptr<Notifier> notification_center() { return backend_->notification_center(); }

  // Checks one message of a window's command bridge (key, frame, the page's
  // address against the access tables) and hands it to the command handler.
  // The message is answered once, or not at all while the process restarts.
  void handle_bridge_message(const std::string& window_label, BridgeMessage message);
  const LaunchInfo& launch() const { return launch_; }

  // The updater service: registered from the configuration's "updater"
  // settings, then built anew for every check. Safe from any thread.
  Result<void> add_updater_service();
  Result<std::shared_ptr<Updater>> build_updater() const;

  // Exit clean-up that a restart runs, in the order added, before the new
  // process starts. A restart whose process cannot be started keeps them for
  // its next try, and this process runs on: a hook prepares the hand-over to
  // a new process, it does not take the application apart.
  void add_exit_hook(std::function<void()> hook);
  // Runs the exit clean-up, releases the single-instance lock, starts the
  // bundle's executable (CFBundleExecutable of its Info.plist, the bundle
  // being the one the program started from) and ends this process. Main
  // thread. Returns only when the new process could not be started; the
  // lock is then taken back, so a later launch still hands over to this one.
  Result<void> restart_app();

  // Hands the main thread to the event loop; ends the process when it ends.
  [[noreturn]] void run_event_loop(RunEventCallback on_event);

 private:
  friend class Builder;
  App() = default;
  void dispatch_menu_event(const MenuEvent& event);
  // The bundle's executable as a new process; see restart_app.
  Result<void> start_executable();
  // Runs the set-up step at the first ready event, then hands the event on.
  void dispatch_run_event(const RunEvent& event, const RunEventCallback& on_event);
  void dispatch_window_event(Window& window, const WindowEvent& event);
  // Gives a new window's settings the bridge script and message handler.
  void attach_bridge(WindowSettings& settings);

  AppContext context_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<StateRegistry> states_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::filesystem::path instance_folder_;  // to take the lock back after a failed restart
  HandoverHandler handover_handler_;
  LaunchInfo launch_;
  bool deep_link_ = false;
  bool opener_ = false;
  std::shared_ptr<DialogService> dialogs_;
  SetupFn setup_;
  bool setup_done_ = false;
  std::vector<WindowEventListener> window_listeners_;
  std::optional<std::uint32_t> window_state_flags_;
  std::filesystem::path window_state_file_;
  WindowStateRecords window_states_;  // main thread only

  std::unique_ptr<MenuLayer> menu_layer_;
  std::mutex listeners_mutex_;
  std::vector<MenuListener> menu_listeners_;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, EventListener>>> event_listeners_;
  std::uint64_t next_listener_ = 0;
  std::string invoke_key_;
  CommandHandler command_handler_;

  mutable std::mutex updater_mutex_;
  std::shared_ptr<const updater::UpdaterConfig> updater_config_;  // none until the service is added
  std::mutex exit_hooks_mutex_;
  std::vector<std::function<void()>> exit_hooks_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
};

// Writes one line to standard error and ends the process with status 101.
[[noreturn]] void fail_start(std::string_view report);

}  // namespace zentrova::platform

namespace zentrova::platform {

// This process's command-line arguments (without the program name) and its
// working directory, as the operating system reports them.
LaunchInfo current_launch();

}  // namespace zentrova::platform
