// Reading code and state out of the callback's query, and the address the
// sign-in completes with.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "oauth/sign_in_callback.hpp"

namespace zentrova::oauth {
namespace {

// Name generator for the parameterized suites: each instance is named after its case's name field.
// That field must therefore be unique within a suite and made only of letters, digits and
// underscores.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// --- find_query_param -----------------------------------------------------

struct ParamCase {
  const char* name;
  std::string query;
  std::string key;
  // An empty string is different from nullopt: it means the pair is present with nothing after its
  // equals sign.
  std::optional<std::string> value;  // nullopt: no value for the key
};

// Lets gtest describe a failing case by its query and key. PrintToString shows embedded NUL and
// non-ASCII bytes escaped rather than raw.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << testing::PrintToString(c.query) << " [" << c.key << "]"; }

class FindQueryParam : public testing::TestWithParam<ParamCase> {};

TEST_P(FindQueryParam, GivesTheFirstDecodedValue) {
  const ParamCase& c = GetParam();
  // Both sides are optionals, so a missing key and an empty value are told apart.
  EXPECT_EQ(find_query_param(c.query, c.key), c.value);
}

// The query is split into pairs before decoding, so an escaped %2B stays a literal plus while a
// raw plus becomes a space. Escapes that are too short or not hex are kept as written. Invalid
// UTF-8 after decoding is replaced; for example, %E2%82A gives one U+FFFD followed by A.
INSTANTIATE_TEST_SUITE_P(
    Decoding, FindQueryParam,
    testing::Values(
        ParamCase{"PlusIsSpace", "code=a+b", "code", "a b"},
        ParamCase{"Escape", "code=%41", "code", "A"},
        ParamCase{"EscapeEitherCase", "code=%c3%A9", "code", "\xC3\xA9"},
        ParamCase{"EscapedUtf8", "code=%C3%A9", "code", "\xC3\xA9"},
        ParamCase{"EscapedNul", "code=a%00b", "code", std::string("a\0b", 3)},
        ParamCase{"EscapedPlusStaysPlus", "code=%2B", "code", "+"},
        ParamCase{"InvalidByteIsReplaced", "code=%ff", "code", replacement},
        // One U+FFFD per maximal subpart: E2 82 is one, F0 80 80 is three.
        ParamCase{"TruncatedSequenceIsOneReplacement", "code=%E2%82A", "code", replacement + "A"},
        ParamCase{"BadSecondByteReplacesEachByte", "code=%F0%80%80", "code",
                  replacement + replacement + replacement},
        ParamCase{"RawInvalidByteIsReplaced", "code=a\xFF", "code", "a" + replacement},
        ParamCase{"ShortEscapeAtEndStays", "code=%4", "code", "%4"},
        ParamCase{"LonePercentAtEndStays", "code=%", "code", "%"},
        ParamCase{"NonHexEscapeStays", "code=%zz", "code", "%zz"},
        ParamCase{"PercentBeforeEscape", "code=%%41", "code", "%A"},
        ParamCase{"PlusSignedDigit", "code=%+4", "code", "\x04"},
        ParamCase{"MinusSignedDigitStays", "code=%-4", "code", "%-4"},
        ParamCase{"PlusAfterDigitIsNoEscape", "code=%4+", "code", "%4 "},
        ParamCase{"PercentPlusPlus", "code=%++", "code", "%  "},
        ParamCase{"PercentBeforeMultiByteCharacter", "code=%\xC3\xA9x", "code", "%\xC3\xA9x"}),
    case_name<ParamCase>);

// Keys are compared in their raw form, exactly and case-sensitively, with no decoding of escapes
// or plus. Pairs without an equals sign, and empty pairs, are passed over. The first matching pair
// wins even when its value is empty.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FindQueryParam,
    testing::Values(
        ParamCase{"KeyIsNotDecoded", "co%64e=x", "code", std::nullopt},
        ParamCase{"KeyMatchesItsRawForm", "co%64e=x", "co%64e", "x"},
        ParamCase{"PlusInKeyIsNotSpace", "my+key=x", "my key", std::nullopt},
        ParamCase{"KeyIsCaseSensitive", "Code=x", "code", std::nullopt},
        ParamCase{"BareKeyIsSkipped", "code&code=x", "code", "x"},
        ParamCase{"OnlyBareKey", "code&state=s", "code", std::nullopt},
        ParamCase{"ValueKeepsFurtherEquals", "code=a=b=", "code", "a=b="},
        ParamCase{"FirstOfEqualKeysWins", "code=1&code=2", "code", "1"},
        ParamCase{"FirstWinsEvenWhenEmpty", "code=&code=2", "code", ""},
        ParamCase{"EmptyValue", "state=", "state", ""},
        ParamCase{"EmptyPairsAreSkipped", "&&code=x&", "code", "x"},
        ParamCase{"LaterPair", "state=s&code=c", "code", "c"},
        ParamCase{"KeyIsNotAPrefixMatch", "codes=x&xcode=y", "code", std::nullopt},
        ParamCase{"MissingKey", "state=s", "code", std::nullopt},
        ParamCase{"EmptyQuery", "", "code", std::nullopt}),
    case_name<ParamCase>);

// --- web_session_url ------------------------------------------------------

struct WebSessionCase {
  const char* name;
  // Must parse with url::parse, otherwise the test stops at its first assertion.
  const char* app_address;
  std::string code;
  std::string state;
  std::optional<std::string> href;  // nullopt: no address can be made
};

void PrintTo(const WebSessionCase& c, std::ostream* os) { *os << c.app_address; }

class WebSessionUrl : public testing::TestWithParam<WebSessionCase> {};

TEST_P(WebSessionUrl, JoinsTheServicePathAndAppendsCodeThenState) {
  const WebSessionCase& c = GetParam();
  auto app = url::parse(c.app_address);
  ASSERT_TRUE(app) << app.error().message;
  auto made = web_session_url(*app, c.code, c.state);
  // Presence is asserted before the text is compared, so a case that expects no address never
  // dereferences made. On a mismatch the message shows the address that was made.
  ASSERT_EQ(made.has_value(), c.href.has_value()) << (made ? made->href() : "no address");
  if (made) {
    EXPECT_EQ(made->href(), *c.href);
  }
}

// Only the scheme, host and port of the app address are kept; its path, query and fragment give
// way to the service path. Values are form-encoded: a space becomes plus, and &, =, /, + and each
// byte of a non-ASCII character are percent-escaped. An address with no host, such as mailto,
// yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSessionUrl,
    testing::Values(
        WebSessionCase{"AppPathAndQueryAreReplaced", "http://127.0.0.1:4310/some/path?x=1#top", "c1", "s1",
                       "http://127.0.0.1:4310/api/auth/desktop/web-session?code=c1&state=s1"},
        WebSessionCase{"Origin", "https://zentrova.com", "c", "s",
                       "https://zentrova.com/api/auth/desktop/web-session?code=c&state=s"},
        WebSessionCase{"ValuesAreFormEncoded", "https://zentrova.com/", "a b&c=/", "\xC3\xBC+",
                       "https://zentrova.com/api/auth/desktop/web-session?code=a+b%26c%3D%2F&state=%C3%BC%2B"},
        WebSessionCase{"EmptyValues", "https://zentrova.com/", "", "",
                       "https://zentrova.com/api/auth/desktop/web-session?code=&state="},
        WebSessionCase{"OpaqueAppAddressFails", "mailto:someone@zentrova.com", "c", "s", std::nullopt}),
    case_name<WebSessionCase>);

}  // namespace
}  // namespace zentrova::oauth
