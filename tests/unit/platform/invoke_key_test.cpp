#include "platform/invoke_key.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zentrova::platform {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  const std::uint8_t edges[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(edges), "00000%nSc0");
}

TEST(InvokeKey, IsTwentyZ85CharactersAndNewEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    auto key = make_invoke_key();
    EXPECT_EQ(key.size(), 20u);
    // No quote or backslash: the key sits in the page script's string as is.
    EXPECT_EQ(key.find_first_of("'\"\\\n"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 16u);
}

TEST(KeysEqual, ComparesWholeTexts) {
  EXPECT_TRUE(keys_equal("abcde", "abcde"));
  EXPECT_FALSE(keys_equal("abcde", "abcdf"));
  EXPECT_FALSE(keys_equal("abcde", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
}

TEST(BridgeScript, HoldsTheKeyOnceAndNamesTheHandler) {
  auto script = bridge_script("0123456789abcdefghij");
  auto at = script.find("'0123456789abcdefghij'");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find("0123456789abcdefghij", at + 21), std::string::npos);
  EXPECT_NE(script.find("handlers.zentrova;"), std::string::npos);
  EXPECT_NE(script.find("zentrovaDesktop"), std::string::npos);
}

}  // namespace
}  // namespace zentrova::platform
