#pragma once
// application/x-www-form-urlencoded, as URLSearchParams reads and writes it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrova::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&" and the first "=", turns "+" into space, percent-decodes and
// replaces ill-formed UTF-8 with U+FFFD. Empty sequences are dropped.
FormPairs form_urlencoded_parse(std::string_view input);

// Keeps ASCII alphanumerics and "*-._", writes space as "+" and everything else
// as "%XX" with upper-case hex.
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace zentrova::url
