// urltestdata.json from web-platform-tests: every row is a test of its own.

#include <gtest/gtest.h>

#include <iostream>

#include "wpt_data.hpp"

namespace zentrova::url::test {
namespace {

// Rows we knowingly fail, by input, with the reason. Keep it empty if at all possible.
const std::vector<std::pair<std::string, std::string>> kExpectedFailures = {};

// Returns the listed reason for the row's input, or nullptr when the input is not listed.
const char* expected_failure_reason(const nlohmann::json& row) {
  for (const auto& [input, reason] : kExpectedFailures) {
    if (row.at("input") == input) return reason.c_str();
  }
  return nullptr;
}

const std::vector<WptRow>& url_rows() {
  // Loaded once on first use, so the instantiations and the summary share one parse of the file.
  // Being a function-local static, it also does not depend on the order of static initialisation
  // across files.
  static const std::vector<WptRow> rows = load_wpt_rows("urltestdata.json");
  return rows;
}

bool has_data(const WptRow& row) { return row.missing.empty() && row.problem.empty(); }

// Rows that parse, for the round trip; the no-data row is kept so that it reports.
std::vector<WptRow> successful_rows() {
  std::vector<WptRow> rows;
  for (const WptRow& row : url_rows()) {
    if (!has_data(row) || !row.data.value("failure", false)) rows.push_back(row);
  }
  return rows;
}

// GTEST_SKIP and FAIL return only from this helper, so each caller must check IsSkipped and
// HasFatalFailure itself.
void skip_or_fail_without_data(const WptRow& row) {
  if (!row.missing.empty()) GTEST_SKIP() << row.missing;
  if (!row.problem.empty()) FAIL() << row.problem;
}

std::string name_of(const testing::TestParamInfo<WptRow>& info) { return row_test_name(info.param); }

class WptUrlTestData : public testing::TestWithParam<WptRow> {};

TEST_P(WptUrlTestData, MatchesExpectedComponents) {
  const WptRow& row = GetParam();
  skip_or_fail_without_data(row);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<std::string> mismatches = check_url_row(row.data);
  // A listed row must still fail; if it passes, that is reported as a failure before the skip.
  if (const char* reason = expected_failure_reason(row.data)) {
    EXPECT_FALSE(mismatches.empty()) << "listed as an expected failure but passes: " << reason;
    GTEST_SKIP() << "expected failure: " << reason;
  }
  // Each mismatching component is its own failure, so one run shows all of them.
  for (const std::string& mismatch : mismatches) ADD_FAILURE() << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Wpt, WptUrlTestData, testing::ValuesIn(url_rows()), name_of);

// Serialising and parsing again must give back the same URL.
class WptUrlRoundTrip : public testing::TestWithParam<WptRow> {};

TEST_P(WptUrlRoundTrip, ReparsedHrefIsStable) {
  const WptRow& row = GetParam();
  skip_or_fail_without_data(row);
  if (IsSkipped() || HasFatalFailure()) return;
  std::optional<Url> base;
  // A null base means the input is parsed on its own.
  if (!row.data.at("base").is_null()) {
    auto parsed_base = parse_copy(row.data.at("base").get<std::string>());
    ASSERT_TRUE(parsed_base) << parsed_base.error().message;
    base = std::move(*parsed_base);
  }
  auto url = parse_copy(row.data.at("input").get<std::string>(), base ? &*base : nullptr);
  ASSERT_TRUE(url) << url.error().message;
  // The href is parsed with no base, so it must be absolute and must serialise to itself.
  auto reparsed = parse_copy(url->href());
  ASSERT_TRUE(reparsed) << url->href() << ": " << reparsed.error().message;
  EXPECT_EQ(reparsed->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, WptUrlRoundTrip, testing::ValuesIn(successful_rows()), name_of);

// One line with the totals, for the build log.
TEST(WptUrlSummary, AllRowsPass) {
  // When the data is missing or unreadable, the loader returns a single row that carries only that
  // message, so checking the first row is enough.
  if (!has_data(url_rows().front())) {
    if (!url_rows().front().missing.empty()) GTEST_SKIP() << url_rows().front().missing;
    FAIL() << url_rows().front().problem;
  }
  std::size_t passed = 0;
  std::size_t expected_failures = 0;
  for (const WptRow& row : url_rows()) {
    if (check_url_row(row.data).empty()) {
      ++passed;
    } else if (expected_failure_reason(row.data) != nullptr) {
      ++expected_failures;
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << url_rows().size() << " rows pass, "
            << expected_failures << " expected failures\n";
  // Any failing row that is not in the list makes the two sums differ.
  EXPECT_EQ(passed + expected_failures, url_rows().size());
}

}  // namespace
}  // namespace zentrova::url::test
