#pragma once
// Semantic versions (semver.org 2.0.0): parsing, printing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty for none
  std::string build;  // after "+", ignored by precedence

  std::string to_string() const;
  friend bool operator==(const Version& a, const Version& b) = default;
};

Result<Version> parse_version(std::string_view text);

// Precedence as semver orders it; build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace zentrova
