// The packed boot page as the application serves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "context/boot_assets.hpp"
#include "platform/asset_protocol.hpp"
#include "test_support.hpp"

namespace zentrova::context {
namespace {

using platform::serve_asset;

platform::AssetResponse serve(std::string_view path = "/") {
  static const platform::AssetTable table = build_asset_table();
  auto served = serve_asset(table, test::app_policy, path);
  EXPECT_TRUE(served) << served.error().message;
  return served ? std::move(served).value() : platform::AssetResponse{};
}

std::string style_nonce_of(const platform::AssetResponse& response) {
  return test::between(response.body, "<style nonce=\"", "\">").value_or("");
}

// The start tag of the element with this id.
std::string tag_with_id(const std::string& body, std::string_view id) {
  const std::size_t at = body.find("id=\"" + std::string(id) + "\"");
  if (at == std::string::npos) return {};
  const std::size_t begin = body.rfind('<', at);
  return body.substr(begin, body.find('>', at) + 1 - begin);
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(BootTable, HoldsThePageAndItsOneHash) {
  const auto table = build_asset_table();
  ASSERT_EQ(table.assets.size(), 1u);
  EXPECT_TRUE(table.assets.contains("/index.html"));
  ASSERT_EQ(table.page_script_hashes.size(), 1u);
  ASSERT_EQ(table.page_script_hashes.at("/index.html").size(), 1u);
  EXPECT_TRUE(table.global_script_hashes.empty());
}

TEST(BootPage, ScriptHashIsTheDigestOfTheServedScript) {
  const auto response = serve();
  const auto script = test::between(response.body, "<script>", "</script>");
  ASSERT_TRUE(script);
  const std::string expected = test::sha256_source(*script);
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(build_asset_table().page_script_hashes.at("/index.html").front(), expected);

  const auto script_src = test::directive(response.content_security_policy, "script-src");
  ASSERT_TRUE(script_src) << response.content_security_policy;
  EXPECT_NE(std::find(script_src->begin(), script_src->end(), expected), script_src->end())
      << response.content_security_policy;
}

TEST(BootPage, OneStyleElementCarriesTheResponseNonce) {
  const auto first = serve();
  const auto second = serve();
  for (const auto* response : {&first, &second}) {
    EXPECT_EQ(count(response->body, "<style"), 1u);
    EXPECT_EQ(count(response->body, "<script"), 1u);
    const std::string nonce = style_nonce_of(*response);
    ASSERT_FALSE(nonce.empty()) << response->body.substr(0, 400);
    const auto style_src = test::directive(response->content_security_policy, "style-src");
    ASSERT_TRUE(style_src);
    EXPECT_NE(std::find(style_src->begin(), style_src->end(), "'nonce-" + nonce + "'"), style_src->end())
        << response->content_security_policy;
    EXPECT_EQ(response->body.find(platform::style_nonce_placeholder), std::string::npos);
    EXPECT_EQ(response->body.find(platform::script_nonce_placeholder), std::string::npos);
  }
  EXPECT_NE(style_nonce_of(first), style_nonce_of(second));
}

TEST(BootPage, BuildSettingsAreFilledIn) {
  const auto body = serve().body;
  EXPECT_EQ(body.find("@ZENTROVA_"), std::string::npos);
  EXPECT_NE(body.find("\"" ZENTROVA_TEST_SERVICE_DOMAIN "\""), std::string::npos);
  EXPECT_NE(body.find("\"" ZENTROVA_TEST_SERVICE_ORIGIN "/app\""), std::string::npos);
}

// The script stubs start from this state, so the markup must really have it.
TEST(BootPage, MarkupStartsOnTheLoadingScreen) {
  const auto body = serve().body;
  EXPECT_EQ(tag_with_id(body, "loading"), "<div id=\"loading\">");
  EXPECT_EQ(tag_with_id(body, "offline"), "<div id=\"offline\" hidden>");
  EXPECT_EQ(tag_with_id(body, "tick"), "<g id=\"tick\" class=\"spin\">");
  EXPECT_EQ(tag_with_id(body, "retry"), "<button id=\"retry\" type=\"button\">");
  EXPECT_EQ(body.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
}

// It must show without the network, and the policy would block loads anyway.
TEST(BootPage, LoadsNothingElse) {
  const auto body = serve().body;
  for (std::string_view part : {"src=", "href=", "<link", "url(", "@import", "<img", "<iframe"}) {
    EXPECT_EQ(body.find(part), std::string::npos) << part;
  }
}

class BootPaths : public testing::TestWithParam<std::string> {};

TEST_P(BootPaths, ServeTheBootPage) {
  static const auto table = build_asset_table();
  const auto fixed = [] { return std::string("Zml4ZWQ="); };
  auto reference = serve_asset(table, test::app_policy, "/index.html", fixed);
  auto served = serve_asset(table, test::app_policy, GetParam(), fixed);
  ASSERT_TRUE(reference) << reference.error().message;
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->mime_type, "text/html");
  EXPECT_EQ(served->body, reference->body);
  EXPECT_EQ(served->content_security_policy, reference->content_security_policy);
}

INSTANTIATE_TEST_SUITE_P(Paths, BootPaths,
                         testing::Values("/", "", "/index.html", "/index", "/nope", "/a/b/", "/%69ndex.html",
                                         "/%FF", "/favicon.ico"),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return "p" + std::to_string(info.index) + "_" + name;
                         });

std::string css_colour(std::uint32_t rgb) {
  std::ostringstream out;
  out << '#' << std::hex << std::setw(6) << std::setfill('0') << rgb;
  return out.str();
}

// The window paints these before the page can; any other colour flashes.
TEST(BootPage, WindowBackgroundIsThePagesOwn) {
  const auto body = serve().body;
  const auto dark_rule = test::between(body, "@media (prefers-color-scheme:dark){:root{", "}");
  ASSERT_TRUE(dark_rule);
  const auto light_rule = test::between(body, ":root{", "}");
  ASSERT_TRUE(light_rule);
  EXPECT_NE(light_rule->find("--bg:" + css_colour(boot_background_light) + ";"), std::string::npos) << *light_rule;
  EXPECT_NE(dark_rule->find("--bg:" + css_colour(boot_background_dark) + ";"), std::string::npos) << *dark_rule;
}

}  // namespace
}  // namespace zentrova::context
