/*
 * Parses and serializes URL hosts. parse_host picks the path from the input: a bracketed host goes
 * through parse_ipv6 and back out through serialize_ipv6, and an opaque host is only checked and
 * percent-encoded. Any other host is percent-decoded, converted by ICU's UTS #46 domain-to-ASCII
 * and, when its last label looks numeric, parsed as IPv4 and written in dotted decimal. The ICU
 * converter is opened once and shared by all calls; failures come back as invalid_input errors,
 * except a converter that could not be opened.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <memory>
#include <optional>
#include <vector>

#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace zentrova::url {
namespace {

Error host_error(std::string message) {
  return make_error(ErrorKind::invalid_input, std::move(message));
}

// Forbidden in every host, opaque ones included; checked byte by byte, so bytes of multi-byte
// UTF-8 sequences never match.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // Domains also exclude all C0 controls, "%" and DEL; this check runs on the ASCII output of the
  // IDNA conversion.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int digit_value(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // Letters count only when the radix allows them: digit_value('9', 8) and digit_value('c', 10)
  // are both -1.
  return value < radix ? value : -1;
}

// Yields at least one label; "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(input.substr(start));
      return labels;
    }
    labels.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser: decimal, "0x" hex, or octal after a leading zero.
// Values saturate well above 2^32 so that huge inputs still fail the range
// checks instead of wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" is hex 31, "017" is octal 15, while "0" alone and "17" are decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" is the number 0.
  if (input.empty()) return 0;
  // 2^40 times 16 plus 15 stays far below 2^64, so the multiply cannot overflow, and 2^40 still
  // exceeds every range limit.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = digit_value(c, radix);
    // "08" fails here, since 8 is not an octal digit.
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaCloser>;

// "domain to ASCII" with beStrict false: CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, CheckBidi and CheckJoiners on, nontransitional.
const UIDNA* idna() {
  // Opened on first call; C++ runs this initializer once even with concurrent callers, and a
  // failed open leaves the handle null for every later call.
  static const IdnaHandle handle = [] {
    UErrorCode status = U_ZERO_ERROR;
    IdnaHandle opened(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return handle.get();
}

// ICU has no switches for these checks; they belong to the options we turn off
// (VerifyDnsLength for the lengths and empty labels, CheckHyphens for hyphens).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* converter = idna();
  if (converter == nullptr) {
    return make_error(ErrorKind::platform, "ICU could not open its UTS46 converter");
  }
  // Four bytes per input byte plus slack is tried first; on overflow ICU reports the needed length
  // and the second attempt uses exactly that plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(
        converter, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return host_error("domain could not be converted to ASCII");
    // Only errors outside the ignored set reject the domain, so an empty or over-long label does
    // not fail it here.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return host_error("invalid domain");
    out.resize(static_cast<std::size_t>(length));
    // An input that maps to nothing yields no bytes and fails here.
    if (out.empty()) return host_error("empty domain");
    for (char c : out) {
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
        return host_error("forbidden code point in domain");
      }
    }
    return out;
  }
  return host_error("domain could not be converted to ASCII");
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> labels = split_on_dots(domain);
  // One trailing dot is dropped before looking at the last label; "." and "" have only empty
  // labels and are not numbers.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  // All-decimal labels count even when too large, so "1.99999999999" takes the IPv4 path and then
  // fails in parse_ipv4.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  // Catches the hex forms such as "0x" and "0xff".
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> labels = split_on_dots(input);
  // One trailing dot is allowed.
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  if (labels.size() > 4) return host_error("IPv4 address has too many numbers");
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    const auto number = parse_ipv4_number(label);
    if (!number) return host_error("invalid IPv4 number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return host_error("IPv4 number out of range");
  }
  // The last number fills all the bytes the missing numbers leave.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // Example "192.168.1": three numbers, so the last may fill two bytes and must be below 1 << 16;
  // the result is 192<<24 + 168<<16 + 1, written 192.168.0.1.
  if (numbers.back() >= limit) return host_error("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  // The range checks keep address below 2^32, so the cast loses nothing.
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t index = 0;  // the 16-bit group being filled
  // Holds the group index where "::" stood; groups parsed after it are moved to the end once
  // parsing ends.
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  constexpr char kEof = '\0';
  // Reading past the end gives kEof, so lookahead needs no bounds checks; that is why an embedded
  // NUL is rejected first.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  auto fail = [](const char* why) { return host_error(std::string("invalid IPv6 address: ") + why); };
  // A NUL inside the brackets must not pass for the end.
  if (input.find('\0') != std::string_view::npos) return fail("NUL");

  // Only a leading "::" may start with a colon; it leaves group 0 empty and marks compression at
  // group 1.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail("lone leading colon");
    pointer += 2;
    ++index;
    compress = index;
  }
  while (at(pointer) != kEof) {
    if (index == 8) return fail("too many groups");
    // A colon is seen here only as the second of "::", since the first was consumed after the
    // previous group.
    if (at(pointer) == ':') {
      if (compress) return fail("more than one \"::\"");
      ++pointer;
      ++index;
      compress = index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // At most four hex digits form a group; in "12345" the fifth digit is left at pointer and
    // fails as an unexpected code point.
    while (length < 4 && digit_value(at(pointer), 16) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(digit_value(at(pointer), 16));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // Embedded IPv4: re-read the digits just taken as hex as decimal.
      if (length == 0) return fail("embedded IPv4 without digits");
      // Backs up over the digits so the IPv4 part is read from its first digit; it must fill two
      // groups, hence index at most 6.
      pointer -= length;
      if (index > 6) return fail("no room for embedded IPv4");
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<std::uint32_t> ipv4_number;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail("bad embedded IPv4");
          }
        }
        if (digit_value(at(pointer), 10) < 0) return fail("bad embedded IPv4");
        while (digit_value(at(pointer), 10) >= 0) {
          const auto number = static_cast<std::uint32_t>(digit_value(at(pointer), 10));
          if (!ipv4_number) {
            ipv4_number = number;
          } else if (*ipv4_number == 0) {
            return fail("leading zero in embedded IPv4");
          } else {
            *ipv4_number = *ipv4_number * 10 + number;
          }
          if (*ipv4_number > 255) return fail("embedded IPv4 number out of range");
          ++pointer;
        }
        // Each number shifts into the current group: "1.2" makes the group 0x0102 before the index
        // moves on, and "3.4" makes the next 0x0304.
        address[index] = static_cast<std::uint16_t>(address[index] * 0x100 + *ipv4_number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return fail("embedded IPv4 too short");
      // After the fourth number any further code point fails above, so the IPv4 part always ends
      // the input.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // "1:" and "::1:" end on a single colon and fail.
      if (at(pointer) == kEof) return fail("trailing colon");
    } else if (at(pointer) != kEof) {
      return fail("unexpected code point");
    }
    address[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  // Example "1::2": group 0 is 1, "::" sets compress to 2, "2" lands in group 2 and index becomes
  // 3; one swap moves it to group 7, giving 1:0:0:0:0:0:0:2.
  if (compress) {
    // Move the groups after "::" to the end.
    std::size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[index], address[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    // Without "::" all eight groups must be given.
    return fail("too few groups");
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Compress the first longest run of two or more zero groups.
  std::optional<std::size_t> compress;
  // best starts at 1, so a single zero group is never compressed.
  std::size_t best = 1;
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    // Strictly greater keeps the first of equal runs: for 1:0:0:2:0:0:3:4 the run at group 1 wins,
    // giving "1::2:0:0:3:4".
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // At group 0 both colons are written; elsewhere the previous group already wrote one, so all
      // zeros but the last group 1 gives "::1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string group;
    // Hex digits in lower case without leading zeros: 0x00ab becomes "ab".
    for (std::uint16_t value = address[i]; value != 0; value >>= 4) {
      group.insert(group.begin(), kHex[value & 0xF]);
    }
    out += group.empty() ? "0" : group;
    if (i != 7) out.push_back(':');
  }
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return host_error("forbidden code point in host");
    }
  }
  // No decoding and no IDNA for opaque hosts: the bytes are only checked and then percent-encoded
  // with the c0_control set.
  return percent_encode(input, EncodeSet::c0_control);
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone fails here instead of being read as an empty address.
    if (input.size() < 2 || input.back() != ']') return host_error("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::move(address).error();
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Opaque hosts return before the empty check, so an empty opaque host is accepted.
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return host_error("empty host");
  // Percent-decoding comes before IDNA, so "ex%61mple.com" converts as "example.com".
  const std::string domain = utf8_sanitize(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // The numeric test runs on the ASCII form, so full-width digits that IDNA maps to ASCII also
  // reach the IPv4 parser.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::move(address).error();
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace zentrova::url
