/*
 * Checks the context that build_app_context assembles from build_asset_table: config values,
 * package data, the update and deep-link plugin settings, and the icon's pixels. A second group
 * drives the fake app's asset handler and checks that every path returns the boot page with its
 * own content security policy.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "context/boot_assets.hpp"
#include "context/build_settings.hpp"
#include "fake_backend.hpp"

namespace zentrova::context {
namespace {

TEST(AppContext, HoldsTheBuildTimeValues) {
  // The asset table is built first and passed in.
  auto ctx = build_app_context(build_asset_table());
  EXPECT_EQ(ctx.config.product_name, "Zentrova");
  EXPECT_EQ(ctx.config.identifier, identifier);
  EXPECT_TRUE(ctx.config.windows.empty()) << "the set-up step makes the one window itself";
  EXPECT_EQ(ctx.config.security.csp, std::string(content_security_policy));
  EXPECT_EQ(ctx.config.security.csp->size(), 135u);
  EXPECT_FALSE(ctx.config.security.freeze_prototype);
  EXPECT_EQ(ctx.package.name, "Zentrova");
  // The project version, as the build settings carry it, printed back unchanged.
  EXPECT_EQ(ctx.config.version, version_text);
  EXPECT_EQ(ctx.package.version.to_string(), version_text);
  EXPECT_EQ(ctx.package.description, "Zentrova: the full Zentrova app for Mac, in its own window");
  EXPECT_EQ(ctx.package.package_name, "zentrova-desktop");
  // A 32 by 32 icon holds 32 × 32 × 4 = 4096 bytes, four per pixel.
  EXPECT_EQ(ctx.icon.width, 32u);
  EXPECT_EQ(ctx.icon.height, 32u);
  EXPECT_EQ(ctx.icon.rgba.size(), 4096u);
  // Two plugin entries; deep-link and updater are the ones read below.
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
  EXPECT_EQ(ctx.config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["zentrova-desktop"]}})");
}

TEST(AppContext, TheUpdateEndpointNamesTheServiceOriginWhateverZentrovaUrlSays) {
  ::setenv("ZENTROVA_URL", "http://localhost:4310", 1);
  auto ctx = build_app_context(build_asset_table());
  ::unsetenv("ZENTROVA_URL");
  const auto& updater = ctx.config.plugins.at("updater");
  // The doubled braces are literal text in the expected endpoint; the test fixes them as written.
  EXPECT_EQ(updater.at("endpoints").dump(),
            "[\"" + std::string(service_origin) +
                "/api/updates/desktop/{{target}}/{{arch}}/{{current_version}}\"]");
  EXPECT_EQ(updater.at("pubkey"), std::string(update_pubkey));
  // endpoints and pubkey are the only keys.
  EXPECT_EQ(updater.size(), 2u);
}

TEST(AppContext, TheIconIsTheMarkOnATransparentBackground) {
  auto icon = build_app_context(build_asset_table()).icon;
  // Pixel (x, y) starts at byte (y × 32 + x) × 4, and channel 3 is alpha; pixel (16, 2) reads byte
  // (2 × 32 + 16) × 4 + 3 = 323.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "corners are rounded off";
  EXPECT_EQ(alpha(16, 2), 255);
  auto at = [&](int x, int y, int c) { return icon.rgba[(y * 32 + x) * 4 + c]; };
  EXPECT_EQ(at(4, 16, 0), 0x17) << "the square is dark";
}

}  // namespace
}  // namespace zentrova::context
namespace zentrova::context {
namespace {

TEST(AssetScheme, ServesTheBootPageUnderEveryPathWithTheConfiguredPolicy) {
  auto fake = testing::make_fake_app();
  // make_fake_app must have installed an asset handler for the scheme.
  ASSERT_TRUE(fake.backend->assets);
  std::string first_policy;
  // Deep paths and even /favicon.ico get the same HTML page.
  for (const char* path : {"/index.html", "/", "/app/week", "/favicon.ico"}) {
    auto served = fake.backend->assets(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_NE(served->body.find("<title>Zentrova</title>"), std::string::npos) << path;
    const auto& csp = served->content_security_policy;
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src https: http:"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'nonce-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
    // Each policy is compared with the one before it, starting from an empty string, so any two
    // responses in a row must differ.
    EXPECT_NE(csp, first_policy) << "each response carries a nonce of its own";
    first_policy = csp;
  }
}

}  // namespace
}  // namespace zentrova::context
