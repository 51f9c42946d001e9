#pragma once
// Loading of the web-platform-tests URL data and helpers shared by its tests.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace zentrova::url::test {

// One object of a WPT array. A load that found no data yields a single row
// carrying the reason instead, so the suite reports it rather than vanishing.
struct WptRow {
  std::size_t index = 0;
  nlohmann::json data;
  std::string missing;   // the data is absent: the test skips with this message
  std::string problem;   // the data is present but unreadable: the test fails
};

void PrintTo(const WptRow& row, std::ostream* os);

// Reads ZENTROVA_WPT_DIR/file_name and returns its objects; the strings in
// the array are comments and are left out.
std::vector<WptRow> load_wpt_rows(std::string_view file_name);

// "r0042_http_example_com": the index plus a sanitised prefix of the input.
std::string row_test_name(const WptRow& row);

// Parses a copy in a heap buffer of the exact size, so that a sanitizer
// catches reads past the end of the input.
Result<Url> parse_copy(std::string_view input, const Url* base = nullptr);

// Mismatches between a urltestdata.json row and our parser; empty on success.
std::vector<std::string> check_url_row(const nlohmann::json& row);

}  // namespace zentrova::url::test
