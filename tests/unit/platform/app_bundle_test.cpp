/*
 * Table tests for bundle_path_of, which takes an executable path and returns the folder three
 * levels above it, but only when that folder's name ends in lower-case .app with at least one
 * character before it. Otherwise it returns nothing. One more test checks that in_app_bundle is
 * false when run as the test binary.
 */
#include "platform/app_bundle.hpp"

#include <gtest/gtest.h>

namespace zentrova::platform {
namespace {

struct BundleCase {
  const char* name;
  const char* executable;
  const char* bundle;  // nullptr: not in a bundle
};

class BundlePath : public ::testing::TestWithParam<BundleCase> {};

// Only the folder three levels up is checked: the names in between do not matter, and
// Zentrova.tar.app counts by its last extension.
TEST_P(BundlePath, IsTheFolderThreeLevelsUpWhenItEndsInApp) {
  auto got = bundle_path_of(GetParam().executable);
  if (GetParam().bundle) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), GetParam().bundle);
  } else {
    EXPECT_FALSE(got) << got->string();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BundlePath,
    ::testing::Values(
        BundleCase{"applications", "/Applications/Zentrova.app/Contents/MacOS/Zentrova", "/Applications/Zentrova.app"},
        BundleCase{"any_middle_folders", "/x/Other.app/a/b/exe", "/x/Other.app"},
        BundleCase{"relative", "Zentrova.app/Contents/MacOS/exe", "Zentrova.app"},
        BundleCase{"upper_case_extension", "/x/Zentrova.APP/Contents/MacOS/exe", nullptr},
        BundleCase{"dot_app_only", "/x/.app/Contents/MacOS/exe", nullptr},
        BundleCase{"two_levels", "/Zentrova.app/MacOS/exe", nullptr},
        BundleCase{"plain_build", "/work/build/zentrova-desktop", nullptr},
        BundleCase{"root_reached", "/a/b", nullptr},
        BundleCase{"app_inside_name", "/x/Zentrova.apps/Contents/MacOS/exe", nullptr},
        BundleCase{"double_extension", "/x/Zentrova.tar.app/Contents/MacOS/exe", "/x/Zentrova.tar.app"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InAppBundle, TheTestBinaryIsNotInABundle) { EXPECT_FALSE(in_app_bundle()); }

}  // namespace
}  // namespace zentrova::platform
