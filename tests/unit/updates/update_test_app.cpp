/*
 * Prepares the application for each update test: it resets the global check state, builds a main
 * window on a local address, stores the restart menu item in AppState, and gives the fake updater
 * to the backend before the updater service is added.
 */
#include "update_test_app.hpp"

#include "app/app_state.hpp"
#include "updates/update_check.hpp"

namespace zentrova::testing {

void UpdateTest::SetUp() {
  // These globals outlive each test, so they are reset before the new application can read them.
  updates::update_check_running = false;
  updates::last_update_check_secs = 0;
  fake = make_fake_app();
  auto address = url::parse("http://localhost:4310/app");
  ASSERT_TRUE(address);
  platform::WindowSettings settings;
  settings.label = "main";
  settings.url = *address;
  ASSERT_TRUE(fake.app->build_window_with_webview(std::move(settings)));
  // The window just built is the first one the fake backend records.
  main_window = fake.backend->windows.at(0);
  restart_item = std::make_shared<FakeMenuItem>("restart-update", "Restart to Update");
  *app::app_state(fake.app).restart_update_item.lock() = restart_item;
  fake.backend->updater = updater;
  ASSERT_TRUE(fake.app->add_updater_service());
}

void UpdateTest::TearDown() {
  // The dialogs' answers hold the application.
  if (fake.backend) fake.backend->dialogs->clear();
}

void UpdateTest::check(bool interactive) {
  auto escaped = run_to_end(updates::check_for_updates(fake.app, interactive));
  EXPECT_FALSE(escaped) << "the check let an exception out";
  fake.backend->pump();
}

std::optional<std::string> UpdateTest::pending() { return updates::read_pending_update_version(fake.app); }

}  // namespace zentrova::testing
