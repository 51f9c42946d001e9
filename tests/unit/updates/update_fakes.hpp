#pragma once
// Stand-ins for the updater service and the restart menu item, and a way to
// run one task to its end on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/menu_item.hpp"
#include "platform/runtime.hpp"
#include "platform/updater.hpp"

namespace zentrova::testing {

// Answers what the test set. A gate, when closed, holds check() until opened.
class FakeUpdater final : public platform::Updater {
 public:
  std::function<Result<std::optional<platform::UpdateOffer>>()> on_check = [] {
    return Result<std::optional<platform::UpdateOffer>>(std::nullopt);
  };
  std::function<Result<void>(const platform::UpdateOffer&)> on_install = [](const platform::UpdateOffer&) {
    return ok();
  };

  Result<std::optional<platform::UpdateOffer>> check() override;
  Result<void> fetch_and_install(const platform::UpdateOffer& offer) override;

  void close_gate();
  void open_gate();
  // Waits until a check() is held at the closed gate.
  void wait_until_held();

  std::atomic<int> checks{0};
  std::atomic<int> installs{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_closed_ = false;
  bool held_ = false;
};

platform::UpdateOffer offer_of(std::string version, nlohmann::json release = nlohmann::json::object());

class FakeMenuItem final : public platform::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  const std::string& id() const override { return id_; }
  std::string text() const override;
  bool enabled() const override;
  Result<void> set_text(std::string text) override;
  Result<void> set_enabled(bool enabled) override;

 private:
  mutable std::mutex mutex_;
  std::string id_;
  std::string text_;
  bool enabled_ = false;
};

// Runs the task on a fresh thread until it ends; gives back what escaped it.
std::exception_ptr run_to_end(platform::Task task);

}  // namespace zentrova::testing
