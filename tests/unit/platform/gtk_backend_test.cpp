// The GTK backend's main-loop hand-offs, without a display: the loop is
// pumped here by hand, as if the application were not running it (yet, or
// any more).

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/backend.hpp"

namespace zentrova::platform {
namespace {

using namespace std::chrono_literals;

// Runs what the default main context has ready until done says so or the
// deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Was: with no loop running, g_main_context_invoke ran the work inline on the
// worker that posted it, touching GTK off the main thread.
TEST(GtkBackend, WorkPostedFromAWorkerRunsOnTheMainThread) {
  auto backend = make_default_backend();
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_off_main{false};
  std::thread([&] {
    (void)backend->post([&] {
      ran_off_main = std::this_thread::get_id() != main_thread;
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran) << "the work ran inside post, on the worker";
  ASSERT_TRUE(pump_until([&] { return ran.load(); }));
  EXPECT_FALSE(ran_off_main);
}

// Was: the synchronous GIO call made the web view's callback wait for the
// handler; now the outcome comes later, from the loop.
TEST(GtkBackend, LaunchingAnAddressDoesNotWaitForTheHandler) {
  auto backend = make_default_backend();
  std::optional<Result<void>> outcome;
  backend->launch_url_async("zentrova-test-nothing-handles-this:x",
                            [&](Result<void> r) { outcome = std::move(r); });
  EXPECT_FALSE(outcome) << "the outcome came inside the call";
  ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  EXPECT_NE(outcome->error().message.find("no handler opened it"), std::string::npos) << outcome->error().message;
}

}  // namespace
}  // namespace zentrova::platform
