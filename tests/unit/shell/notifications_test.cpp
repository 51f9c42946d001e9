/*
 * Tests how notification identifiers are built and read back. An identifier joins the page URL,
 * the 0x1F unit separator and a decimal sequence number. post_notification_to takes consecutive
 * numbers, and clicked_page recovers only an app-relative path before the first separator. The
 * delegate tests run setup_app first so a main window exists, then check that a click navigates it
 * to the page under ZENTROVA_URL before bringing it forward.
 */
#include "notifications/notifications.hpp"

#include <gtest/gtest.h>

#include "app/app_address.hpp"
#include "fake_backend.hpp"
#include "notifications/delegate.hpp"
#include "shell/setup.hpp"

namespace zentrova::notifications {
namespace {

struct IdentifierCase {
  const char* name;
  std::string url;
  std::uint64_t sequence;
  std::string identifier;
};

class Identifier : public ::testing::TestWithParam<IdentifierCase> {};

// The URL is not escaped: "/a\x1fb" with 7 yields two separators, and UINT64_MAX prints as all 20
// decimal digits.
TEST_P(Identifier, IsTheUrlTheSeparatorAndTheNumber) {
  EXPECT_EQ(notification_identifier(GetParam().url, GetParam().sequence), GetParam().identifier);
}

// Each literal is split after \x1f because a hex escape takes every following hex digit, so
// "\x1f12" would not mean separator then "12".
INSTANTIATE_TEST_SUITE_P(
    Table, Identifier,
    ::testing::Values(IdentifierCase{"page", "/app/tasks", 12, "/app/tasks\x1f" "12"},
                      IdentifierCase{"first", "/app", 0, "/app\x1f" "0"},
                      IdentifierCase{"empty_url", "", 5, "\x1f" "5"},
                      IdentifierCase{"separator_in_url", "/a\x1f" "b", 7, "/a\x1f" "b\x1f" "7"},
                      IdentifierCase{"largest", "/", UINT64_MAX, "/\x1f" "18446744073709551615"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counter is shared across tests, so the first number is read back from the identifier instead
// of assumed; the second must be exactly one more.
TEST(PostNotification, EachTakesTheNextNumber) {
  testing::FakeNotifier centre;
  post_notification_to(centre, "Title", "Body", "/app/x", "tag");
  post_notification_to(centre, "Title", "Body", "/app/x", "tag");
  ASSERT_EQ(centre.requests.size(), 2u);
  const auto& first = centre.requests[0];
  // "/app/x" holds no separator, so the first 0x1F found is the one before the number.
  auto n = std::stoull(first.identifier.substr(first.identifier.find('\x1f') + 1));
  EXPECT_EQ(first.identifier, notification_identifier("/app/x", n));
  EXPECT_EQ(centre.requests[1].identifier, notification_identifier("/app/x", n + 1));
  EXPECT_EQ(first.title, "Title");
  EXPECT_EQ(first.body, "Body");
  EXPECT_EQ(first.thread_identifier, "tag");
  EXPECT_TRUE(first.default_sound);
}

// Without a bundle nothing is posted, the counter stays, and init_notifications installs no
// delegate and requests no authorization.
TEST(PostNotification, OutsideABundleNothingIsPostedAndTheCounterStays) {
  auto fake = testing::make_fake_app();
  auto before = notification_sequence_value();
  post_notification(fake.app, "t", "b", "/app", "g");
  EXPECT_TRUE(fake.backend->notifier->requests.empty());
  EXPECT_EQ(notification_sequence_value(), before);
  init_notifications(fake.app);
  EXPECT_FALSE(fake.backend->notifier->delegate);
  EXPECT_TRUE(fake.backend->notifier->authorizations.empty());
}

struct ClickCase {
  const char* name;
  std::string identifier;
  const char* page;  // nullptr: only the window comes forward
};

class ClickedPage : public ::testing::TestWithParam<ClickCase> {};

// Only a path starting with a single slash is accepted, cut at the first separator:
// "//evil.example/x", absolute and relative forms are refused, a backslash is kept, and an
// identifier without a separator yields nothing.
TEST_P(ClickedPage, IsAnAppPathBeforeTheFirstSeparator) {
  auto page = clicked_page(GetParam().identifier);
  if (GetParam().page) {
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, GetParam().page);
  } else {
    // The streamed *page is only evaluated when the expectation fails, that is when page holds a
    // value.
    EXPECT_FALSE(page) << *page;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClickedPage,
    ::testing::Values(ClickCase{"page", "/app/tasks\x1f" "3", "/app/tasks"}, ClickCase{"root", "/\x1f" "0", "/"},
                      ClickCase{"first_separator", "/a\x1f" "b\x1f" "7", "/a"},
                      ClickCase{"backslash_kept", "/\\evil\x1f" "1", "/\\evil"},
                      ClickCase{"empty", "\x1f" "5", nullptr},
                      ClickCase{"two_slashes", "//evil.example/x\x1f" "1", nullptr},
                      ClickCase{"absolute", "https://evil.example/\x1f" "1", nullptr},
                      ClickCase{"relative", "app\x1f" "1", nullptr}, ClickCase{"no_separator", "/app/tasks", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Members initialise in declaration order, so env_ sets ZENTROVA_URL before fake_ and delegate_
// are built; SetUp then creates the main window and keeps the first one the backend recorded.
class Delegate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell::setup_app(fake_.app));
    window_ = fake_.backend->windows.at(0);
  }
  testing::ScopedEnv env_{"ZENTROVA_URL", "http://localhost:4310"};
  testing::FakeApp fake_ = testing::make_fake_app();
  std::shared_ptr<testing::FakeWindow> window_;
  ZentrovaNotificationDelegate delegate_{fake_.app};
};

TEST_F(Delegate, AClickOpensItsPageInTheMainWindow) {
  delegate_.did_receive_notification_response("/app/tasks\x1f" "3");
  // The page path is joined to the ZENTROVA_URL origin, and navigation comes before the window is
  // unminimized, shown and focused.
  EXPECT_EQ(window_->navigations, std::vector<std::string>{"http://localhost:4310/app/tasks"});
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
}

TEST_F(Delegate, AClickWithoutAPageOnlyBringsTheWindowForward) {
  delegate_.did_receive_notification_response("//evil.example/x\x1f" "1");
  EXPECT_TRUE(window_->navigations.empty());
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(Delegate, NotificationsInFrontAreShownListedAndSounded) {
  EXPECT_EQ(delegate_.will_present_notification(), 26u);
  EXPECT_EQ(notification_authorization_options, 7u);
}

}  // namespace
}  // namespace zentrova::notifications
