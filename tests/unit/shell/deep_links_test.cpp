/*
 * Tests deep_link_path, which picks an in-app path under /app from parsed launch links and checks
 * it against ZENTROVA_URL as the base address. It also tests setup_app, which puts the first
 * accepted launch argument into the first window's starting target. The deep-link event must
 * navigate and raise the running window, and a second single-instance launch must hand its links
 * to the first. Each test sets ZENTROVA_URL before building the app, so every expected address is
 * joined onto the local http base.
 */
#include "shell/deep_links.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.hpp"
#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "fake_backend.hpp"
#include "platform/deep_link.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"

namespace zentrova::shell {
namespace {

using testing::ScopedEnv;

// Keeps the order of the texts. A text that fails to parse is a non-fatal test failure and is left
// out, so the remaining links still reach the code under test.
std::vector<url::Url> parse_all(const std::vector<std::string>& texts) {
  std::vector<url::Url> urls;
  for (const auto& t : texts) {
    auto u = url::parse(t);
    if (!u) ADD_FAILURE() << "does not parse: " << t;
    else urls.push_back(*u);
  }
  return urls;
}

// A path of nullopt means the link must be refused. The name becomes the test's suffix.
struct LinkCase {
  const char* name;
  const char* link;
  std::optional<std::string> path;
};

class DeepLinkPath : public ::testing::TestWithParam<LinkCase> {
 protected:
  ScopedEnv env_{"ZENTROVA_URL", "http://localhost:4310"};
};

// Each case hands a list of one link, so the case shows how that single link is judged.
TEST_P(DeepLinkPath, OfOneLink) { EXPECT_EQ(deep_link_path(parse_all({GetParam().link})), GetParam().path); }

// For example, "app//week//" loses only its trailing slashes, so the inner double slash stays. The
// scheme is matched without regard to case, but the host must be exactly "app" or "open". In the
// open form only the first to parameter counts, and it is decoded once, with '+' read as a space.
INSTANTIATE_TEST_SUITE_P(
    Examples, DeepLinkPath,
    ::testing::Values(
        LinkCase{"AppAlone", "zentrova-desktop://app", "/app"},
        LinkCase{"AppSlash", "zentrova-desktop://app/", "/app"},
        LinkCase{"TrailingSlash", "zentrova-desktop://app/week/", "/app/week"},
        LinkCase{"AllTrailingSlashes", "zentrova-desktop://app//week//", "/app//week"},
        LinkCase{"QueryKeptFragmentDropped", "zentrova-desktop://app/week?tab=all#top", "/app/week?tab=all"},
        LinkCase{"EmptyQuery", "zentrova-desktop://app/week?", "/app/week?"},
        LinkCase{"QueryOnApp", "zentrova-desktop://app?x=1", "/app?x=1"},
        LinkCase{"EscapesStay", "zentrova-desktop://app/My%20Task", "/app/My%20Task"},
        LinkCase{"SchemeLowerCased", "ZENTROVA-DESKTOP://app/week", "/app/week"},
        LinkCase{"HostExact", "zentrova-desktop://APP/week", std::nullopt},
        LinkCase{"OpenEncoded", "zentrova-desktop://open?to=%2Fapp%2Fweek", "/app/week"},
        LinkCase{"FirstToWins", "zentrova-desktop://open?to=/app/week&to=/app", "/app/week"},
        LinkCase{"NameDecoded", "zentrova-desktop://open?t%6F=/app/chat", "/app/chat"},
        LinkCase{"OpenPathIgnored", "zentrova-desktop://open/anything?to=/app", "/app"},
        LinkCase{"PlusIsSpace", "zentrova-desktop://open?to=/app/a+b", "/app/a b"},
        LinkCase{"AppThenSpace", "zentrova-desktop://open?to=/app+b", std::nullopt},
        LinkCase{"OtherPage", "zentrova-desktop://open?to=/settings", std::nullopt},
        LinkCase{"UpperCaseApp", "zentrova-desktop://open?to=/APP", std::nullopt},
        LinkCase{"TwoDots", "zentrova-desktop://open?to=/app/..%2Fadmin", std::nullopt},
        LinkCase{"Backslash", "zentrova-desktop://open?to=/app/x%5Cy", std::nullopt},
        LinkCase{"EmptyTo", "zentrova-desktop://open?to=", std::nullopt},
        LinkCase{"NoQuery", "zentrova-desktop://open", std::nullopt},
        LinkCase{"OtherHost", "zentrova-desktop://week", std::nullopt},
        LinkCase{"NoHost", "zentrova-desktop:app/week", std::nullopt},
        LinkCase{"TwoDotsInAName", "zentrova-desktop://app/files/a..b", std::nullopt},
        LinkCase{"QueryMayNameOtherPlaces", "zentrova-desktop://app/x?next=//other", "/app/x?next=//other"},
        LinkCase{"OtherScheme", "https://localhost:4310/app", std::nullopt},
        // These used to pass the text tests and then leave /app in the join,
        // the first one onto the sign-in page of another account.
        LinkCase{"EncodedDotsEscape",
                 "zentrova-desktop://open?to=/app/%252e%252e/api/auth/desktop/web-session%3Fcode%3DX%26state%3DY",
                 std::nullopt},
        LinkCase{"LineFeedBetweenDots", "zentrova-desktop://open?to=/app/.%0A./x", std::nullopt},
        LinkCase{"TabBetweenDots", "zentrova-desktop://open?to=/app/.%09./x", std::nullopt},
        // The link's own parser resolves these, inside /app.
        LinkCase{"EncodedDotsInTheAppForm", "zentrova-desktop://app/%2e%2e/api", "/app/api"},
        LinkCase{"EncodedDotsThatStayUnderApp", "zentrova-desktop://open?to=/app/week/%252e%252e",
                 "/app/week/%2e%2e"},
        LinkCase{"ControlCharacter", "zentrova-desktop://open?to=/app/x%01y", std::nullopt},
        LinkCase{"DeleteCharacter", "zentrova-desktop://open?to=/app/x%7Fy", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The https link and the host "week" are refused, so the open link wins even though a valid app
// link follows it. An empty list gives nothing.
TEST(DeepLinkPaths, TheFirstAcceptableLinkWins) {
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  EXPECT_EQ(deep_link_path(parse_all({"https://example.com/app", "zentrova-desktop://week",
                                      "zentrova-desktop://open?to=/app/tasks", "zentrova-desktop://app/chat"})),
            "/app/tasks");
  EXPECT_EQ(deep_link_path({}), std::nullopt);
}

// A mailto address has no host or path to join onto, so even a link accepted in the cases above is
// refused.
TEST(DeepLinkPaths, NothingPassesWhenTheAddressCannotServeAsABase) {
  ScopedEnv env("ZENTROVA_URL", "mailto:someone@example.com");
  EXPECT_EQ(deep_link_path(parse_all({"zentrova-desktop://app/week"})), std::nullopt);
}

// Each argument is one launch argument. The first window loads the local index page with the full
// address percent-encoded in target. A refused link and a non-link argument both fall back to the
// plain /app address.
TEST(DeepLinkStart, ALaunchLinkIsTheFirstPage) {
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  for (auto [arg, target] : std::vector<std::pair<std::string, std::string>>{
           {"zentrova-desktop://app/week?tab=all", "http%3A%2F%2Flocalhost%3A4310%2Fapp%2Fweek%3Ftab%3Dall"},
           {"zentrova-desktop://open?to=/settings", "http%3A%2F%2Flocalhost%3A4310%2Fapp"},
           {"--not-a-link", "http%3A%2F%2Flocalhost%3A4310%2Fapp"}}) {
    auto fake = testing::make_fake_app({arg});
    ASSERT_TRUE(setup_app(fake.app));
    EXPECT_EQ(fake.backend->windows.at(0)->settings.url.href(), "zentrova://localhost/index.html?target=" + target)
        << arg;
  }
}

// env_ is declared before fake_, and members are built in declaration order, so ZENTROVA_URL is
// already set when the fake app is made. setup_app then runs in SetUp, before each test body.
class DeepLinkEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_app(fake_.app));
    window_ = fake_.backend->windows.at(0);
  }
  void emit(std::string payload) {
    fake_.app->emit_event(std::string(platform::deep_link_event), std::move(payload));
  }
  ScopedEnv env_{"ZENTROVA_URL", "http://localhost:4310"};
  testing::FakeApp fake_ = testing::make_fake_app();
  std::shared_ptr<testing::FakeWindow> window_;
};

// The first link's host is refused and is skipped. The second link is navigated to, and only then
// is the window unminimized, shown and focused, in that order.
TEST_F(DeepLinkEvents, AnAcceptedLinkOpensAndRaisesTheWindow) {
  emit(R"(["zentrova-desktop://week","zentrova-desktop://app/chat"])");
  EXPECT_EQ(window_->navigations, (std::vector<std::string>{"http://localhost:4310/app/chat"}));
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
}

// The payloads are: a list with one entry that is not a URL, a bare string, a list holding a
// number, broken JSON, an object, and a link with an encoded line feed between dots. No payload
// may navigate or touch the window, so one bad entry spoils the whole list.
TEST_F(DeepLinkEvents, UnreadablePayloadsAndEscapesOpenNothing) {
  for (const char* payload : {R"(["zentrova-desktop://app/week","not a url"])", R"("zentrova-desktop://app")",
                              R"([1])", "[", R"({"url":"zentrova-desktop://app"})",
                              R"(["zentrova-desktop://open?to=/app/.%0A./x"])"})
    emit(payload);
  EXPECT_TRUE(window_->navigations.empty());
  EXPECT_TRUE(window_->calls.empty());
}

TEST(DeepLinkHandover, TheLinksOfALaterLaunchReachTheRunningWindow) {
  ScopedEnv env("ZENTROVA_URL", "http://localhost:4310");
  // mkdtemp fills in the XXXXXX in place, and a null return fails the test.
  char folder_template[] = "/tmp/zentrova-deep-link-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder_template));
  std::filesystem::path folder = folder_template;
  auto backend = std::make_shared<testing::FakeBackend>();
  platform::Builder builder;
  // The first instance registers the second-launch handler and accepts deep links. Both builds get
  // the same folder, which is what lets the second find the first.
  builder.single_instance(on_second_launch).deep_link().opener();
  app::manage_app_state(builder, std::make_unique<app::AppState>());
  auto app = builder.build(context::build_app_context(context::build_asset_table()), backend,
                           {{}, "/", folder});
  // The outer result must hold a value, and that value must be true, meaning this instance keeps
  // running.
  ASSERT_TRUE(app && *app);
  ASSERT_TRUE(setup_app(*app));
  auto window = backend->windows.at(0);

  platform::Builder second;
  second.single_instance(on_second_launch).deep_link();
  // The second launch carries a flag and two acceptable links. Its own backend is never pumped, so
  // any navigation must come through the first instance.
  auto handed = second.build(context::build_app_context(context::build_asset_table()),
                             std::make_shared<testing::FakeBackend>(),
                             {{"--flag", "zentrova-desktop://app/week", "zentrova-desktop://app/chat"}, "/", folder});
  ASSERT_TRUE(handed);
  // A held value of false means the build succeeded but this instance stopped after handing over.
  EXPECT_FALSE(*handed) << "the second launch hands over";

  // The handover is not seen at once. The first backend is pumped every 10 ms, for up to 10 s,
  // until a navigation appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (window->navigations.empty() && std::chrono::steady_clock::now() < deadline) {
    backend->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Of the two handed links only the first is opened, the same rule as for launch arguments.
  EXPECT_EQ(window->navigations, (std::vector<std::string>{"http://localhost:4310/app/week"}));
  // The running app is released before its shared folder is removed.
  app->reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zentrova::shell
