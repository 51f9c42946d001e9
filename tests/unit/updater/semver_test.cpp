// Precedence decides which release the updater offers.
#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace zentrova {
namespace {

std::strong_ordering order(const char* a, const char* b) {
  return compare_precedence(*parse_version(a), *parse_version(b));
}

TEST(Precedence, FollowsTheSemverOrder) {
  // Listed from lowest to highest, as semver.org gives them.
  const char* ladder[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                          "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    EXPECT_EQ(order(ladder[i], ladder[i + 1]), std::strong_ordering::less) << ladder[i] << " < " << ladder[i + 1];
    EXPECT_EQ(order(ladder[i + 1], ladder[i]), std::strong_ordering::greater) << ladder[i + 1] << " > " << ladder[i];
  }
}

TEST(Precedence, IgnoresBuildMetadata) { EXPECT_EQ(order("1.0.0+abc", "1.0.0+xyz"), std::strong_ordering::equal); }

TEST(Precedence, RanksAPreReleaseBelowItsRelease) {
  // Was the other way round, so 0.1.12-beta would have replaced 0.1.12.
  EXPECT_EQ(order("0.1.12-beta.1", "0.1.12"), std::strong_ordering::less);
}

}  // namespace
}  // namespace zentrova
