/*
 * Tests the updater's release helpers. endpoint_url fills placeholders in an update URL template.
 * platform_keys and this_platform name the platform, and parse_release reads a JSON release
 * description. package_for picks a package URL and signature from such a description. The fixed
 * linux_x86 values feed the URL and package cases, and platform_keys(linux_x86) gives the ordered
 * key list that package_for searches. The package table pairs each JSON body with either the URL
 * it should yield or the exact error message.
 */
#include <gtest/gtest.h>

#include "platform/updater/release.hpp"

namespace zentrova::platform::updater {
namespace {

const PlatformValues linux_x86{"linux", "x86_64", "app"};

// Takes the parsed value without a check, so it is used only with literals that parse as versions.
Version version(const char* text) { return *parse_version(text); }

TEST(EndpointUrl, FillsEveryPlaceholder) {
  // target, arch and current_version come from linux_x86 and the version: "linux", "x86_64" and
  // "0.1.11".
  auto url = endpoint_url("https://zentrova.example/api/updates/desktop/{{target}}/{{arch}}/{{current_version}}",
                          version("0.1.11"), linux_x86);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://zentrova.example/api/updates/desktop/linux/x86_64/0.1.11");
}

TEST(EndpointUrl, FillsPercentEncodedPlaceholdersAndTheBundleType) {
  // %7B%7B and %7D%7D are the percent-encoded braces, so both spellings are filled;
  // {{bundle_type}} takes the third PlatformValues field, "app".
  auto url = endpoint_url("http://h/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D/{{bundle_type}}",
                          version("1.0.0"), linux_x86);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://h/linux/1.0.0/app");
}

TEST(EndpointUrl, SendsThePlusOfBuildMetadataEncoded) {
  // A raw "+" would reach the server as a space in some frameworks.
  auto url = endpoint_url("http://h/{{current_version}}", version("1.0.0+abc"), linux_x86);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://h/1.0.0%2Babc");
}

// Filled, the template reads "not a url x86_64", which is no URL, so the result holds an error
// instead of a string.
TEST(EndpointUrl, ReportsAnUnparsableResult) { EXPECT_FALSE(endpoint_url("not a url {{arch}}", version("1.0.0"), linux_x86)); }

TEST(PlatformKeys, TriesTheBundleTypeFirst) {
  // The key with the bundle type comes first, then the plain target-arch key.
  EXPECT_EQ(platform_keys(linux_x86), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
  // Checks the machine running the test, so these expectations hold only on a Linux build with
  // bundle type "app".
  auto here = this_platform();
  EXPECT_EQ(here.target, "linux");
  EXPECT_EQ(here.bundle_type, "app");
}

TEST(ParseRelease, DropsALeadingVAndKeepsTheDescription) {
  // "v0.1.12" parses as 0.1.12, and the full JSON stays in description, so the field "mandatory"
  // is still readable.
  auto r = parse_release(R"({"version":"v0.1.12","notes":"n","mandatory":true})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version.to_string(), "0.1.12");
  EXPECT_EQ(r->description.at("mandatory"), true);
}

TEST(ParseRelease, RefusesWhatIsNoReleaseDescription) {
  // In order, these are an empty body, no JSON, an array, no version, a number as version, a
  // two-part version, and platforms given as an array.
  for (const char* body : {"", "not json", "[]", R"({"notes":"no version"})", R"({"version":12})",
                           R"({"version":"1.2"})", R"({"version":"1.2.3","platforms":[]})"})
    EXPECT_FALSE(parse_release(body)) << body;
}

// name becomes the test's suffix; error holds the exact message expected when url is null.
struct PackageCase {
  const char* name;
  const char* json;
  const char* url;  // null when an error is expected
  const char* error;
};

class PackageFor : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageFor, PicksThePackageOrNamesWhatIsMissing) {
  // The JSON goes straight to package_for, not through parse_release, with keys "linux-x86_64-app"
  // then "linux-x86_64".
  auto r = package_for(nlohmann::json::parse(GetParam().json), platform_keys(linux_x86));
  if (GetParam().url) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->url, GetParam().url);
    EXPECT_EQ(r->signature, "sig");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().error);
  }
}

// bundle_key_first: the -app key wins though listed second. plain_key: the -app entry lacks a
// signature and the plain key's entry is expected. no_key: a platforms object without a match is
// an error even with top-level url and signature. A missing or null platforms falls back to the
// top-level fields.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageFor,
    ::testing::Values(
        PackageCase{"bundle_key_first",
                    R"({"platforms":{"linux-x86_64":{"url":"b","signature":"sig"},"linux-x86_64-app":{"url":"a","signature":"sig"}}})",
                    "a", nullptr},
        PackageCase{"plain_key",
                    R"({"platforms":{"linux-x86_64-app":{"url":"a"},"linux-x86_64":{"url":"b","signature":"sig"}}})",
                    "b", nullptr},
        PackageCase{"no_key",
                    R"({"platforms":{"darwin-aarch64":{"url":"a","signature":"sig"}},"url":"c","signature":"sig"})",
                    nullptr,
                    "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
                    "response `platforms` object"},
        PackageCase{"top_level", R"({"url":"c","signature":"sig"})", "c", nullptr},
        PackageCase{"null_platforms", R"({"platforms":null,"url":"c","signature":"sig"})", "c", nullptr},
        PackageCase{"no_url", R"({"signature":"sig"})", nullptr, "the `url` field was not set on the updater response"},
        PackageCase{"no_signature", R"({"url":"c"})", nullptr,
                    "the `signature` field was not set on the updater response"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::platform::updater
