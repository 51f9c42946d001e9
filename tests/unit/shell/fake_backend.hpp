#pragma once
// A recording stand-in for the native backend: windows remember what was
// asked of them, the opener remembers what it opened, and work posted from
// other threads waits until the test pumps it.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/app.hpp"
#include "platform/backend.hpp"
#include "platform/dialogs.hpp"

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
  Result<void> set_zoom_factor(double factor) override {
    zoom_requests.push_back(factor);
    if (fail_zoom) return make_error(ErrorKind::platform, "zoom refused");
    return ok();
  }
  Result<void> hide() override { return record("hide"); }
  // Goes through the listeners as the native close button does.
  Result<void> close() override {
    close_prevented = false;
    if (settings.on_event) settings.on_event(*this, platform::WindowEvent::of(platform::WindowEventKind::close_requested));
    if (!close_prevented) {
      calls.push_back("destroyed");
      if (settings.on_event) settings.on_event(*this, platform::WindowEvent::of(platform::WindowEventKind::destroyed));
    }
    return ok();
  }
  void prevent_close() override {
    calls.push_back("prevent_close");
    close_prevented = true;
  }
  Result<platform::WindowSnapshot> snapshot() const override {
    if (fail_requests) return make_error(ErrorKind::platform, "refused");
    return state;
  }

  platform::WindowSettings settings;
  std::vector<std::string> calls;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  std::vector<double> zoom_requests;
  bool fail_zoom = false;
  bool fail_navigation = false;
  bool fail_requests = false;
  bool close_prevented = false;
  platform::WindowSnapshot state{1280, 820, 100, 50, false, false, true, true, false};
  std::thread::id last_thread;

 private:
  Result<void> record(std::string what) {
    calls.push_back(std::move(what));
    last_thread = std::this_thread::get_id();
    if (fail_requests) return make_error(ErrorKind::platform, "refused");
    return ok();
  }
};

// Remembers every dialog shown, with its answer callback, until a test
// answers it.
class FakeDialogs final : public platform::DialogService {
 public:
  Result<void> show_message(platform::MessageDialog dialog, platform::DialogAnswer on_answer) override {
    std::lock_guard lock(mutex);
    shown.push_back(std::move(dialog));
    answers.push_back(std::move(on_answer));
    return ok();
  }
  std::vector<platform::MessageDialog> dialogs() {
    std::lock_guard lock(mutex);
    return shown;
  }
  // Runs the callback of dialog `index` once; false when there is none left.
  bool answer(std::size_t index, bool confirmed) {
    platform::DialogAnswer callback;
    {
      std::lock_guard lock(mutex);
      if (index >= answers.size() || !answers[index]) return false;
      callback = std::exchange(answers[index], nullptr);
    }
    callback(confirmed);
    return true;
  }
  // Drops the answers, and the application handles they hold.
  void clear() {
    std::lock_guard lock(mutex);
    shown.clear();
    answers.clear();
  }

 private:
  std::mutex mutex;
  std::vector<platform::MessageDialog> shown;
  std::vector<platform::DialogAnswer> answers;
};

// Remembers what the shell asked of the notification centre.
class FakeNotifier final : public platform::Notifier {
 public:
  void set_delegate(std::shared_ptr<platform::NotificationDelegate> d) override { delegate = std::move(d); }
  void request_authorization(unsigned options) override { authorizations.push_back(options); }
  Result<void> add(platform::NotificationRequest request) override {
    requests.push_back(std::move(request));
    return ok();
  }
  void set_badge_count(std::uint32_t count) override { badges.push_back(count); }

  std::shared_ptr<platform::NotificationDelegate> delegate;
  std::vector<unsigned> authorizations;
  std::vector<platform::NotificationRequest> requests;
  std::vector<std::uint32_t> badges;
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
  Result<void> reveal_in_file_manager(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex);
    revealed.push_back(file);
    return ok();
  }
  // With manual_clock set, tasks sleep until the test advances the clock.
  platform::Task sleep(std::chrono::milliseconds duration) override;
  void advance(std::chrono::milliseconds duration);
  int run_loop(std::function<void(const platform::RunEvent&)> on_event) override {
    on_event({platform::RunEventKind::ready});
    return exit_status;
  }
  void exit(int status) override {
    exit_status = status;
    exited = true;
  }
  std::shared_ptr<platform::DialogService> dialog_service() override { return dialogs; }
  Result<void> install_app_menu(platform::MenuHandle m, std::function<void(platform::MenuEvent)> on) override {
    menu = std::move(m);
    on_menu_choice = std::move(on);
    return ok();
  }
  // Chooses a custom item of the installed menu, as a click would.
  void choose(const std::string& id) {
    if (on_menu_choice) on_menu_choice(platform::MenuEvent{id});
  }
  std::shared_ptr<platform::Notifier> notification_center() override { return notifier; }
  // Records the restart instead of ending the test.
  Result<void> restart_process(const std::filesystem::path& executable) override {
    restarts.push_back({executable, std::this_thread::get_id()});
    if (during_restart) during_restart();
    if (fail_restart) return make_error(ErrorKind::platform, "cannot start");
    return ok();
  }
  // The updater the test put in; none fails the check as an updater without
  // endpoints does. With real_updater the service is built as in the program.
  Result<std::shared_ptr<platform::Updater>> build_updater(const platform::updater::UpdaterConfig& config) override {
    ++updater_builds;
    if (real_updater) return Backend::build_updater(config);
    return updater;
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
  std::vector<std::filesystem::path> revealed_files() {
    std::lock_guard lock(mutex);
    return revealed;
  }

  std::thread::id main_thread = std::this_thread::get_id();
  platform::AssetHandler assets;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  bool fail_launch = false;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  bool fail_init = false;
  int inits = 0;
  int exit_status = 0;
  bool exited = false;
  platform::MenuHandle menu;
  std::function<void(platform::MenuEvent)> on_menu_choice;
  bool manual_clock = false;
  struct Restart {
    std::filesystem::path executable;
    std::thread::id thread;
  };
  std::vector<Restart> restarts;
  std::function<void()> during_restart;  // sees the world as the new process would
  bool fail_restart = false;
  std::shared_ptr<platform::Updater> updater;  // set before any check starts
  std::atomic<bool> real_updater = false;
  std::atomic<int> updater_builds{0};

 private:
  struct Sleeper {
    std::chrono::milliseconds wake;
    std::shared_ptr<asio::steady_timer> timer;
  };

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::vector<std::string> launched;
  std::vector<std::filesystem::path> revealed;
  std::chrono::milliseconds clock{0};
  std::vector<Sleeper> sleepers;
};

struct FakeApp {
  std::shared_ptr<FakeBackend> backend;
  platform::AppHandle app;
};

// The program's path as the fake application was started; a restart starts
// it again, which the fake backend records.
inline constexpr const char* fake_executable = "/opt/zentrova/bin/zentrova-desktop";

// An application on the fake backend with the shell's state registered, the
// deep-link, opener and dialog services and the shell's command handler in
// place.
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
