#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser, the
// serialiser, origins, and the query updates URLSearchParams makes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "url/form_urlencoded.hpp"

namespace zentrova::url {

class BasicUrlParser;

// A parsed URL record. Every component is stored already percent-encoded, as
// the parser leaves it, so the accessors are plain reads.
class Url {
 public:
  // The serialisation, fragment included.
  std::string href() const;
  // Lower case, without the trailing ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: nullopt when the URL has none, "" when it is empty
  // (as in "file:///x").
  const std::optional<std::string>& host() const { return host_; }
  // Only a port that differs from the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: the opaque path as is, otherwise "/" before each segment.
  std::string path() const;
  // Without "?"; "" when the URL ends in a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  // Without "#".
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return has_opaque_path_; }
  bool is_special() const;
  // The serialised origin, "null" when it is opaque.
  std::string origin() const;

  // Sets the query (without "?"); code points the query must not hold as is
  // are percent-encoded. nullopt removes it.
  void set_query(std::optional<std::string> query);

 private:
  friend class BasicUrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool has_opaque_path_ = false;
  std::string opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser, with UTF-8 as the query encoding. Ill-formed UTF-8 in
// input reads as U+FFFD.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Resolves reference against base. Fails where base cannot serve, such as a
// URL with an opaque path ("mailto:x") and a reference that is not a fragment.
Result<Url> url_join(const Url& base, std::string_view reference);

// What URLSearchParams.append does to a URL's query: the existing query is
// parsed as form data, the pair appended and the whole list serialised again.
void append_query_pair(Url& url, std::string_view key, std::string_view value);

// The default port of a special scheme; nullopt for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

bool is_special_scheme(std::string_view scheme);

}  // namespace zentrova::url
