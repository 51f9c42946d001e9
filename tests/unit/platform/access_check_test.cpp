/*
 * Table tests for the platform access checks: glob matching of window labels, compiling and
 * matching address patterns, admitting commands through grants and denials, deriving the bridge
 * script's page allow list, and the refusal message. Each parameterized table pairs one input with
 * the expected boolean. The later tests build AccessTables by hand and query them directly.
 */
#include "platform/access_check.hpp"

#include <gtest/gtest.h>

namespace zentrova::platform {
namespace {

// One row of the label table: label_matches(pattern, label) must equal matches.
struct GlobCase {
  const char* name;
  const char* pattern;
  const char* label;
  bool matches;
};

class LabelPattern : public ::testing::TestWithParam<GlobCase> {};

TEST_P(LabelPattern, MatchesAsTheShellDoes) {
  // Argument order: the pattern comes first, then the label.
  EXPECT_EQ(label_matches(GetParam().pattern, GetParam().label), GetParam().matches);
}

// Patterns are shell-style: a star matches any run of characters including none, a question mark
// matches exactly one character, and brackets hold a set or range that ! negates. A set with no
// closing bracket matches nothing. Matching is case-sensitive and must cover the whole label; for
// example, *an*a matches banana as b, an, an, a.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelPattern,
    ::testing::Values(GlobCase{"exact", "main", "main", true}, GlobCase{"exact_only", "main", "main2", false},
                      GlobCase{"prefix_is_not_enough", "main", "mai", false},
                      GlobCase{"star_any", "*", "settings", true}, GlobCase{"star_empty", "main*", "main", true},
                      GlobCase{"star_middle", "m*n", "main", true}, GlobCase{"star_backtracks", "*an*a", "banana", true},
                      GlobCase{"question_one", "ma?n", "main", true}, GlobCase{"question_not_zero", "ma?n", "man", false},
                      GlobCase{"set", "[lm]ain", "main", true}, GlobCase{"set_range", "win[0-9]", "win7", true},
                      GlobCase{"set_negated", "win[!0-9]", "win7", false},
                      GlobCase{"set_unclosed", "win[0-9", "win7", false},
                      GlobCase{"case_sensitive", "main", "Main", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PatternCase {
  const char* name;
  const char* pattern;
  const char* address;
  bool matches;
};

class AddressPatternMatch : public ::testing::TestWithParam<PatternCase> {};

// Both the pattern and the address must be valid before the row tests matching at all.
TEST_P(AddressPatternMatch, FollowsTheSubsetOfUrlPatterns) {
  auto pattern = AddressPattern::compile(GetParam().pattern);
  ASSERT_TRUE(pattern) << pattern.error().message;
  auto address = url::parse(GetParam().address);
  ASSERT_TRUE(address);
  EXPECT_EQ(pattern->matches(*address), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressPatternMatch,
    ::testing::Values(
        PatternCase{"any_path", "https://example.com/*", "https://example.com/app/week?x=1#top", true},
        PatternCase{"root", "https://example.com/*", "https://example.com", true},
        PatternCase{"credentials_any", "https://example.com/*", "https://u:p@example.com/app", true},
        PatternCase{"explicit_default_port", "https://example.com/*", "https://example.com:443/app", true},
        PatternCase{"other_port", "https://example.com/*", "https://example.com:8443/app", false},
        PatternCase{"other_scheme", "https://example.com/*", "http://example.com/app", false},
        PatternCase{"subdomain", "https://example.com/*", "https://www.example.com/app", false},
        PatternCase{"host_suffix", "https://example.com/*", "https://example.com.evil.test/app", false},
        PatternCase{"upper_case_host", "https://example.com/*", "https://EXAMPLE.com/app", true},
        PatternCase{"port_given", "http://localhost:4310/*", "http://localhost:4310/a", true},
        PatternCase{"port_missing", "http://localhost:4310/*", "http://localhost/a", false},
        PatternCase{"exact_path", "http://localhost:4310/app", "http://localhost:4310/app", true},
        PatternCase{"exact_path_only", "http://localhost:4310/app", "http://localhost:4310/app/x", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each text breaks one rule of the subset: no scheme, a wildcard in the host, no path, an empty
// host, a port above 65535, a port that is not all digits, and a star that is not the last path
// character.
TEST(AddressPatternCompile, RefusesWhatTheSubsetDoesNotCover) {
  for (const char* bad : {"localhost:4310/*", "https://*.example.com/*", "https://example.com", "https://:80/*",
                          "https://example.com:99999/*", "https://example.com:4x/*", "https://example.com/a*b"})
    EXPECT_FALSE(AddressPattern::compile(bad)) << bad;
}

// A command with no entry in command_grants is refused. Putting the same grant into
// denied_commands turns the admitted call into a refusal.
TEST(IsAdmitted, ADenialOverridesAGrantAndUnknownCommandsAreRefused) {
  AccessTables tables;
  Grant local;
  local.windows = {"main"};
  tables.command_grants["notify"] = {local};
  CallOrigin origin{"main", "main", true, std::nullopt};
  EXPECT_TRUE(is_admitted(tables, "notify", origin));
  EXPECT_FALSE(is_admitted(tables, "other", origin));
  tables.denied_commands["notify"] = {local};
  EXPECT_FALSE(is_admitted(tables, "notify", origin));
}

// The bridge script's allow list: one pattern per page kind that some grant
// of the window names, whatever command it is for.
TEST(BridgePagePatterns, AreTheGrantedPagesOfTheWindowEachOnce) {
  // Builds a grant for a remote page; value() expects the pattern to compile.
  auto remote = [](const char* pattern, std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    Grant g;
    g.windows = std::move(windows);
    g.webviews = std::move(webviews);
    g.remote = AddressPattern::compile(pattern).value();
    return g;
  };
  Grant local;
  local.windows = {"main"};
  AccessTables tables;
  tables.command_grants["a"] = {local, remote("https://example.com/*", {"main"}),
                                remote("http://localhost:4310/*", {"main"})};
  tables.command_grants["b"] = {remote("https://example.com:443/*", {"m*"}), remote("http://localhost:4310/app", {"main"}),
                                remote("https://other.test/*", {"settings"}),
                                remote("https://tools.test/*", {"none"}, {"main"})};
  // In the expected list, the local grant gives the app scheme pattern. example.com with :443 is
  // the same pattern as without it, so it appears once, and port 4310 is dropped from the
  // localhost patterns. The window glob m* covers main, and a grant naming main only as a webview
  // still counts, but the settings-only grant does not. The list follows the grants of a, then of
  // b.
  EXPECT_EQ(bridge_page_patterns(tables, "main", "zentrova"),
            (std::vector<std::string>{"zentrova://*/*", "https://example.com/*", "http://localhost/*",
                                      "http://localhost/app", "https://tools.test/*"}));
  EXPECT_EQ(bridge_page_patterns(tables, "settings", "zentrova"), std::vector<std::string>{"https://other.test/*"});
  // A window that no grant names, and empty tables, both give an empty list.
  EXPECT_TRUE(bridge_page_patterns(tables, "about", "zentrova").empty());
  EXPECT_TRUE(bridge_page_patterns(AccessTables{}, "main", "zentrova").empty());
}

TEST(AclRefusal, NamesTheCommand) { EXPECT_EQ(acl_refusal("set_badge"), "Command set_badge not allowed by ACL"); }

}  // namespace
}  // namespace zentrova::platform
