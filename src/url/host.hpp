#pragma once
// Host parsing and serialising: domains (through IDNA), IPv4, IPv6 and the
// opaque hosts of non-special schemes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::url {

using Ipv6Address = std::array<std::uint16_t, 8>;

// The host parser. input is UTF-8; is_opaque is true for non-special schemes.
// Returns the serialised host: a lower-case ASCII domain, a dotted IPv4
// address, "[...]" for IPv6, or the percent-encoded opaque host.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

// Unicode ToASCII (UTS46, through ICU) with the URL Standard's options,
// followed by its empty-result and forbidden-code-point checks.
Result<std::string> domain_to_ascii(std::string_view domain);

// "The last label is a number", which sends a domain to the IPv4 parser.
bool ends_in_a_number(std::string_view domain);

Result<std::uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);

// input is what stands between the brackets.
Result<Ipv6Address> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const Ipv6Address& address);

Result<std::string> parse_opaque_host(std::string_view input);

}  // namespace zentrova::url
