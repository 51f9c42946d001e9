// The context compiled against build settings of another version, as a
// release of that version would be: the version it reports, and so the one
// the shell shows the service, follows the settings. A version written into
// app_context.cpp would report the same whatever was built.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "fake_backend.hpp"
#include "shell/setup.hpp"

namespace zentrova::context {
namespace {

TEST(ContextVersion, TheBuildSettingsAreOfAnotherVersion) {
  EXPECT_NE(std::string_view(ZENTROVA_OTHER_VERSION), ZENTROVA_PROJECT_VERSION)
      << "the test proves nothing when the two agree";
}

TEST(ContextVersion, IsTheVersionOfTheBuildSettings) {
  auto ctx = build_app_context({});
  EXPECT_EQ(ctx.config.version, ZENTROVA_OTHER_VERSION);
  EXPECT_EQ(ctx.package.version.to_string(), ZENTROVA_OTHER_VERSION);
}

TEST(ContextVersion, ReachesTheUserAgent) {
  auto fake = testing::make_fake_app();
  auto settings = shell::main_window_settings(fake.app, *url::parse("https://example.test/"));
  EXPECT_EQ(settings.user_agent, std::string(shell::user_agent_prefix) + ZENTROVA_OTHER_VERSION);
}

}  // namespace
}  // namespace zentrova::context
