/*
 * Parses semantic version text by cutting off build metadata at the first "+", then pre-release
 * identifiers at the first "-", then splitting the core on dots into exactly three numbers.
 * Identifier lists are checked part by part, with leading zeros forbidden only in numeric
 * pre-release parts. Precedence compares the three numbers, then the pre-release lists identifier
 * by identifier.
 */
#include "base/semver.hpp"

#include <charconv>
#include <vector>

namespace zentrova {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always yields at least one part, empty ones included: "" gives [""] and "1..2" gives ["1", "",
// "2"], so empty identifiers reach the checks that reject them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// A numeric part: digits only, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports result_out_of_range past 2^64 - 1, so "18446744073709551616" is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    // Build metadata passes false, so "+001" is accepted while "-001" is not.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version> parse_version(std::string_view text) {
  auto fail = [&] {
    return make_error(ErrorKind::invalid_input, "invalid semantic version: " + std::string(text));
  };
  Version v;
  std::string_view core = text;
  // Build is cut off first, so a "-" inside it stays metadata: "1.0.0+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return fail();
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    // Only the first "-" splits, so "1.0.0-rc-1" has pre-release "rc-1".
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return fail();
  }
  auto nums = split_dots(core);
  if (nums.size() != 3 || !parse_number(nums[0], v.major) || !parse_number(nums[1], v.minor) ||
      !parse_number(nums[2], v.patch))
    return fail();
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = all_digits(x[i]), yn = all_digits(y[i]);
    if (xn && yn) {
      // Equal-length digit strings compare as numbers; a shorter one is smaller.
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = x[i].compare(y[i]); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so alpha < alpha.1.
  return x.size() <=> y.size();
}

}  // namespace zentrova
