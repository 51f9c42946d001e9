/*
 * Implements the helpers declared in the header. FakeUpdater counts calls, defers to the test's
 * on_check and on_install, and can park check() at a gate guarded by one mutex and condition
 * variable. FakeMenuItem keeps its text and enabled flag under a mutex. run_to_end drives one
 * coroutine to completion on a worker thread. To catch a check midway, a test calls close_gate,
 * starts the check, calls wait_until_held, and then calls open_gate.
 */
#include "update_fakes.hpp"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace zentrova::testing {

Result<std::optional<platform::UpdateOffer>> FakeUpdater::check() {
  // The count rises before the gate, so a check that is held at the gate already shows in checks.
  ++checks;
  {
    std::unique_lock lock(mutex_);
    // held_ mirrors the gate at entry and is announced on changed_ so that wait_until_held can
    // wake; with the gate open, the wait below returns at once.
    held_ = gate_closed_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !gate_closed_; });
    held_ = false;
  }
  // on_check runs after the lock is released, so it can call close_gate or open_gate without
  // deadlocking on mutex_.
  return on_check();
}

Result<void> FakeUpdater::fetch_and_install(const platform::UpdateOffer& offer) {
  ++installs;
  return on_install(offer);
}

void FakeUpdater::close_gate() {
  std::lock_guard lock(mutex_);
  gate_closed_ = true;
}

void FakeUpdater::open_gate() {
  std::lock_guard lock(mutex_);
  gate_closed_ = false;
  changed_.notify_all();
}

void FakeUpdater::wait_until_held() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return held_; });
}

platform::UpdateOffer offer_of(std::string version, nlohmann::json release) {
  // The version is copied into the release JSON before it is moved into the offer; in the other
  // order the JSON would get a moved-from string.
  release["version"] = version;
  return {std::move(version), std::move(release), "http://127.0.0.1:1/package.tar.gz", "c2lnbmF0dXJl"};
}

std::string FakeMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool FakeMenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

Result<void> FakeMenuItem::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  return ok();
}

Result<void> FakeMenuItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  return ok();
}

std::exception_ptr run_to_end(platform::Task task) {
  asio::io_context io;
  std::exception_ptr escaped;
  // The completion handler records the escaped exception, or null when the task ended normally. It
  // writes escaped on the worker thread, and the join below makes that write visible before the
  // return.
  asio::co_spawn(io, std::move(task), [&escaped](std::exception_ptr e) { escaped = e; });
  std::thread worker([&io] { io.run(); });
  worker.join();
  return escaped;
}

}  // namespace zentrova::testing
