#include "platform/app.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zentrova::platform {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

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

bool Builder::manage(std::type_index type, std::shared_ptr<void> value) {
  registrations_.push_back("state");
  return states_->put(type, std::move(value));
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  registrations_.push_back("setup");
  return *this;
}

Result<AppHandle> Builder::build(AppContext context, std::shared_ptr<Backend> backend,
                                 LaunchInfo launch) {
  AppHandle app(new App);
  app->context_ = std::move(context);
  app->backend_ = std::move(backend);
  app->states_ = states_;
  app->launch_ = std::move(launch);
  app->deep_link_ = deep_link_;
  app->opener_ = opener_;
  app->setup_ = std::move(setup_);
  app->runtime_ = std::make_unique<Runtime>();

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
    auto on_handover = [weak, ready = backend_ready, cb = *second_launch_](Handover h) {
      if (!*ready) return;
      if (auto strong = weak.lock()) cb(strong, std::move(h.args), std::move(h.cwd));
    };
    auto instance = SingleInstance::start(folder, {app->launch_.args, app->launch_.cwd},
                                          *app->runtime_, std::move(on_handover));
    if (!instance) return std::move(instance).error();
    if (!*instance) return AppHandle();
    app->single_instance_ = std::move(*instance);
  }
  App* raw = app.get();  // the backend lives inside the app
  auto assets = [raw](std::string_view path) -> Result<AssetResponse> {
    const auto& csp = raw->context_.config.security.csp;
    return serve_asset(raw->context_.assets,
                       csp ? std::optional<std::string_view>(*csp) : std::nullopt, path);
  };
  if (auto r = app->backend_->init(app->context_, std::move(assets)); !r)
    return std::move(r).error();
  *backend_ready = true;
  return app;
}

App::~App() = default;

Result<void> App::post_to_main_thread(std::function<void()> work) {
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
  if (find_webview_window(label))
    return make_error(ErrorKind::invalid_input, "a window labelled " + label + " already exists");
  auto window = backend_->create_window(std::move(settings));
  if (!window) return std::move(window).error();
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(label, std::move(*window));
  return ok();
}

Result<void> App::window_request(const std::shared_ptr<Window>& window,
                                 std::function<Result<void>(Window&)> request) {
  if (!window) return make_error(ErrorKind::contract, "no window");
  if (on_main_thread()) return request(*window);
  return backend_->post([window, request = std::move(request)] { (void)request(*window); });
}

Result<std::vector<url::Url>> App::current_deep_links() const {
  if (!deep_link_) return make_error(ErrorKind::contract, "the deep-link service is not registered");
  std::vector<std::string> schemes;
  if (auto it = context_.config.plugins.find("deep-link"); it != context_.config.plugins.end()) {
    const auto& j = it->second;
    if (j.contains("desktop") && j["desktop"].contains("schemes") && j["desktop"]["schemes"].is_array())
      for (const auto& s : j["desktop"]["schemes"])
        if (s.is_string()) schemes.push_back(s.get<std::string>());
  }
  std::vector<url::Url> links;
  for (const auto& arg : launch_.args) {
    auto parsed = url::parse(arg);
    if (!parsed) continue;
    for (const auto& s : schemes)
      if (parsed->scheme() == s) links.push_back(*parsed);
  }
  return links;
}

Result<void> App::launch_url(std::string_view url) {
  if (!opener_) return make_error(ErrorKind::contract, "the opener service is not registered");
  return backend_->launch_url(url);
}

void App::dispatch_run_event(const RunEvent& event, const RunEventCallback& on_event) {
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
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) info.args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  std::error_code ec;
  info.cwd = std::filesystem::current_path(ec).string();
  return info;
}

}  // namespace zentrova::platform
