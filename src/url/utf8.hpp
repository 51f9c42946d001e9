#pragma once
// UTF-8 as the WHATWG Encoding Standard defines it: the decoder replaces every
// ill-formed subsequence with U+FFFD, so the URL code only ever sees scalar values.

#include <string>
#include <string_view>

namespace zentrova::url {

// "UTF-8 decode without BOM": a leading BOM is kept as U+FEFF.
std::u32string utf8_decode(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);
std::string utf8_encode(std::u32string_view code_points);

// Decoding then encoding again: ill-formed input comes back with U+FFFD in it.
std::string utf8_sanitize(std::string_view bytes);

// Well-formed UTF-8: decoding replaces nothing.
bool is_valid_utf8(std::string_view bytes);

}  // namespace zentrova::url
