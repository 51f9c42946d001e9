/*
 * Reads and writes form bodies as name/value pairs. Parsing splits the input into "&"-separated
 * sequences, splits each once at its first "=", and decodes both sides with decode_form_component.
 * Serializing sanitizes each side to well-formed UTF-8 and percent-encodes it with the form encode
 * set.
 */
#include "url/form_urlencoded.hpp"

#include <algorithm>

#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace zentrova::url {
namespace {

std::string decode_form_component(std::string_view raw) {
  std::string text(raw);
  // Plus becomes space before percent-decoding, so "%2B" still decodes to a literal "+".
  std::replace(text.begin(), text.end(), '+', ' ');
  return utf8_sanitize(percent_decode(text));
}

}  // namespace

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  // Example: "a=b&&c=d=e&" gives ("a","b") and ("c","d=e"); the empty sequences between and after
  // the "&"s are dropped, and empty input gives no pairs.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    const std::string_view name = sequence.substr(0, equals);
    // A sequence without "=" is a name with an empty value: "flag" gives ("flag", "").
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    // Names and values are strings of scalar values; stray bytes become U+FFFD.
    out += percent_encode(utf8_sanitize(name), EncodeSet::form_urlencoded, true);
    out.push_back('=');
    out += percent_encode(utf8_sanitize(value), EncodeSet::form_urlencoded, true);
  }
  return out;
}

}  // namespace zentrova::url
