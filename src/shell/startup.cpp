/*
 * Starts the program. The builder is set up with its plugins and handlers, and the application
 * context is built on a separate thread with a larger stack. The built application then takes over
 * the main thread in its event loop. A launch that hands over to a running instance ends with
 * status 0, and a reopen with no visible window or a second launch brings the main window back.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/app_address.hpp"
#include "app/app_state.hpp"
#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "shell/commands.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"

namespace zentrova::shell {
namespace {

constexpr const char* context_thread_name = "zentrova-context";

struct ContextJob {
  platform::AssetTable assets;
  std::optional<platform::AppContext> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), context_thread_name);
  try {
    // An exception leaves the result empty, which load_context turns into a start failure.
    job->result = context::build_context_on_thread(std::move(job->assets));
  } catch (...) {
    // Left empty: the main thread reports it.
  }
  return nullptr;
}

}  // namespace

platform::AppContext load_context(platform::AssetTable assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_thread_stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    platform::fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The join is required because the job lives on this function's stack and the thread writes into
  // it.
  pthread_join(thread, nullptr);
  if (!job.result) platform::fail_start("the generated application context panicked during creation");
  return std::move(*job.result);
}

platform::Builder assemble_builder() {
  platform::Builder builder;
  builder.single_instance(on_second_launch).deep_link().opener().dialog();
  builder.window_state(window_state_flags);
  builder.invoke_handler(dispatch_command);
  builder.on_window_event(handle_window_event);
  app::manage_app_state(builder, std::make_unique<app::AppState>());
  builder.setup(setup_app);
  return builder;
}

void run() {
  auto builder = assemble_builder();
  auto context = load_context(context::build_asset_table());
  auto app = builder.build(std::move(context), platform::make_default_backend(), platform::current_launch());
  if (!app) platform::fail_start("error while building Zentrova: " + app.error().message);
  if (!*app) {
    // _Exit skips the usual flushing, so buffered output is written first.
    std::fflush(nullptr);
    std::_Exit(0);  // handed over to the running instance
  }
  (*app)->run_event_loop(handle_run_event);
}

void entry_point() { run(); }

void on_second_launch(const platform::AppHandle& app, std::vector<std::string>, std::string) {
  app::reveal_main_window(app);
}

void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
  // Closing only hides the main window, so a reopen with none visible shows it again.
  if (event.kind == platform::RunEventKind::reopen && !event.has_visible_windows) app::reveal_main_window(app);
}

}  // namespace zentrova::shell
