/*
 * Assembles and runs the application: Builder collects services, callbacks and shared state, and
 * build turns them into an App wired to a backend. build keeps a fixed order: the single-instance
 * hand-over first, then the saved window state, then backend initialisation, and only after that
 * are hand-overs let through. The App keeps its windows and its listeners under separate mutexes
 * and routes window, menu, run and named events to registered listeners, reaching the main thread
 * through post_to_main_thread. The callbacks it hands out hold weak pointers and do nothing once
 * the app is gone. The event loop and fatal start-up errors both end the process with std::_Exit.
 */
#include "platform/app.hpp"

#include "platform/app_bundle.hpp"
#include "platform/deep_link.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zentrova::platform {

// The first value stored for a type wins: a later put for the same type leaves it in place and
// returns false.
bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

// fail_start ends the process, so the key is moved out only when make_invoke_key succeeded.
Builder::Builder() {
  auto key = make_invoke_key();
  if (!key) fail_start(key.error().message);
  invoke_key_ = std::move(*key);
}

// Each builder call appends its name to registrations_, so repeating a call records it twice while
// its setting is replaced.
Builder& Builder::single_instance(SecondLaunchCallback on_second_launch) {
  second_launch_ = std::move(on_second_launch);
  registrations_.push_back("single-instance");
  return *this;
}

Builder& Builder::deep_link() {
  deep_link_ = true;
  registrations_.push_back("deep-link");
  return *this;
}

Builder& Builder::opener() {
  opener_ = true;
  registrations_.push_back("opener");
  return *this;
}

Builder& Builder::dialog() {
  dialog_ = true;
  registrations_.push_back("dialog");
  return *this;
}

// "state" is recorded even when the type was already managed and put refused the value.
bool Builder::manage(std::type_index type, std::shared_ptr<void> value) {
  registrations_.push_back("state");
  return states_->put(type, std::move(value));
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  registrations_.push_back("setup");
  return *this;
}

Builder& Builder::window_state(std::uint32_t flags) {
  window_state_flags_ = flags;
  registrations_.push_back("window-state");
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  window_listeners_.push_back(std::move(listener));
  registrations_.push_back("window-event");
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  registrations_.push_back("command-handler");
  return *this;
}

Result<AppHandle> Builder::build(AppContext context, std::shared_ptr<Backend> backend,
                                 LaunchInfo launch) {
  AppHandle app(new App);
  app->context_ = std::move(context);
  app->backend_ = std::move(backend);
  // The registry pointer is shared, not moved, so the builder and the app see the same states.
  app->states_ = states_;
  app->launch_ = std::move(launch);
  app->deep_link_ = deep_link_;
  app->opener_ = opener_;
  app->setup_ = std::move(setup_);
  app->invoke_key_ = invoke_key_;
  app->command_handler_ = std::move(command_handler_);
  app->runtime_ = std::make_unique<Runtime>(app->launch_.worker_threads);
  app->window_listeners_ = std::move(window_listeners_);
  {
    // The menu layer's callbacks hold only a weak pointer: once the app is gone the main-thread
    // test answers false and posting fails with a contract error.
    std::weak_ptr<App> weak_app = app;
    app->menu_layer_ = std::make_unique<MenuLayer>(
        [weak_app] {
          auto strong = weak_app.lock();
          return strong && strong->on_main_thread();
        },
        [weak_app](std::function<void()> work) -> Result<void> {
          auto strong = weak_app.lock();
          if (!strong) return make_error(ErrorKind::contract, "the application has ended");
          return strong->post_to_main_thread(std::move(work));
        },
        app->context_.config.product_name);
  }

  // The single instance first: a later launch hands over before it opens
  // a display, so it needs none. Then the framework's own parts.
  auto backend_ready = std::make_shared<std::atomic<bool>>(false);
  if (second_launch_) {
    auto folder = app->launch_.instance_folder.empty()
                      ? instance_folder(app->context_.config.identifier)
                      : app->launch_.instance_folder;
    std::weak_ptr<App> weak = app;
    // Until the backend is up there is no window to show, and the backend
    // is not to be touched from here yet.
    bool deep_links = deep_link_;
    // The flag is shared with build and set only at its end; a hand-over that arrives earlier is
    // dropped, not queued.
    auto on_handover = [weak, ready = backend_ready, cb = *second_launch_, deep_links](Handover h) {
      if (!*ready) return;
      auto strong = weak.lock();
      if (!strong) return;
      // The deep-link service announces the links of the later launch.
      if (deep_links) {
        auto links = deep_links_in(h.args, deep_link_schemes(strong->context_.config));
        if (!links.empty()) strong->emit_event(std::string(deep_link_event), deep_link_payload(links));
      }
      cb(strong, std::move(h.args), std::move(h.cwd));
    };
    auto instance = SingleInstance::start(folder, {app->launch_.args, app->launch_.cwd},
                                          *app->runtime_, on_handover);
    if (!instance) return std::move(instance).error();
    // When start yields no instance, build returns an empty handle before the backend is touched.
    if (!*instance) return AppHandle();
    app->single_instance_ = std::move(*instance);
    app->instance_folder_ = folder;
    app->handover_handler_ = std::move(on_handover);
  }
  // After the single-instance hand-over: a second launch reads nothing.
  if (window_state_flags_) {
    app->window_state_flags_ = window_state_flags_;
    app->window_state_file_ = window_state_path(app->context_.config.identifier);
    // Interrupted saves are cleared before the file is read.
    remove_interrupted_saves(app->window_state_file_);
    app->window_states_ = read_window_state_file(app->window_state_file_);
  }
  App* raw = app.get();  // the backend lives inside the app
  auto assets = [raw](std::string_view path) -> Result<AssetResponse> {
    const auto& csp = raw->context_.config.security.csp;
    return serve_asset(raw->context_.assets,
                       csp ? std::optional<std::string_view>(*csp) : std::nullopt, path);
  };
  if (auto r = app->backend_->init(app->context_, std::move(assets)); !r)
    return std::move(r).error();
  // The dialog service is fetched only after init succeeded, and only when dialog() was called.
  if (dialog_) app->dialogs_ = app->backend_->dialog_service();
  *backend_ready = true;
  return app;
}

App::~App() = default;

Result<void> App::post_to_main_thread(std::function<void()> work) {
  // On the main thread the work runs inline and its own outcome is not reported; elsewhere the
  // result only says whether posting succeeded.
  if (backend_->on_main_thread()) {
    work();
    return ok();
  }
  return backend_->post(std::move(work));
}

std::shared_ptr<Window> App::find_webview_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<void> App::build_window_with_webview(WindowSettings settings) {
  if (!on_main_thread())
    return make_error(ErrorKind::contract, "windows are created on the main thread");
  std::string label = settings.label;
  // The label is copied before settings is moved away; the duplicate check and the insert both run
  // on the main thread.
  if (find_webview_window(label))
    return make_error(ErrorKind::invalid_input, "a window labelled " + label + " already exists");
  if (window_state_flags_) {
    // A saved record is applied only when window state is registered, together with the registered
    // flags.
    if (auto it = window_states_.find(label); it != window_states_.end()) settings.saved_state = it->second;
    settings.restore_flags = *window_state_flags_;
  }
  std::weak_ptr<App> weak = weak_from_this();
  settings.on_event = [weak](Window& window, const WindowEvent& event) {
    if (auto self = weak.lock()) self->dispatch_window_event(window, event);
  };
  attach_bridge(settings);
  auto window = backend_->create_window(std::move(settings));
  if (!window) return std::move(window).error();
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(label, std::move(*window));
  return ok();
}

Result<void> App::window_request(const std::shared_ptr<Window>& window,
                                 std::function<Result<void>(Window&)> request) {
  if (!window) return make_error(ErrorKind::contract, "no window");
  // Off the main thread the request's own result is discarded; the caller learns only whether
  // posting worked.
  if (on_main_thread()) return request(*window);
  return backend_->post([window, request = std::move(request)] { (void)request(*window); });
}

Result<std::vector<url::Url>> App::current_deep_links() const {
  if (!deep_link_) return make_error(ErrorKind::contract, "the deep-link service is not registered");
  return deep_links_in(launch_.args, deep_link_schemes(context_.config));
}

Result<void> App::install_app_menu(MenuHandle menu) {
  std::weak_ptr<App> weak = weak_from_this();
  auto on_choice = [weak](MenuEvent event) {
    if (auto strong = weak.lock()) strong->dispatch_menu_event(event);
  };
  // The backend pointer is copied into the task, so the backend stays alive until the posted work
  // runs.
  auto backend = backend_;
  return post_to_main_thread([backend, menu = std::move(menu), on_choice = std::move(on_choice)] {
    (void)backend->install_app_menu(menu, on_choice);
  });
}

void App::add_menu_listener(MenuListener listener) {
  std::lock_guard lock(listeners_mutex_);
  menu_listeners_.push_back(std::move(listener));
}

void App::dispatch_menu_event(const MenuEvent& event) {
  std::vector<MenuListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // Listeners are copied under the lock and called after it is released.
    listeners = menu_listeners_;
  }
  auto self = shared_from_this();
  for (const auto& l : listeners) l(self, event);
}

std::uint64_t App::listen_to_event(std::string name, EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  // Each call takes the next id from the counter.
  auto id = next_listener_++;
  event_listeners_.push_back({std::move(name), {id, std::move(listener)}});
  return id;
}

void App::emit_event(const std::string& name, std::string payload) {
  std::weak_ptr<App> weak = weak_from_this();
  (void)post_to_main_thread([weak, name, payload = std::move(payload)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<EventListener> listeners;
    {
      std::lock_guard lock(self->listeners_mutex_);
      for (const auto& [n, l] : self->event_listeners_)
        if (n == name) listeners.push_back(l.second);
    }
    for (const auto& l : listeners) l(payload);
  });
}

Result<void> App::launch_url(std::string_view url) {
  if (!opener_) return make_error(ErrorKind::contract, "the opener service is not registered");
  return backend_->launch_url(url);
}

Result<void> App::reveal_in_file_manager(const std::filesystem::path& path) {
  if (!opener_) return make_error(ErrorKind::contract, "the opener service is not registered");
  std::error_code ec;
  auto file = std::filesystem::canonical(path, ec);
  // canonical fails on a path that does not exist, which becomes an invalid-input error.
  if (ec) return make_error(ErrorKind::invalid_input, path.string() + ": " + ec.message());
  return backend_->reveal_in_file_manager(file);
}

Result<void> App::persist_window_state(std::uint32_t flags) {
  if (!window_state_flags_) return make_error(ErrorKind::contract, "the window-state service is not registered");
  if (!on_main_thread()) return make_error(ErrorKind::contract, "window state is saved on the main thread");
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) open.push_back(window);
  }
  bool refreshed = false;
  for (const auto& window : open) {
    auto snap = window->snapshot();
    // Windows without a snapshot are skipped; try_emplace makes a record for an unseen label, and
    // first tells refresh_record it is new.
    if (!snap) continue;
    auto [it, first] = window_states_.try_emplace(window->label());
    refresh_record(it->second, *snap, flags, first);
    refreshed = true;
  }
  // Records of windows that are not open stay as they are on disk.
  if (!refreshed) return ok();
  return write_window_state_file(window_state_file_, window_states_);
}

void App::dispatch_window_event(Window& window, const WindowEvent& event) {
  auto self = shared_from_this();
  for (const auto& listener : window_listeners_) listener(self, window, event);
  if (event.kind == WindowEventKind::destroyed) {
    // Dropped after the native window's own handler has returned.
    std::string label = window.label();
    std::weak_ptr<App> weak = self;
    (void)backend_->post([weak, label] {
      auto app = weak.lock();
      if (!app) return;
      // gone is declared before the lock, so the window is released only after the mutex is
      // unlocked.
      std::shared_ptr<Window> gone;
      std::lock_guard lock(app->windows_mutex_);
      if (auto it = app->windows_.find(label); it != app->windows_.end()) {
        gone = std::move(it->second);
        app->windows_.erase(it);
      }
    });
  }
}

void App::launch_url_async(std::string_view url, std::function<void(Result<void>)> done) {
  // Without the opener, done runs synchronously on the caller's thread with the error.
  if (!opener_) return done(make_error(ErrorKind::contract, "the opener service is not registered"));
  backend_->launch_url_async(url, std::move(done));
}

void App::dispatch_run_event(const RunEvent& event, const RunEventCallback& on_event) {
  // Setup runs once, on the first ready event; if it fails, fail_start ends the process with
  // status 101.
  if (event.kind == RunEventKind::ready && !setup_done_) {
    setup_done_ = true;
    if (setup_) {
      if (auto r = setup_(shared_from_this()); !r) fail_start("Failed to setup app: " + r.error().message);
    }
  }
  if (on_event) on_event(shared_from_this(), event);
}

void App::run_event_loop(RunEventCallback on_event) {
  auto self = shared_from_this();
  int status = backend_->run_loop([self, on_event](const RunEvent& e) { self->dispatch_run_event(e, on_event); });
  // The exit clean-up: whatever ended the loop, the windows' state is saved.
  if (window_state_flags_) (void)persist_window_state(*window_state_flags_);
  // Output is flushed by hand because std::_Exit skips the normal flush.
  std::fflush(nullptr);
  // Worker threads may still run; skip static destruction.
  std::_Exit(status);
}

void fail_start(std::string_view report) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
  std::fflush(nullptr);
  std::_Exit(101);
}

LaunchInfo current_launch() {
  LaunchInfo info;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  // The file holds NUL-terminated entries; the first, the program, is skipped. For "app\0-v\0x\0"
  // args become "-v" and "x", and an empty argument yields an empty string.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) info.args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  std::error_code ec;
  // On failure current_path gives an empty path, so cwd is empty rather than an error.
  info.cwd = std::filesystem::current_path(ec).string();
  info.executable = executable_path();
  return info;
}

}  // namespace zentrova::platform
