/*
 * Loads web-platform-tests JSON files from ZENTROVA_WPT_DIR into WptRow values and checks URL rows
 * against the parser. When a file is absent, unreadable or has no rows, load_wpt_rows returns one
 * row holding only missing text, which leads to a skip, or problem text, which leads to a failure,
 * so each suite still gets a test that reports it. row_test_name derives gtest names from the row
 * index and input. check_url_row parses through parse_copy, compares each URL API component with
 * the row, and returns the mismatches, which are empty on success.
 */
#include "wpt_data.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zentrova::url::test {

void PrintTo(const WptRow& row, std::ostream* os) {
  // A row without data prints its message in place of JSON.
  if (!row.missing.empty() || !row.problem.empty()) {
    *os << "no data: " << row.missing << row.problem;
    return;
  }
  *os << "row " << row.index << ": " << row.data.dump();
}

std::vector<WptRow> load_wpt_rows(std::string_view file_name) {
  const std::filesystem::path path = std::filesystem::path(ZENTROVA_WPT_DIR) / file_name;
  std::error_code error;
  // The error_code overload reports a missing path as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, error)) {
    // A developer without the data gets a skip; CI, where it must be, a failure.
    WptRow row;
    std::string reason = "WPT data not found at " + path.string() + " (set ZENTROVA_WPT_DIR)";
    const char* ci = std::getenv("CI");
    (ci != nullptr && std::string_view(ci) == "true" ? row.problem : row.missing) = std::move(reason);
    return {row};
  }
  std::ifstream stream(path);
  // With exceptions disabled, malformed JSON gives a discarded value instead of throwing.
  nlohmann::json document = nlohmann::json::parse(stream, nullptr, false);
  std::vector<WptRow> rows;
  if (document.is_discarded() || !document.is_array()) {
    WptRow row;
    row.problem = path.string() + " is not a JSON array";
    return {row};
  }
  for (std::size_t i = 0; i < document.size(); ++i) {
    // Non-object entries are left out, but i keeps the position in the file, so the indices can
    // skip numbers. The element is moved because the document is not read again.
    if (document[i].is_object()) rows.push_back(WptRow{i, std::move(document[i]), {}, {}});
  }
  if (rows.empty()) {
    WptRow row;
    row.problem = path.string() + " holds no test rows";
    return {row};
  }
  return rows;
}

std::string row_test_name(const WptRow& row) {
  if (!row.missing.empty()) return "data_missing";
  if (!row.problem.empty()) return "data_unreadable";
  std::string name = std::to_string(row.index);
  // Zero-pads to four digits, so 7 becomes 0007; indices with five or more digits are left as they
  // are.
  name.insert(0, 4 - std::min<std::size_t>(4, name.size()), '0');
  name = "r" + name + "_";
  const std::string input = row.data.value("input", "");
  bool last_was_underscore = true;
  for (char c : input) {
    // Stops adding characters once the name reaches 48 of them.
    if (name.size() >= 48) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      name.push_back(c);
      last_was_underscore = false;
    } else if (!last_was_underscore) {
      name.push_back('_');
      last_was_underscore = true;
    }
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

Result<Url> parse_copy(std::string_view input, const Url* base) {
  // The view handed to parse covers exactly a fresh heap block of input.size() bytes with nothing
  // after it, so any read past the end leaves that allocation instead of landing in the caller's
  // string. memcpy is skipped for empty input.
  const auto buffer = std::make_unique<char[]>(input.size());
  if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
  return parse(std::string_view(buffer.get(), input.size()), base);
}

namespace {

// The URL API's views of a record, as the WPT rows state them.
std::string with_prefix(const char* prefix, const std::optional<std::string>& component) {
  // Absent and empty components both give an empty string; otherwise the prefix is added in front.
  return component && !component->empty() ? prefix + *component : std::string();
}

}  // namespace

std::vector<std::string> check_url_row(const nlohmann::json& row) {
  const std::string input = row.at("input").get<std::string>();
  const bool expect_failure = row.value("failure", false);
  std::optional<Url> base;
  // A missing key and a null base both mean that there is no base.
  if (row.contains("base") && !row.at("base").is_null()) {
    auto parsed_base = parse_copy(row.at("base").get<std::string>());
    if (!parsed_base) {
      // A base that does not parse makes the constructor throw too.
      if (expect_failure) return {};
      return {"base failed to parse: " + parsed_base.error().message};
    }
    base = std::move(*parsed_base);
  }
  auto url = parse_copy(input, base ? &*base : nullptr);
  // An expected failure passes only if the parse fails, and no components are checked in that
  // case.
  if (expect_failure) {
    if (url) return {"expected failure, parsed as " + url->href()};
    return {};
  }
  if (!url) return {"failed to parse: " + url.error().message};

  const std::string hostname = url->host().value_or("");
  const std::string port = url->port() ? std::to_string(*url->port()) : "";
  struct Component {
    const char* key;
    std::string value;
    bool always_stated;  // origin and searchParams are in some rows only
  };
  // Each entry pairs a WPT key with the value derived from the record; searchParams is the query
  // run through the form parser and then the serialiser.
  const Component actual[] = {
      {"href", url->href(), true},
      {"origin", url->origin(), false},
      {"protocol", url->scheme() + ":", true},
      {"username", url->username(), true},
      {"password", url->password(), true},
      {"host", port.empty() ? hostname : hostname + ":" + port, true},
      {"hostname", hostname, true},
      {"port", port, true},
      {"pathname", url->path(), true},
      {"search", with_prefix("?", url->query()), true},
      {"hash", with_prefix("#", url->fragment()), true},
      {"searchParams", form_urlencoded_serialize(form_urlencoded_parse(url->query().value_or(""))),
       false},
  };
  std::vector<std::string> mismatches;
  for (const auto& [key, value, always_stated] : actual) {
    // Keys that are always stated must be present, while an absent optional key is simply not
    // compared.
    if (!row.contains(key)) {
      if (always_stated) mismatches.push_back(std::string("row states no ") + key);
      continue;
    }
    const std::string expected = row.at(key).get<std::string>();
    if (value != expected) {
      mismatches.push_back(std::string(key) + ": expected \"" + expected + "\", got \"" + value + "\"");
    }
  }
  return mismatches;
}

}  // namespace zentrova::url::test
