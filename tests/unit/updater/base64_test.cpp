/*
 * Table tests for the updater's base64 decoder: each row gives either the decoded bytes or the
 * exact error text. It also round-trips values through the encoder.
 */
#include <gtest/gtest.h>

#include "platform/updater/base64.hpp"

namespace zentrova::platform::updater {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* decoded;  // null when an error is expected
  // The expected message, used only when decoded is null.
  const char* error;
};

class Base64Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Base64Decode, GivesTheBytesOrTheErrorText) {
  auto r = base64_decode(GetParam().input);
  if (GetParam().decoded) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, GetParam().decoded);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().error);
  }
}

// Errors give the byte value and its index: '!' is 33 at index 1, a space is 32 at index 3, and
// 'k' after padding is 107 at index 3. A length of 5 is a length error, while 3 is a padding
// error. A last symbol with unused low bits set is refused.
INSTANTIATE_TEST_SUITE_P(Table, Base64Decode,
                         ::testing::Values(Case{"empty", "", "", nullptr}, Case{"one_pad", "aGk=", "hi", nullptr},
                                           Case{"no_pad", "aGVsbG8h", "hello!", nullptr},
                                           Case{"two_pads", "aA==", "h", nullptr},
                                           Case{"bad_symbol", "a!==", nullptr, "Invalid symbol 33, offset 1."},
                                           Case{"space", "aGk =", nullptr, "Invalid symbol 32, offset 3."},
                                           Case{"lone_symbol", "aGVsb", nullptr, "Invalid input length: 5"},
                                           Case{"missing_pad", "aGk", nullptr, "Invalid padding"},
                                           Case{"extra_pad", "aGk==", nullptr, "Invalid padding"},
                                           Case{"symbol_after_pad", "aG=k", nullptr, "Invalid symbol 107, offset 3."},
                                           Case{"last_bits_set", "aGl=", nullptr, "Invalid last symbol 108, offset 2."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, EncodeRoundTrips) {
  for (std::string s : {"", "h", "hi", "hey", "\x00\xff\x10 binary"}) {
    // Each value must decode back from its own encoding and equal the original.
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace zentrova::platform::updater
