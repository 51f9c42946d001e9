/*
 * Decides byte by byte whether a value must be percent-encoded under one of the URL Standard's
 * encode sets, and builds encoded or decoded strings from that. The private set predicates nest,
 * each calling the narrower one, and in_encode_set puts the shared range of C0 controls and
 * non-ASCII bytes in front of them. Every encoder goes through append_percent_encoded.
 * percent_decode works on raw bytes and does not check that its output is UTF-8.
 */
#include "url/percent_encoding.hpp"

#include "url/utf8.hpp"

namespace zentrova::url {
namespace {

// Gives the value of one hex digit in either case, or -1, which percent_decode treats as "not an
// escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_query_set(unsigned char b) {
  return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

bool in_component_set(unsigned char b) {
  return in_userinfo_set(b) || (b >= '$' && b <= '&') || b == '+' || b == ',';
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  // The C0 control set is the base of all others.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return in_query_set(b);
    case EncodeSet::special_query:
      return in_query_set(b) || b == '\'';
    case EncodeSet::path:
      return in_path_set(b);
    case EncodeSet::userinfo:
      return in_userinfo_set(b);
    case EncodeSet::component:
      return in_component_set(b);
    case EncodeSet::form_urlencoded:
      return in_component_set(b) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_encode_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // Example: 0xC3 gives "%C3", the high nibble 0xC followed by the low nibble 0x3.
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

void append_utf8_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, code_point);
  for (char b : bytes) append_percent_encoded(out, static_cast<unsigned char>(b), set);
}

std::string percent_encode(std::string_view utf8, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(c), set);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must exist and be hex, so "%4" at the end or "%zz" is copied through unchanged.
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace zentrova::url
