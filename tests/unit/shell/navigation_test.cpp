/*
 * Table-driven tests of the navigation policy built around the application's https origin. Each
 * case parses a URL, asks check_navigation whether the webview may load it, and then reads the
 * fake backend for the side effect: nothing, one external-browser launch, or a pending desktop
 * sign-in. A separate test shows the policy compares against the address it was constructed with,
 * not the environment at check time. New-window requests are always denied, and some of them still
 * send their URL to the browser. Every test builds its own fake app, so launched URLs and sign-in
 * state never carry over between cases.
 */
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "context/build_settings.hpp"
#include "fake_backend.hpp"

namespace zentrova::shell {
namespace {

// The outcome checked besides the returned boolean: no launch, exactly the target launched in the
// browser, or a pending sign-in with one launch of the desktop auth page.
enum class Effect { none, browser, sign_in };

// One table row: name becomes the test-name suffix through the generator lambda, url is parsed
// inside the test, and allow is the expected result of check_navigation.
struct PolicyCase {
  const char* name;
  std::string url;
  bool allow;
  Effect effect;
};

// Hosts come from the build settings, so the storage and sign-in rows follow whatever values are
// configured and are concatenated into the URLs below.
const std::string storage = std::string(context::storage_host_suffix);
const std::string google = std::string(context::google_sign_in_host);
const std::string apple = std::string(context::apple_sign_in_host);

class NavigationPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(NavigationPolicyTable, DecidesByTheFirstRuleThatApplies) {
  auto fake = testing::make_fake_app();
  auto address = url::parse("https://zentrova.com");
  ASSERT_TRUE(address);
  // The policy is anchored to https on the default port, which is why the explicit :443 row is
  // allowed and the :8443 and http rows are not.
  NavigationPolicy policy{fake.app, *address};
  auto target = url::parse(GetParam().url);
  // A row whose URL fails to parse stops here and prints the URL, rather than testing a half-built
  // target.
  ASSERT_TRUE(target) << GetParam().url;

  ::testing::internal::CaptureStderr();
  // check_navigation runs between the stderr capture and its discard, so anything it prints stays
  // out of the test log.
  EXPECT_EQ(check_navigation(policy, *target), GetParam().allow);
  ::testing::internal::GetCapturedStderr();

  auto launched = fake.backend->launched_urls();
  // A held value in the locked optional means a desktop sign-in was started.
  bool signing_in = app::app_state(fake.app).pending_sign_in_state.lock()->has_value();
  switch (GetParam().effect) {
    case Effect::none:
      // The streamed front() is only evaluated when the expectation fails, which means launched is
      // non-empty, so it never reads an empty vector.
      EXPECT_TRUE(launched.empty()) << launched.front();
      EXPECT_FALSE(signing_in);
      break;
    case Effect::browser:
      // The parser's serialisation goes out, not the page's text.
      EXPECT_EQ(launched, (std::vector<std::string>{target->href()}));
      EXPECT_FALSE(signing_in);
      break;
    case Effect::sign_in:
      EXPECT_TRUE(signing_in);
      ASSERT_EQ(launched.size(), 1u);
      // rfind with position 0 is a starts-with test; the port value is not fixed by the test, so
      // only the prefix is compared.
      EXPECT_EQ(launched[0].rfind("https://zentrova.com/desktop-auth?port=", 0), 0u) << launched[0];
      break;
  }
}

// storage_no_dot shows the suffix must follow a label boundary: a host that merely ends with the
// suffix text goes to the browser. google_subdomain shows sign-in matching is exact on the host.
INSTANTIATE_TEST_SUITE_P(
    Rules, NavigationPolicyTable,
    ::testing::Values(
        // Built-in and content schemes stay inside.
        PolicyCase{"boot_page", "zentrova://localhost/index.html?target=x", true, Effect::none},
        PolicyCase{"about_blank", "about:blank", true, Effect::none},
        PolicyCase{"about_srcdoc", "about:srcdoc", true, Effect::none},
        PolicyCase{"blob", "blob:https://zentrova.com/0f1e", true, Effect::none},
        PolicyCase{"data", "data:text/html,<p>hi", true, Effect::none},
        // The application's own origin.
        PolicyCase{"app_page", "https://zentrova.com/app/week?x#y", true, Effect::none},
        PolicyCase{"explicit_default_port", "https://zentrova.com:443/app", true, Effect::none},
        PolicyCase{"upper_case", "HTTPS://ZENTROVA.COM/app", true, Effect::none},
        PolicyCase{"other_port", "https://zentrova.com:8443/app", false, Effect::browser},
        PolicyCase{"plain_http", "http://zentrova.com/app", false, Effect::browser},
        PolicyCase{"subdomain", "https://app.zentrova.com/", false, Effect::browser},
        // Object storage, below its suffix only and over https only.
        PolicyCase{"storage_one_label", "https://bucket." + storage + "/f.png", true, Effect::none},
        PolicyCase{"storage_many_labels", "https://a.b." + storage + ":9000/f", true, Effect::none},
        PolicyCase{"storage_bare_suffix", "https://" + storage + "/f", false, Effect::browser},
        PolicyCase{"storage_no_dot", "https://evil" + storage + "/f", false, Effect::browser},
        PolicyCase{"storage_over_http", "http://bucket." + storage + "/f", false, Effect::browser},
        // Sign-in hosts start a desktop sign-in, whatever the scheme or port.
        PolicyCase{"google", "https://" + google + "/o/oauth2/auth?x=1", false, Effect::sign_in},
        PolicyCase{"apple_http_port", "http://" + apple + ":8080/auth", false, Effect::sign_in},
        PolicyCase{"google_user_info", "https://u:p@" + google + "/", false, Effect::sign_in},
        PolicyCase{"google_upper_case", "https://ACCOUNTS.GOOGLE.COM/", false, Effect::sign_in},
        PolicyCase{"google_subdomain", "https://x." + google + "/", false, Effect::browser},
        PolicyCase{"google_over_ftp", "ftp://" + google + "/", false, Effect::sign_in},
        // Mail and the web go to the browser; everything else is refused.
        PolicyCase{"mailto", "mailto:help@zentrova.com", false, Effect::browser},
        PolicyCase{"other_site", "https://example.com/page", false, Effect::browser},
        PolicyCase{"ftp", "ftp://example.com/file", false, Effect::none},
        PolicyCase{"file", "file:///etc/passwd", false, Effect::none},
        PolicyCase{"tel", "tel:+15551234", false, Effect::none},
        PolicyCase{"custom", "slack://open", false, Effect::none},
        PolicyCase{"javascript", "javascript:alert(1)", false, Effect::none},
        // A non-special host keeps its case, so it never matches a sign-in host.
        PolicyCase{"custom_scheme_sign_in_case", "foo://ACCOUNTS.GOOGLE.COM/", false, Effect::none}),
    [](const auto& info) { return std::string(info.param.name); });

// The second ScopedEnv changes ZENTROVA_URL after the policy exists; the 4310 page is still
// allowed and the 9999 one refused, so the policy reads no environment when checking.
TEST(NavigationPolicy, KeepsTheAddressItWasGiven) {
  auto fake = testing::make_fake_app();
  testing::ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  auto address = url::parse("http://localhost:4310/");
  NavigationPolicy policy{fake.app, *address};
  testing::ScopedEnv later("ZENTROVA_URL", "http://localhost:9999");
  EXPECT_TRUE(check_navigation(policy, *url::parse("http://localhost:4310/app")));
  EXPECT_FALSE(check_navigation(policy, *url::parse("http://localhost:9999/app")));
}

// browser is whether exactly one URL is expected in the backend's launched list.
struct NewWindowCase {
  const char* name;
  const char* url;
  bool browser;
};

class NewWindows : public ::testing::TestWithParam<NewWindowCase> {};

// Whatever the URL, the answer is deny and no sign-in starts; even the sign-in host only reaches
// the browser here. about, file and data URLs launch nothing.
TEST_P(NewWindows, AreAlwaysDenied) {
  auto fake = testing::make_fake_app();
  auto target = url::parse(GetParam().url);
  ASSERT_TRUE(target);
  EXPECT_EQ(handle_new_window(fake.app, *target), platform::NewWindowResponse::deny);
  EXPECT_EQ(fake.backend->launched_urls().size(), GetParam().browser ? 1u : 0u);
  EXPECT_FALSE(app::app_state(fake.app).pending_sign_in_state.lock()->has_value())
      << "a new window never starts a sign-in";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewWindows,
    ::testing::Values(NewWindowCase{"about_blank", "about:blank", false},
                      NewWindowCase{"app_page", "https://zentrova.com/app", true},
                      NewWindowCase{"sign_in_host", "https://accounts.google.com/", true},
                      NewWindowCase{"mailto", "mailto:a@b.c", true},
                      NewWindowCase{"http", "http://example.com/", true},
                      NewWindowCase{"file", "file:///tmp/x", false},
                      NewWindowCase{"data", "data:text/plain,x", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::shell
