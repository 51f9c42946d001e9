/*
 * Tests app_url, which reads ZENTROVA_URL, and same_origin. It also tests the main-window
 * operations reveal_main_window, open_app_path and open_in_browser against a fake backend from
 * make_fake_app. The window fixture builds a "main" window in SetUp. The tests then read the fake
 * window's recorded calls and navigations. Work started off the main thread is queued and runs
 * only when the test pumps the backend, and the test checks which thread ran it.
 */
#include "app/app_address.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "context/build_settings.hpp"
#include "fake_backend.hpp"

namespace zentrova::app {
namespace {

using testing::make_fake_app;
using testing::ScopedEnv;

// A text that does not parse is reported as a failure, with the text printed.
url::Url parse(std::string_view s) {
  auto u = url::parse(s);
  EXPECT_TRUE(u) << s;
  return *u;
}

struct AppUrlCase {
  const char* name;
  const char* value;  // nullptr: unset
  std::string expected;
};

class AppUrl : public ::testing::TestWithParam<AppUrlCase> {};

TEST_P(AppUrl, FallsBackToTheServiceOriginUnlessAbsolute) {
  // Only an absolute URL replaces the service origin. Empty, relative, unparsable and badly
  // encoded UTF-8 values all fall back to it.
  ScopedEnv env("ZENTROVA_URL", GetParam().value);
  EXPECT_EQ(app_url().href(), GetParam().expected);
}

// Compared as an href, so the expected fallback carries the same normalisation that app_url
// applies.
const std::string origin = parse(context::service_origin).href();

INSTANTIATE_TEST_SUITE_P(
    Values, AppUrl,
    ::testing::Values(AppUrlCase{"unset", nullptr, origin}, AppUrlCase{"empty", "", origin},
                      AppUrlCase{"relative", "/app/week", origin},
                      AppUrlCase{"not_a_url", "local host", origin},
                      AppUrlCase{"invalid_utf8", "http://h\xff\xfe/", origin},
                      AppUrlCase{"overlong_utf8", "http://h/\xc0\xaf", origin},
                      AppUrlCase{"development", "http://localhost:4310", "http://localhost:4310/"},
                      AppUrlCase{"with_path", "https://staging.example/base/?q#f",
                                 "https://staging.example/base/?q#f"},
                      AppUrlCase{"any_scheme", "mailto:someone@example.com", "mailto:someone@example.com"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OriginCase {
  const char* a;
  const char* b;
  bool same;
};

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOrigin, ComparesSchemeHostAndEffectivePort) {
  auto a = parse(GetParam().a), b = parse(GetParam().b);
  EXPECT_EQ(same_origin(a, b), GetParam().same) << GetParam().a << " vs " << GetParam().b;
  // Both orders are checked, so a comparison that depends on argument order fails here.
  EXPECT_EQ(same_origin(b, a), GetParam().same) << "not symmetric";
}

// A default port equals the same port written out for https, http, ws and ftp. Path, query,
// fragment and user info are ignored. Host case folds for these schemes, and IPv6 forms are
// compared in compressed form. For zentrova-desktop and foo, host case and an explicit port both
// make a difference. mailto and file addresses match others of their own scheme, and two different
// schemes never match.
INSTANTIATE_TEST_SUITE_P(
    Table, SameOrigin,
    ::testing::Values(OriginCase{"https://zentrova.com/", "https://zentrova.com:443/x", true},
                      OriginCase{"http://zentrova.com/", "https://zentrova.com/", false},
                      OriginCase{"https://zentrova.com:8443/", "https://zentrova.com/", false},
                      OriginCase{"https://zentrova.com/a?b#c", "https://zentrova.com/d?e#f", true},
                      OriginCase{"https://u:p@zentrova.com/", "https://zentrova.com/", true},
                      OriginCase{"https://ZENTROVA.com/", "https://zentrova.com/", true},
                      OriginCase{"https://app.zentrova.com/", "https://zentrova.com/", false},
                      OriginCase{"http://localhost:4310/app", "http://localhost:4310/", true},
                      OriginCase{"http://localhost:4310/", "http://localhost:4311/", false},
                      OriginCase{"http://[::1]:80/", "http://[0:0::1]/", true},
                      OriginCase{"ws://h/", "ws://h:80/", true},
                      OriginCase{"ftp://h:21/", "ftp://h/", true},
                      OriginCase{"zentrova-desktop://app/x", "zentrova-desktop://app/y", true},
                      OriginCase{"zentrova-desktop://app/", "zentrova-desktop://App/", false},
                      OriginCase{"foo://h:1/", "foo://h/", false},
                      OriginCase{"mailto:a@b", "mailto:c@d", true},
                      OriginCase{"mailto:a@b", "foo://h/", false},
                      OriginCase{"file:///a", "file:///b", true},
                      OriginCase{"foo:x", "foo://h/", false}));

class MainWindowOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = make_fake_app();
    platform::WindowSettings s;
    s.label = "main";
    s.url = parse("zentrova://localhost/index.html");
    ASSERT_TRUE(fake_.app->build_window_with_webview(s));
    // The fake backend records windows in the order they are built, so the last one is the window
    // just made.
    window_ = fake_.backend->windows.back();
  }

  testing::FakeApp fake_;
  std::shared_ptr<testing::FakeWindow> window_;
};

TEST_F(MainWindowOperations, RevealAsksForAllThreeRequestsInOrder) {
  reveal_main_window(fake_.app);
  // Reveal sends exactly these three requests, in this order.
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(MainWindowOperations, RevealGoesOnPastFailedRequests) {
  // Every request fails, yet all three are still attempted.
  window_->fail_requests = true;
  reveal_main_window(fake_.app);
  EXPECT_EQ(window_->calls.size(), 3u);
}

TEST_F(MainWindowOperations, RevealFromAnotherThreadIsCarriedOutOnTheMainThread) {
  // reveal_main_window is called from a second thread and joined before any checks run.
  std::thread([&] { reveal_main_window(fake_.app); }).join();
  // No call is recorded after the join, which shows the work was queued, not done on that thread.
  EXPECT_TRUE(window_->calls.empty()) << "a window was touched off the main thread";
  // pump() runs the queued work on the test thread and returns how many requests it ran: here, the
  // three reveal steps.
  EXPECT_EQ(fake_.backend->pump(), 3u);
  EXPECT_EQ(window_->calls.size(), 3u);
  EXPECT_EQ(window_->last_thread, std::this_thread::get_id());
}

TEST_F(MainWindowOperations, OpenAppPathReplacesTheAddressPath) {
  ScopedEnv env("ZENTROVA_URL", "https://staging.example/base/path?q=1");
  open_app_path(fake_.app, "/app/week?day=2#top");
  // The path, query and fragment come wholly from the argument. The base's "/base/path?q=1" is
  // dropped, and only the origin of ZENTROVA_URL is kept.
  EXPECT_EQ(window_->navigations, (std::vector<std::string>{"https://staging.example/app/week?day=2#top"}));
  // Navigation comes first, and the three reveal requests follow it.
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
}

TEST_F(MainWindowOperations, OpenAppPathStillRevealsAfterAFailedNavigation) {
  window_->fail_navigation = true;
  open_app_path(fake_.app, "/app");
  // A failed navigation leaves no "navigate" entry, but the three reveal requests still follow.
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(MainWindowOperations, OpenAppPathDoesNothingWhenTheAddressCannotBeABase) {
  // A data: URL cannot serve as a base, so nothing is navigated and nothing is revealed.
  ScopedEnv env("ZENTROVA_URL", "data:text/plain,hi");
  open_app_path(fake_.app, "/app");
  EXPECT_TRUE(window_->calls.empty());
}

TEST(MainWindowMissing, NeitherNavigatesNorReveals) {
  auto fake = make_fake_app();
  open_app_path(fake.app, "/app");
  reveal_main_window(fake.app);
  // With no main window, neither call creates one, and nothing is left queued for pump().
  EXPECT_TRUE(fake.backend->windows.empty());
  EXPECT_EQ(fake.backend->pump(), 0u);
}

TEST(OpenInBrowser, ReportsAFailureOnStandardError) {
  auto fake = make_fake_app();
  fake.backend->fail_launch = true;
  ::testing::internal::CaptureStderr();
  open_in_browser(fake.app, "https://example.com/x");
  // On failure, one line is written: "could not open", the URL, a colon, then the backend's error
  // text.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not open https://example.com/x: no handler\n");
  // The URL still reaches the launcher; only its failure is reported.
  EXPECT_EQ(fake.backend->launched_urls(), (std::vector<std::string>{"https://example.com/x"}));
}

TEST(OpenInBrowser, IsSilentOnSuccess) {
  auto fake = make_fake_app();
  ::testing::internal::CaptureStderr();
  open_in_browser(fake.app, "mailto:a@b.c");
  // A successful launch writes nothing to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zentrova::app
