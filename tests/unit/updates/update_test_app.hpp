#pragma once
// An application on the fake backend with a main window, the restart item in
// AppState, and the updater service answered by a fake updater. The fake
// backend records each restart.

#include <memory>

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "update_fakes.hpp"

namespace zentrova::testing {

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one check to its end on a worker thread, then the main thread's
  // queue. Fails the test when an exception escaped the check.
  void check(bool interactive);

  std::vector<platform::MessageDialog> dialogs() { return fake.backend->dialogs->dialogs(); }
  std::vector<std::string> scripts() { return main_window->scripts; }
  std::optional<std::string> pending();
  std::size_t restarts() const { return fake.backend->restarts.size(); }

  FakeApp fake;
  std::shared_ptr<FakeWindow> main_window;
  std::shared_ptr<FakeMenuItem> restart_item;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
};

}  // namespace zentrova::testing
