/*
 * Tests reading deep-link schemes from the app configuration and picking out the arguments that
 * are links on those schemes. It also checks writing and reading their JSON payload, an array of
 * address strings.
 */
#include "platform/deep_link.hpp"

#include <gtest/gtest.h>

namespace zentrova::platform {
namespace {

TEST(DeepLinkService, KeepsTheArgumentsOnItsSchemesInOrder) {
  AppConfiguration config;
  // Entries in schemes that are not strings, such as 7, are dropped.
  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"zentrova-desktop", 7}}}}};
  auto schemes = deep_link_schemes(config);
  EXPECT_EQ(schemes, (std::vector<std::string>{"zentrova-desktop"}));
  // Arguments keep their order, and the scheme match ignores case; the upper-case link comes back
  // with its scheme lower-cased.
  auto links = deep_links_in({"--flag", "zentrova-desktop://app/b", "https://x.example/", "relative/path",
                              "ZENTROVA-DESKTOP://app/a"},
                             schemes);
  std::vector<std::string> hrefs;
  for (const auto& l : links) hrefs.push_back(l.href());
  EXPECT_EQ(hrefs, (std::vector<std::string>{"zentrova-desktop://app/b", "zentrova-desktop://app/a"}));
  EXPECT_EQ(deep_link_payload(links), R"(["zentrova-desktop://app/b","zentrova-desktop://app/a"])");
}

TEST(DeepLinkService, WithoutSettingsThereAreNoSchemes) {
  AppConfiguration config;
  EXPECT_TRUE(deep_link_schemes(config).empty());
  // A plugin setting that is not an object gives no schemes.
  config.plugins["deep-link"] = "schemes";
  EXPECT_TRUE(deep_link_schemes(config).empty());
}

TEST(DeepLinkPayload, IsReadWholeOrNotAtAll) {
  auto links = read_deep_link_payload(R"(["zentrova-desktop://app","https://x.example/"])");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 2u);
  EXPECT_TRUE(read_deep_link_payload("[]"));
  // A single bad element, a value that is not an array, or broken JSON refuses the whole payload.
  for (const char* bad : {R"(["zentrova-desktop://app","no url"])", R"(["a", 1])", R"("zentrova-desktop://app")",
                          "{}", "", "[\"unterminated"})
    EXPECT_FALSE(read_deep_link_payload(bad)) << bad;
}

}  // namespace
}  // namespace zentrova::platform
