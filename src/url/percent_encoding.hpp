#pragma once
// Percent-encoding and -decoding with the URL Standard's encode sets. Every
// set contains all non-ASCII code points, so encoding works byte by byte on
// UTF-8 and gives the same result as encoding code point by code point.

#include <string>
#include <string_view>

namespace zentrova::url {

// Each set includes the one before it, except special_query, which only adds
// U+0027 (') to query.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends byte as is, or as "%XX" with upper-case hex when the set holds it.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// "UTF-8 percent-encode" of a code point.
void append_utf8_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

// Encodes UTF-8 text; with space_as_plus a space becomes "+" (form encoding).
std::string percent_encode(std::string_view utf8, EncodeSet set, bool space_as_plus = false);

// Bytes out; a "%" not followed by two hex digits is kept literally.
std::string percent_decode(std::string_view input);

}  // namespace zentrova::url
