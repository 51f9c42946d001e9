// Serving from hand-made tables: look-up order, path decoding, broken data
// and the policy that goes with an HTML response.

#include "platform/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zentrova::platform {
namespace {

using test::brotli;

// A fixed nonce turns the expected bodies and policies into exact strings.
constexpr std::string_view fixed_nonce = "Tm9uY2VOb25jZQ==";
// Passed as the nonce source to serve_asset; the Nonce tests count how often it is called.
std::string nonce_for_tests() { return std::string(fixed_nonce); }

// Keeps the compressed bytes alive for the spans in the table.
struct OwnedTable {
  std::vector<std::vector<std::uint8_t>> storage;
  AssetTable table;

  // Brotli-compresses the text and adds it under key, then returns the table so that calls can be
  // chained.
  OwnedTable& add(std::string key, std::string_view text) {
    storage.push_back(brotli(text));
    table.assets.emplace(std::move(key), storage.back());
    return *this;
  }
  // Adds the bytes unchanged, for the corrupt cases that must not be a valid Brotli stream.
  OwnedTable& add_raw(std::string key, std::vector<std::uint8_t> bytes) {
    storage.push_back(std::move(bytes));
    table.assets.emplace(std::move(key), storage.back());
    return *this;
  }
};

// --- look-up ---------------------------------------------------------------

struct LookUpCase {
  std::string name;
  std::string path;
  std::string body;
  std::string mime_type;
};
// Names the row in test output instead of dumping its bytes.
void PrintTo(const LookUpCase& c, std::ostream* out) { *out << c.name; }

class LookUp : public testing::TestWithParam<LookUpCase> {};

TEST_P(LookUp, FindsTheAssetInOrder) {
  OwnedTable owned;
  owned.add("/index.html", "root")
      .add("/guide", "guide exact")
      .add("/guide.html", "guide html")
      .add("/about.html", "about")
      .add("/docs/index.html", "docs")
      .add("/both.html", "both html")
      .add("/both/index.html", "both index")
      .add("/app.js", "script")
      .add("/a b.html", "spaced")
      .add("/café.html", "accented")
      .add("/Upper.HTM", "upper");

  const auto& c = GetParam();
  // No policy is passed here, so only the body and the MIME type are checked.
  auto served = serve_asset(owned.table, std::nullopt, c.path, nonce_for_tests);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->body, c.body);
  EXPECT_EQ(served->mime_type, c.mime_type);
}

// Each row checks one step of the look-up order: the exact key, then the key plus ".html", then
// the folder's index.html, and finally /index.html for anything unknown, after percent-decoding
// and adding a leading slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, LookUp,
    testing::Values(LookUpCase{"exact_key_first", "/guide", "guide exact", "application/octet-stream"},
                    LookUpCase{"then_html_extension", "/about", "about", "text/html"},
                    LookUpCase{"then_folder_index", "/docs", "docs", "text/html"},
                    LookUpCase{"one_trailing_slash_dropped", "/docs/", "docs", "text/html"},
                    // "/docs//" keeps one slash, so it names no asset.
                    LookUpCase{"only_one_trailing_slash_dropped", "/docs//", "root", "text/html"},
                    LookUpCase{"html_extension_before_folder_index", "/both", "both html", "text/html"},
                    LookUpCase{"leading_slash_added", "about", "about", "text/html"},
                    LookUpCase{"empty_path_is_index", "", "root", "text/html"},
                    LookUpCase{"root_is_index", "/", "root", "text/html"},
                    LookUpCase{"unknown_falls_back_to_index", "/missing/page", "root", "text/html"},
                    LookUpCase{"percent_decoded", "/a%20b", "spaced", "text/html"},
                    LookUpCase{"percent_decoded_utf8", "/caf%C3%A9", "accented", "text/html"},
                    LookUpCase{"mime_by_extension", "/app.js", "script", "text/javascript"},
                    LookUpCase{"extension_case_ignored", "/Upper.HTM", "upper", "text/html"}),
    [](const auto& info) { return info.param.name; });

struct NotFoundCase {
  std::string name;
  std::string path;
  std::string message;
};
void PrintTo(const NotFoundCase& c, std::ostream* out) { *out << c.name; }

class NotFound : public testing::TestWithParam<NotFoundCase> {};

TEST_P(NotFound, NamesTheDecodedPath) {
  OwnedTable owned;
  owned.add("/about.html", "about");
  const auto& c = GetParam();
  // The table has no /index.html, so even the fallback fails, and the error names the path after
  // percent-decoding.
  auto served = serve_asset(owned.table, test::app_policy, c.path, nonce_for_tests);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(served.error().message, c.message);
}

// Decoding replaces ill-formed parts with U+FFFD: "%C0%AF" gives two because C0 can never start a
// sequence and AF is then left alone, and the three bytes of the surrogate give three.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotFound,
    testing::Values(NotFoundCase{"plain", "/nope", "asset not found: /nope"},
                    NotFoundCase{"empty_names_index", "", "asset not found: /index.html"},
                    NotFoundCase{"bad_escape_kept", "/%zz%4", "asset not found: /%zz%4"},
                    NotFoundCase{"invalid_byte", "/%FF", "asset not found: /\uFFFD"},
                    // One replacement for the whole truncated sequence, not one per byte.
                    NotFoundCase{"truncated_sequence", "/%E2%82x", "asset not found: /\uFFFDx"},
                    NotFoundCase{"overlong_slash", "/%C0%AF", "asset not found: /\uFFFD\uFFFD"},
                    NotFoundCase{"surrogate", "/%ED%A0%80", "asset not found: /\uFFFD\uFFFD\uFFFD"},
                    NotFoundCase{"raw_invalid_byte", "/\xFE", "asset not found: /\uFFFD"}),
    [](const auto& info) { return info.param.name; });

// --- broken data -------------------------------------------------------------

struct CorruptCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
void PrintTo(const CorruptCase& c, std::ostream* out) { *out << c.name; }

// Keeps half of the stream, cutting it before its end.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// Appends one zero byte after a complete stream.
std::vector<std::uint8_t> with_trailing_byte(std::vector<std::uint8_t> bytes) {
  bytes.push_back(0x00);
  return bytes;
}

class Corrupt : public testing::TestWithParam<CorruptCase> {};

TEST_P(Corrupt, IsAnErrorNotACrash) {
  OwnedTable owned;
  owned.add_raw("/index.html", GetParam().bytes);
  auto served = serve_asset(owned.table, test::app_policy, "/", nonce_for_tests);
  ASSERT_FALSE(served);
  // A broken stream is a platform error, not invalid input, and its message names the key.
  EXPECT_EQ(served.error().kind, ErrorKind::platform);
  EXPECT_NE(served.error().message.find("/index.html"), std::string::npos) << served.error().message;
}

const std::string long_page(4000, 'x');

// "empty" and "not_brotli" are not streams at all; the other two damage a real one.
INSTANTIATE_TEST_SUITE_P(
    Streams, Corrupt,
    testing::Values(CorruptCase{"empty", {}},
                    CorruptCase{"not_brotli", {'<', 'h', 't', 'm', 'l', '>', 0xFF, 0xFF, 0xFF, 0xFF}},
                    CorruptCase{"truncated", truncated(brotli(long_page + "<p>unique tail</p>"))},
                    CorruptCase{"trailing_data", with_trailing_byte(brotli("<p>page</p>"))}),
    [](const auto& info) { return info.param.name; });

// --- policy --------------------------------------------------------------------

constexpr std::string_view page_hash = "'sha256-cGFnZQ=='";
constexpr std::string_view global_hash = "'sha256-Z2xvYmFs'";

// Holds one style placeholder, which is what makes style-src gain the nonce in the Policy cases.
std::string style_page() {
  return "<style nonce=\"" + std::string(style_nonce_placeholder) + "\"></style><script></script>";
}

struct PolicyCase {
  std::string name;
  std::string policy;
  std::string expected;
};
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class Policy : public testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, AddsTheNonceAndTheHashes) {
  OwnedTable owned;
  owned.add("/index.html", style_page());
  // The page hash is keyed by asset, while the global hash goes into every HTML page's policy, as
  // PolicyScope checks.
  owned.table.page_script_hashes["/index.html"] = {std::string(page_hash)};
  owned.table.global_script_hashes = {std::string(global_hash)};

  auto served = serve_asset(owned.table, GetParam().policy, "/index.html", nonce_for_tests);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->content_security_policy, GetParam().expected);
}

// N, H and G stand for the nonce, the page's hash and the global hash.
std::string expand(std::string text) {
  // No value contains "{", so searching from the start always ends; mark.size() + 2 covers the
  // braces.
  for (const auto& [mark, value] : {std::pair<std::string_view, std::string>{"N", "'nonce-" + std::string(fixed_nonce) + "'"},
                                    {"H", std::string(page_hash)},
                                    {"G", std::string(global_hash)}}) {
    for (std::size_t at = text.find("{" + std::string(mark) + "}"); at != std::string::npos;
         at = text.find("{" + std::string(mark) + "}")) {
      text.replace(at, mark.size() + 2, value);
    }
  }
  return text;
}

// The rows expect style-src to gain the nonce and script-src the page and global hashes. Missing
// directives are appended and copy default-src's sources, 'none' is dropped once a source is
// added, names are lower-cased with spacing tidied and empty entries removed, a source already
// present is not repeated, and the -elem directives gain the sources while the plain ones are
// still added.
INSTANTIATE_TEST_SUITE_P(
    Policies, Policy,
    testing::Values(
        PolicyCase{"app_policy", std::string(test::app_policy),
                   expand("default-src 'self'; style-src 'self' 'unsafe-inline' {N}; "
                          "script-src 'self' 'unsafe-inline' {H} {G}; img-src 'self' data:; connect-src https: http:")},
        // A new directive starts from default-src, else it would forbid what default-src allowed.
        PolicyCase{"missing_directives_copy_default_src", "default-src 'self' https:; img-src data:",
                   expand("default-src 'self' https:; img-src data:; style-src 'self' https: {N}; "
                          "script-src 'self' https: {H} {G}")},
        PolicyCase{"missing_directives_without_default_src", "img-src 'self'",
                   expand("img-src 'self'; style-src {N}; script-src {H} {G}")},
        PolicyCase{"empty_policy", "", expand("style-src {N}; script-src {H} {G}")},
        PolicyCase{"none_replaced", "default-src 'none'; style-src 'none'",
                   expand("default-src 'none'; style-src {N}; script-src {H} {G}")},
        PolicyCase{"names_case_and_spacing", "  Default-Src 'self' ;STYLE-SRC\t'self';; ",
                   expand("default-src 'self'; style-src 'self' {N}; script-src 'self' {H} {G}")},
        // A browser obeys the first of two equal directives.
        PolicyCase{"first_duplicate_changed", "style-src 'self'; style-src https:",
                   expand("style-src 'self' {N}; style-src https:; script-src {H} {G}")},
        // The -elem variants take precedence for elements, so they need the sources too.
        PolicyCase{"element_directives", "style-src-elem 'self'; script-src-elem 'self'",
                   expand("style-src-elem 'self' {N}; script-src-elem 'self' {H} {G}; style-src {N}; "
                          "script-src {H} {G}")},
        PolicyCase{"source_not_doubled", expand("script-src {H}"), expand("script-src {H} {G}; style-src {N}")}),
    [](const auto& info) { return info.param.name; });

TEST(PolicyScope, PageHashesStayWithTheirPage) {
  OwnedTable owned;
  owned.add("/index.html", style_page()).add("/other.html", "<p>other</p>");
  owned.table.page_script_hashes["/index.html"] = {std::string(page_hash)};
  owned.table.global_script_hashes = {std::string(global_hash)};

  // "/other" resolves to /other.html, which has neither a placeholder nor a page hash.
  auto served = serve_asset(owned.table, "default-src 'self'", "/other", nonce_for_tests);
  ASSERT_TRUE(served) << served.error().message;
  // No placeholder in this page, so no nonce either.
  EXPECT_EQ(served->content_security_policy, expand("default-src 'self'; script-src 'self' {G}"));
}

TEST(PolicyScope, OtherAssetsKeepThePolicyAsConfigured) {
  OwnedTable owned;
  owned.add("/app.css", "b{} /* " + std::string(style_nonce_placeholder) + " */");
  owned.table.global_script_hashes = {std::string(global_hash)};
  // A CSS asset keeps the configured policy even though its text holds the placeholder.
  auto served = serve_asset(owned.table, test::app_policy, "/app.css", nonce_for_tests);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->mime_type, "text/css");
  EXPECT_EQ(served->content_security_policy, test::app_policy);
}

// --- nonces ------------------------------------------------------------------

TEST(Nonce, OneValueForEveryPlaceholderOfAResponse) {
  const std::string style(style_nonce_placeholder), script(script_nonce_placeholder);
  OwnedTable owned;
  owned.add("/index.html", "<style nonce=\"" + style + "\"></style><style nonce=\"" + style +
                               "\"></style><script nonce=\"" + script + "\"></script>");
  int calls = 0;
  // Counts the calls to the nonce source and returns a different value for each call.
  auto counting = [&] { return "call" + std::to_string(++calls); };

  auto served = serve_asset(owned.table, "script-src 'self'", "/", counting);
  ASSERT_TRUE(served) << served.error().message;
  // One call serves three placeholders of two kinds: every placeholder and both directives share
  // "call1".
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(served->body,
            "<style nonce=\"call1\"></style><style nonce=\"call1\"></style><script nonce=\"call1\"></script>");
  // script-src gains the nonce because a script placeholder is present; no hashes are listed
  // because the table has none.
  EXPECT_EQ(served->content_security_policy, "script-src 'self' 'nonce-call1'; style-src 'nonce-call1'");
}

TEST(Nonce, ReplacedEvenWithoutAPolicy) {
  OwnedTable owned;
  owned.add("/index.html", style_page());
  auto served = serve_asset(owned.table, std::nullopt, "/", nonce_for_tests);
  ASSERT_TRUE(served) << served.error().message;
  // No policy gives an empty header value, while the body still has its placeholder replaced.
  EXPECT_EQ(served->content_security_policy, "");
  EXPECT_EQ(served->body.find(style_nonce_placeholder), std::string::npos);
}

TEST(Nonce, UnsafeValuesAreRefused) {
  OwnedTable owned;
  owned.add("/index.html", style_page());
  // Each would break out of the attribute or the policy.
  for (const char* bad : {"", "a\" onload=\"x", "a'b", "a b", "a;b", "abc===", "=abc"}) {
    // Each value must give a contract error, whatever the page and policy are.
    auto served = serve_asset(owned.table, test::app_policy, "/", [&] { return std::string(bad); });
    ASSERT_FALSE(served) << "nonce [" << bad << "]";
    EXPECT_EQ(served.error().kind, ErrorKind::contract);
  }
}

TEST(Nonce, MadeFreshFromSixteenRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string value = make_nonce();
    // 16 bytes are five 3-byte groups plus one byte, so base64 gives 20 + 4 = 24 characters, the
    // last two being "=" padding.
    ASSERT_EQ(value.size(), 24u) << value;
    EXPECT_EQ(value.substr(22), "==");
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << value;
    seen.insert(value);
  }
  // 64 calls must give 64 distinct values.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zentrova::platform
