#pragma once
// The framework application: built once from a Builder and an AppContext,
// shared by every handler through cheap AppHandle copies.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "platform/backend.hpp"
#include "platform/context.hpp"
#include "platform/runtime.hpp"
#include "platform/single_instance.hpp"
#include "platform/window.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

class App;
using AppHandle = std::shared_ptr<App>;

using SecondLaunchCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
using SetupFn = std::function<Result<void>(const AppHandle&)>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;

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
};

class Builder {
 public:
  Builder& single_instance(SecondLaunchCallback on_second_launch);
  Builder& deep_link();
  Builder& opener();
  Builder& setup(SetupFn setup);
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
  SetupFn setup_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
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
  void launch_url_async(std::string_view url, std::function<void(Result<void>)> done);

  void spawn_task(Task task) { runtime_->spawn(std::move(task)); }
  void exit_app(int status) { backend_->exit(status); }

  // Hands the main thread to the event loop; ends the process when it ends.
  [[noreturn]] void run_event_loop(RunEventCallback on_event);

 private:
  friend class Builder;
  App() = default;
  // Runs the set-up step at the first ready event, then hands the event on.
  void dispatch_run_event(const RunEvent& event, const RunEventCallback& on_event);

  AppContext context_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<StateRegistry> states_;
  std::unique_ptr<SingleInstance> single_instance_;
  LaunchInfo launch_;
  bool deep_link_ = false;
  bool opener_ = false;
  SetupFn setup_;
  bool setup_done_ = false;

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
