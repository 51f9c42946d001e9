// urlencoded-parser-data.json from web-platform-tests: form parsing, row by row.

#include <gtest/gtest.h>

#include "wpt_data.hpp"

namespace zentrova::url::test {
namespace {

const std::vector<WptRow>& form_rows() {
  // Loaded once on first use and shared by the instantiation.
  static const std::vector<WptRow> rows = load_wpt_rows("urlencoded-parser-data.json");
  return rows;
}

class WptUrlencodedParser : public testing::TestWithParam<WptRow> {};

TEST_P(WptUrlencodedParser, ParsesToExpectedPairs) {
  const WptRow& row = GetParam();
  // A row without data is skipped when it carries missing text and fails when it carries problem
  // text.
  if (!row.missing.empty()) GTEST_SKIP() << row.missing;
  ASSERT_TRUE(row.problem.empty()) << row.problem;
  FormPairs expected;
  // output lists [name, value] arrays in order; building FormPairs from them makes the comparison
  // cover order and duplicates as well.
  for (const auto& pair : row.data.at("output")) {
    expected.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  EXPECT_EQ(form_urlencoded_parse(row.data.at("input").get<std::string>()), expected);
}

INSTANTIATE_TEST_SUITE_P(Wpt, WptUrlencodedParser, testing::ValuesIn(form_rows()),
                         [](const testing::TestParamInfo<WptRow>& info) {
                           return row_test_name(info.param);
                         });

}  // namespace
}  // namespace zentrova::url::test
