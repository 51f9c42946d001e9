#include "shell/setup.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/app_address.hpp"
#include "context/boot_assets.hpp"
#include "notifications/delegate.hpp"
#include "platform/app_bundle.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/downloads.hpp"
#include "shell/menu_actions.hpp"
#include "shell/menu_bar.hpp"
#include "shell/navigation.hpp"
#include "updates/update_schedule.hpp"

extern char** environ;

namespace zentrova::shell {
namespace {

void relaunch(const std::filesystem::path& executable) {
  std::string sh = "/bin/sh", dash_c = "-c", command(relaunch_command), target = executable.string();
  char* argv[] = {sh.data(), dash_c.data(), command.data(), target.data(), nullptr};
  pid_t pid;
  (void)posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv, environ);  // failure ignored
}

// The page of a launch deep link, else the app's home page.
std::string start_path(const platform::AppHandle& app) {
  auto links = app->current_deep_links();
  if (!links) return std::string(default_start_path);
  return deep_link_path(*links).value_or(std::string(default_start_path));
}

}  // namespace

std::optional<std::filesystem::path> rename_bundle(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& executable) {
  if (bundle.filename() != misnamed_bundle) return std::nullopt;
  auto target = bundle.parent_path() / bundle_name;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return std::nullopt;
  if (std::rename(bundle.c_str(), target.c_str()) != 0) return std::nullopt;
  std::error_code ec;
  auto inside = std::filesystem::relative(executable, bundle, ec);
  if (ec || inside.empty()) return target;
  return target / inside;
}

url::Url boot_url(const url::Url& start_page) {
  auto boot = url::parse(platform::asset_index_url);
  if (!boot) platform::fail_start("boot url: " + boot.error().message);
  url::append_query_pair(*boot, "target", start_page.href());
  return std::move(*boot);
}

platform::WindowSettings main_window_settings(const platform::AppHandle& app, url::Url first_address) {
  platform::WindowSettings s;
  s.label = std::string(app::main_window_label);
  s.url = std::move(first_address);
  s.title = std::string(window_title);
  s.width = window_width;
  s.height = window_height;
  s.min_width = window_min_width;
  s.min_height = window_min_height;
  s.centered = true;
  s.drag_drop_handler = false;
  s.user_agent = std::string(user_agent_prefix) + app->context().package.version.to_string();
  s.background = platform::WindowBackground{context::boot_background_light, context::boot_background_dark};
  NavigationPolicy policy{app, app::app_url()};  // later changes of ZENTROVA_URL do not reach it
  s.on_navigation = [policy](const url::Url& u) { return check_navigation(policy, u); };
  std::weak_ptr<platform::App> weak = app;
  s.on_new_window = [weak](const url::Url& u) {
    if (auto strong = weak.lock()) return handle_new_window(strong, u);
    return platform::NewWindowResponse::deny;
  };
  s.on_download = [weak](platform::DownloadEvent& event) {
    auto strong = weak.lock();
    return strong && handle_download(strong, event);
  };
  return s;
}

Result<void> setup_app(const platform::AppHandle& app) {
  // 1. A bundle still named as it was downloaded takes its proper name and
  // starts again from there.
  if (auto bundle = platform::app_bundle_path()) {
    if (auto relaunch_target = rename_bundle(*bundle, platform::executable_path())) {
      relaunch(*relaunch_target);
      app->exit_app(0);
      return ok();
    }
  }

  // 2. The updater service, from the configuration's updater settings.
  if (auto r = app->add_updater_service(); !r) return std::move(r).error();
  // 3-5. The menu bar and its listener, whose update items run an
  // interactive check and the restart into an installed update.
  auto menu = build_menu_bar(app);
  if (!menu) return std::move(menu).error();
  if (auto r = app->install_app_menu(std::move(*menu)); !r) return std::move(r).error();
  app->add_menu_listener(handle_menu_event);

  // 6. The start page.
  auto start = url::url_join(app::app_url(), start_path(app));
  if (!start) platform::fail_start("app url: " + start.error().message);

  // 7-8. The main window on the boot page.
  if (auto r = app->build_window_with_webview(main_window_settings(app, boot_url(*start))); !r)
    return std::move(r).error();

  // 9. Links of later launches.
  listen_for_deep_links(app);
  // 10. The notification delegate.
  notifications::init_notifications(app);
  // 11. Background update checks for the rest of the process.
  updates::start_periodic_update_check(app);
  return ok();
}

}  // namespace zentrova::shell
