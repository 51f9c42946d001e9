// The application's share of updates: the updater service it hosts and the
// restart into an installed update.
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/app.hpp"
#include "platform/app_bundle.hpp"
#include "platform/updater/updater.hpp"

extern char** environ;

namespace zentrova::platform {

constexpr std::string_view updater_service_key = "updater";

Result<void> App::add_updater_service() {
  auto entry = context_.config.plugins.find(std::string(updater_service_key));
  if (entry == context_.config.plugins.end())
    return make_error(ErrorKind::invalid_input, "the configuration has no updater settings");
  auto settings = updater::read_updater_settings(entry->second);
  if (!settings) return std::move(settings).error();
  auto config = std::make_shared<updater::UpdaterConfig>();
  config->settings = std::move(*settings);
  config->app_name = context_.package.name;
  config->current_version = context_.package.version;
  config->executable = launch_.executable;
  std::lock_guard lock(updater_mutex_);
  updater_config_ = std::move(config);
  return ok();
}

Result<std::shared_ptr<Updater>> App::build_updater() const {
  std::shared_ptr<const updater::UpdaterConfig> config;
  {
    std::lock_guard lock(updater_mutex_);
    config = updater_config_;
  }
  if (!config) return make_error(ErrorKind::contract, "the updater service is not registered");
  return backend_->build_updater(*config);
}

Result<std::shared_ptr<Updater>> Backend::build_updater(const updater::UpdaterConfig& config) {
  auto built = updater::build_updater(config);
  if (!built) return std::move(built).error();
  return std::shared_ptr<Updater>(std::move(*built));
}

void App::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mutex_);
  exit_hooks_.push_back(std::move(hook));
}

Result<void> App::restart_app() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mutex_);
    hooks.swap(exit_hooks_);
  }
  for (auto& hook : hooks) hook();
  // The new process must find the lock free, or it would hand over to this
  // dying instance and end with it.
  bool held_lock = single_instance_ != nullptr;
  single_instance_.reset();

  auto started = start_executable();
  if (started) return started;
  // Still running: the clean-up waits for the next try, and without the lock
  // the next launch would become a second instance.
  {
    std::lock_guard lock(exit_hooks_mutex_);
    exit_hooks_.insert(exit_hooks_.begin(), std::make_move_iterator(hooks.begin()),
                       std::make_move_iterator(hooks.end()));
  }
  if (held_lock) {
    auto back = SingleInstance::take_back(instance_folder_, *runtime_, handover_handler_);
    if (!back)
      return make_error(ErrorKind::platform,
                        started.error().message + "; the instance lock is lost: " + back.error().message);
    single_instance_ = std::move(*back);
  }
  return started;
}

Result<void> App::start_executable() {
  auto executable = launch_.executable;
  if (auto bundle = bundle_of_executable(launch_.executable)) {
    // The installed bundle may name a different executable than the old one.
    if (auto named = bundle_executable(*bundle)) executable = *named;
  }
  if (executable.empty()) return make_error(ErrorKind::platform, "the program's own path is unknown");
  return backend_->restart_process(executable);
}

Result<void> Backend::restart_process(const std::filesystem::path& executable) {
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return make_error(ErrorKind::platform, "cannot start " + program + ": " + std::strerror(rc));
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace zentrova::platform
