/*
 * Builds application instances on the fake backend for the shell's unit tests and drives that
 * backend's manual clock. When a test turns on `manual_clock`, `sleep` parks each caller on an
 * asio timer that never fires by itself. `advance` moves the shared millisecond clock forward and
 * cancels every timer whose wake time has been reached. `clock` and `sleepers` are shared between
 * these two methods and are only touched under `mutex`. `ScopedEnv` changes one environment
 * variable and puts back the earlier value when it leaves scope.
 */
#include "fake_backend.hpp"

#include <algorithm>
#include <cstdlib>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "shell/commands.hpp"

namespace zentrova::testing {

// `build` returns a result holding a handle, and either a failed result or an empty handle aborts,
// because no test can go on without an application. Each call makes its own backend, so tests
// share no recorded state through it.
FakeApp make_fake_app(std::vector<std::string> args) {
  auto backend = std::make_shared<FakeBackend>();
  platform::Builder builder;
  builder.deep_link().opener().dialog();
  builder.invoke_handler(shell::dispatch_command);
  app::manage_app_state(builder, std::make_unique<app::AppState>());
  auto app = builder.build(context::build_app_context(context::build_asset_table()), backend,
                           platform::LaunchInfo{std::move(args), "/", {}, 2, fake_executable});
  if (!app || !*app) std::abort();
  return {backend, *app};
}

platform::Task FakeBackend::sleep(std::chrono::milliseconds duration) {
  if (!manual_clock) {
    co_await platform::sleep_async(duration);
    co_return;
  }
  // The expiry is `time_point::max()`, so the timer never expires by itself, and only the `cancel`
  // in `advance` ends the wait.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex);
    // The wake time is counted on the fake clock, not wall time. For example, with the clock at
    // 100 ms, `sleep(50ms)` registers a wake time of 150 ms.
    sleepers.push_back({clock + duration, timer});
  }
  std::error_code woken;  // the cancel from advance()
  // Cancelling completes the wait with `operation_aborted`. `redirect_error` stores that code in
  // `woken` instead of throwing, so a woken sleeper returns normally.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
}

void FakeBackend::advance(std::chrono::milliseconds duration) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard lock(mutex);
    clock += duration;
    // Sleepers still waiting (`wake > clock`) are kept in order at the front. A wake time equal to
    // the new clock counts as due, so advancing from 100 to 150 ms wakes the sleeper registered
    // for 150.
    auto rest = std::stable_partition(sleepers.begin(), sleepers.end(),
                                      [&](const Sleeper& s) { return s.wake > clock; });
    for (auto it = rest; it != sleepers.end(); ++it) due.push_back(it->timer);
    sleepers.erase(rest, sleepers.end());
  }
  // The due timers are cancelled only after the lock is released. Each cancel completes that
  // sleeper's wait, and the sleeper then resumes on its own executor.
  for (auto& t : due) t->cancel();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The earlier value is copied before anything is changed. If the variable was unset, `old_`
  // stays empty and the destructor unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace zentrova::testing

// The unit tests link this in place of the native backend.
namespace zentrova::platform {
// Each call returns a new `FakeBackend`, not tied to any `FakeApp`.
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<testing::FakeBackend>(); }
}  // namespace zentrova::platform
