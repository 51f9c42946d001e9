/*
 * Implements the WHATWG basic URL parser and the Url record's serialisers. parse builds a
 * BasicUrlParser, whose constructor cleans the input into code points; run then drives a single
 * state machine, with one switch case per spec state, writing straight into the private fields of
 * its friend Url. Components are percent-encoded as they are read, so href, path and origin only
 * concatenate stored strings. Relative references copy fields from base as the states decide.
 * append_query_pair and set_query rewrite the query afterwards through the form and percent
 * encoders.
 */
#include "url/url.hpp"

#include <cstddef>
#include <utility>

#include "url/host.hpp"
#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace zentrova::url {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

// The special schemes and their default ports.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Exact, case-sensitive match against the six entries; callers pass the lower-case scheme that the
// parser stores.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Used for short ASCII tokens such as "%2e", so "%2E" and "%2e" compare equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(static_cast<unsigned char>(a[i])) != to_ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// Accepts the four spellings of "..", with either dot percent-encoded as %2e in any case.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// Normalized means the "|" form has already become ":", as the path state does for the first file
// segment.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

}  // namespace

// Returns nullopt both for file, whose entry has no port, and for any non-special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special_scheme(scheme);
  return special != nullptr ? special->port : std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return find_special_scheme(scheme) != nullptr; }

bool Url::is_special() const { return is_special_scheme(scheme_); }

// An empty path_ gives "", and a path of ["a", ""] gives "/a/".
std::string Url::path() const {
  if (has_opaque_path_) return opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Credentials and the "@" appear only when one of them is non-empty, and the ":" only when
    // there is a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host, a path starting with an empty segment would read back
  // as an authority: "/." keeps it a path.
  if (!host_ && !has_opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is the one of the URL in its path, for http(s) only.
    auto inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  // file: and every other scheme get an opaque origin.
  return "null";
}

void Url::set_query(std::optional<std::string> query) {
  if (!query) {
    query_.reset();
    return;
  }
  // utf8_sanitize first replaces ill-formed bytes with U+FFFD. "%" is in no query set, so escapes
  // already in the value stay as they are.
  query_ = percent_encode(utf8_sanitize(*query),
                          is_special() ? EncodeSet::special_query : EncodeSet::query);
}

// The basic URL parser: one state per state of the URL Standard, run over the
// input's code points by a single loop. The state override variants (used by
// the URL setters) are left out.
class BasicUrlParser {
 public:
  // Decoding first turns ill-formed UTF-8 into U+FFFD, so every later step sees scalar values; the
  // test <= 0x20 covers the C0 controls and space.
  BasicUrlParser(std::string_view input, const Url* base) : base_(base) {
    std::u32string decoded = utf8_decode(input);
    // Leading and trailing C0 control or space are stripped...
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && decoded[begin] <= 0x20) ++begin;
    while (end > begin && decoded[end - 1] <= 0x20) --end;
    // ...and ASCII tab or newline removed everywhere.
    input_.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const char32_t c = decoded[i];
      if (c != '\t' && c != '\n' && c != '\r') input_.push_back(c);
    }
  }

  Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Never a scalar value, so it cannot clash with input.
  static constexpr char32_t kEof = 0xFFFFFFFF;

  // Any index outside the input reads as kEof, including -1, which a state reaches by backing up
  // from the first code point.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }

  // "remaining starts with": the code points after the pointer.
  bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }

  // "starts with a Windows drive letter", from the pointer on.
  bool starts_with_windows_drive_letter() const {
    const char32_t first = at(pointer_);
    const char32_t second = at(pointer_ + 1);
    if (!is_ascii_alpha(first) || (second != ':' && second != '|')) return false;
    const char32_t third = at(pointer_ + 2);
    // The drive letter must end at this point: "C:/x" and "C:" qualify, but "C:x" and "Cd:" do
    // not.
    return third == kEof || third == '/' || third == '\\' || third == '?' || third == '#';
  }

  // Pops the last segment. An empty path is left as it is, so ".." at the root stays at the root.
  void shorten_path() {
    // A file URL's drive letter is never popped.
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path_[0])) {
      return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  // The query and the fragment become present but empty here, so a lone "?" serialises back as
  // "?".
  void start_query() {
    url_.query_ = "";
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = State::fragment;
  }

  static Error failure(const char* why) { return make_error(ErrorKind::invalid_input, why); }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Index of the code point being read. The loop always increments it after the switch, so a state
  // writes --pointer_ to have the next iteration read the same code point again.
  std::ptrdiff_t pointer_ = 0;
  // UTF-8; in the path state it holds the percent-encoded segment.
  std::string buffer_;
  // Set by the first "@" in the authority; each later "@" prepends "%40" to the buffer.
  bool at_sign_seen_ = false;
  // True between "[" and "]", so the colons of an IPv6 address do not start the port.
  bool inside_brackets_ = false;
  // Splits the credentials: bytes before the first ":" go to the username and the rest to the
  // password, across every chunk that ends in "@".
  bool password_token_seen_ = false;
};

Result<Url> BasicUrlParser::run() {
  for (;;) {
    const char32_t c = at(pointer_);
    // Recomputed on each iteration from the scheme stored so far, so it is stale during the
    // iteration that sets the scheme.
    const bool special = url_.is_special();
    switch (state_) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(to_ascii_lower(c));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          // From index 0 this backs up to -1, and the increment at the bottom brings the no_scheme
          // state back to index 0.
          --pointer_;
        }
        break;

      case State::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(to_ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          // A moved-from string has an unspecified value, hence the clear.
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::file;
          } else if (url_.is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // A special base has no opaque path.
            state_ = State::special_relative_or_authority;
          } else if (url_.is_special()) {
            state_ = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::path_or_authority;
            ++pointer_;
          } else {
            // Anything else after the colon, as in "mailto:x", becomes an opaque path starting at
            // the next code point.
            url_.has_opaque_path_ = true;
            state_ = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over from the first code point.
          buffer_.clear();
          state_ = State::no_scheme;
          // The increment at the bottom turns -1 into 0, so "ab/c" is read again from "a" as a
          // relative reference.
          pointer_ = -1;
        }
        break;

      case State::no_scheme:
        // "If base is null, or base has an opaque path and c is not U+0023 (#)"
        if (base_ == nullptr || (base_->has_opaque_path_ && c != '#')) {
          return failure("relative URL without a usable base");
        }
        // Only a fragment can resolve against an opaque-path base: the scheme, path and query are
        // copied, and the "#" starts the fragment.
        if (base_->has_opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.has_opaque_path_ = true;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          start_fragment();
        } else {
          state_ = base_->scheme_ != "file" ? State::relative : State::file;
          --pointer_;
        }
        break;

      case State::special_relative_or_authority:
        // Example: "//h/x" against an http base goes to the authority, skipping the second slash
        // here; anything else is treated as relative.
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        // Calls is_special() directly because special was computed before the line above set the
        // scheme.
        if (c == '/' || (url_.is_special() && c == '\\')) {
          state_ = State::relative_slash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        // Without "//", as in "http:h", the pointer backs up so that ignore_slashes reads "h"
        // itself.
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Only the last "@" ends the credentials; earlier ones are data.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          // Encoding byte by byte gives the same result as encoding per code point, because the
          // userinfo set holds every non-ASCII byte.
          for (char byte : buffer_) {
            if (byte == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                   static_cast<unsigned char>(byte), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return failure("credentials without a host");
          // Go back to the start of the host and read it again in the host state.
          std::ptrdiff_t code_points = 0;
          for (char byte : buffer_) {
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++code_points;
          }
          // The buffer holds UTF-8, so counting lead bytes counts code points. For "hé/" the count
          // is 2, and backing up 3 lands just before "h", which the bottom increment then reads.
          pointer_ -= code_points + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          append_utf8(buffer_, c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return failure("port without a host");
          // !special selects the opaque-host parsing used by non-special schemes.
          auto host = parse_host(buffer_, !special);
          if (!host) return std::move(host).error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // The terminator is read again by path_start, which may skip it or start the query or
          // the fragment.
          --pointer_;
          // Only special schemes require a host; an empty non-special host goes to parse_host as
          // opaque.
          if (special && buffer_.empty()) return failure("missing host");
          auto host = parse_host(buffer_, !special);
          if (!host) return std::move(host).error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          append_utf8(buffer_, c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer_) {
              // The port is checked after each digit, so it never exceeds 655359 and the uint32_t
              // cannot overflow. "65536" fails on its last digit, and leading zeros are accepted,
              // so "0080" gives 80.
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return failure("port out of range");
            }
            // "set url's port to null, if port is url's scheme's default port"
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::path_start;
          --pointer_;
        } else {
          // Any other code point, such as the letter in "h:8a", is an error.
          return failure("invalid port");
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        // The host starts empty; only a file base or a later host in the input replaces it.
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            // A drive letter starts a fresh path rather than a relative one.
            if (!starts_with_windows_drive_letter()) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::path;
            --pointer_;
          }
        } else {
          // With no file base, "file:x" puts "x" straight into the path.
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // "/foo" against "file:///C:/x" stays on drive C:.
            if (!starts_with_windows_drive_letter() && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first segment, kept in
            // the buffer for the path state; the host stays empty.
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host_ = "";
            state_ = State::path_start;
          } else {
            // false is is_opaque: file is a special scheme, so its host goes through domain and IP
            // parsing.
            auto host = parse_host(buffer_, false);
            if (!host) return std::move(host).error();
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          append_utf8(buffer_, c);
        }
        break;

      case State::path_start:
        if (special) {
          state_ = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // The buffer is percent-encoded, but neither "." nor "%" is in the path set, so a typed
          // "%2e" reaches these checks unchanged.
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // "/a/.." ends in a directory: keep the trailing slash.
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          // Each code point is encoded as it arrives, before the dot-segment checks above read the
          // buffer.
          append_utf8_percent_encoded(buffer_, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?' || c == '#' || c == kEof) {
          // Spaces at the end of an opaque path are dropped.
          while (!url_.opaque_path_.empty() && url_.opaque_path_.back() == ' ') {
            url_.opaque_path_.pop_back();
          }
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          // Only C0 controls and non-ASCII are encoded, so spaces stay literal until the trim
          // above removes the trailing ones.
          append_utf8_percent_encoded(url_.opaque_path_, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // The query is encoded as a whole once it ends (UTF-8 is the only
          // encoding we use).
          *url_.query_ += percent_encode(buffer_, special ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (c == '#') start_fragment();
        } else {
          append_utf8(buffer_, c);
        }
        break;

      case State::fragment:
        // Nothing follows the fragment, so every code point up to the end belongs to it, encoded
        // as it is read.
        if (c != kEof) append_utf8_percent_encoded(*url_.fragment_, c, EncodeSet::fragment);
        break;
    }
    // kEof is processed once, when pointer_ equals size(); a state that backs up at that point
    // makes the next state see kEof as well.
    if (pointer_ >= size()) break;
    ++pointer_;
  }
  return std::move(url_);
}

// Each call gets a fresh parser; the base is only read through a const pointer.
Result<Url> parse(std::string_view input, const Url* base) { return BasicUrlParser(input, base).run(); }

Result<Url> url_join(const Url& base, std::string_view reference) { return parse(reference, &base); }

void append_query_pair(Url& url, std::string_view key, std::string_view value) {
  FormPairs pairs = form_urlencoded_parse(url.query().value_or(""));
  pairs.emplace_back(std::string(key), std::string(value));
  std::string serialized = form_urlencoded_serialize(pairs);
  // An empty serialisation removes the query altogether, so the URL loses its "?".
  if (serialized.empty()) {
    url.set_query(std::nullopt);
  } else {
    url.set_query(std::move(serialized));
  }
}

}  // namespace zentrova::url
