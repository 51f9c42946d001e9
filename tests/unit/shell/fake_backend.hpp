#pragma once
// A recording stand-in for the native backend: windows remember what was
// asked of them, the opener remembers what it opened, and work posted from
// other threads waits until the test pumps it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/backend.hpp"

namespace zentrova::testing {

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowSettings s) : settings(std::move(s)) {}
  const std::string& label() const override { return settings.label; }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> show() override { return record("show"); }
  Result<void> set_focus() override { return record("set_focus"); }
  Result<void> navigate(const url::Url& u) override {
    navigations.push_back(u.href());
    if (fail_navigation) return make_error(ErrorKind::platform, "navigation refused");
    return record("navigate");
  }
  Result<void> eval(const std::string& script) override {
    scripts.push_back(script);
    return ok();
  }

  platform::WindowSettings settings;
  std::vector<std::string> calls;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  bool fail_navigation = false;
  bool fail_requests = false;
  std::thread::id last_thread;

 private:
  Result<void> record(std::string what) {
    calls.push_back(std::move(what));
    last_thread = std::this_thread::get_id();
    if (fail_requests) return make_error(ErrorKind::platform, "refused");
    return ok();
  }
};

class FakeBackend final : public platform::Backend {
 public:
  Result<void> init(const platform::AppContext&, platform::AssetHandler assets) override {
    ++inits;
    if (fail_init) return make_error(ErrorKind::platform, "cannot open the display");
    this->assets = std::move(assets);
    return ok();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  Result<void> post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
    return ok();
  }
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSettings s) override {
    auto w = std::make_shared<FakeWindow>(std::move(s));
    windows.push_back(w);
    return std::shared_ptr<platform::Window>(w);
  }
  Result<void> launch_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    launched.emplace_back(url);
    if (fail_launch) return make_error(ErrorKind::platform, "no handler");
    return ok();
  }
  int run_loop(std::function<void(const platform::RunEvent&)> on_event) override {
    on_event({platform::RunEventKind::ready});
    return exit_status;
  }
  void exit(int status) override {
    exit_status = status;
    exited = true;
  }

  // Runs what other threads queued for the main thread.
  std::size_t pump() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      work.swap(queue);
    }
    for (auto& w : work) w();
    return work.size();
  }
  std::vector<std::string> launched_urls() {
    std::lock_guard lock(mutex);
    return launched;
  }

  std::thread::id main_thread = std::this_thread::get_id();
  platform::AssetHandler assets;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  bool fail_launch = false;
  bool fail_init = false;
  int inits = 0;
  int exit_status = 0;
  bool exited = false;

 private:
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::vector<std::string> launched;
};

struct FakeApp {
  std::shared_ptr<FakeBackend> backend;
  platform::AppHandle app;
};

// An application on the fake backend with the shell's state registered and
// the deep-link and opener services in place.
FakeApp make_fake_app(std::vector<std::string> args = {});

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zentrova::testing
