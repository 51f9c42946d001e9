/*
 * Each helper is a stateless free function, so tests can call them in any order. Brotli's one-shot
 * encoder builds compressed bodies. libsodium's SHA-256 and padded base64 build a quoted CSP hash
 * source. Two string_view scanners read results back: one takes the text between two markers, the
 * other splits a policy into its directives. A hash token can then be compared against the source
 * list that directive returns, for example for script-src in app_policy.
 */
#pragma once
// Helpers shared by the asset tests: making Brotli data, hashing a script the
// way a browser does for CSP, and taking apart a served page.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::test {

// The buffer is sized to the encoder's worst case, so a single call is enough. A failed
// compression returns an empty vector rather than a partial buffer.
inline std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  // On input this holds the buffer's capacity; the encoder overwrites it with the number of bytes
  // it actually wrote.
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                        out.data());
  out.resize(ok ? size : 0);
  return out;
}

// Hashes the exact bytes of the text. The 32-byte digest becomes 44 padded base64 characters,
// wrapped as 'sha256-…' with the single quotes a CSP source list needs.
inline std::string sha256_source(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The encoded length includes the terminating NUL, so std::string(b64.data()) below stops right
  // after the 44 characters.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

// The text between the first `open` and the following `close`.
inline std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  // The search for close starts after open, so the two markers may be the same text. Example:
  // between("a<x>b</x>", "<x>", "</x>") gives begin 1 and end 5, and returns the one-character
  // substring "b".
  const std::size_t end = text.find(close, begin + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(begin + open.size(), end - begin - open.size()));
}

// The sources of one directive, or nothing when the policy lacks it.
inline std::optional<std::vector<std::string>> directive(std::string_view policy, std::string_view name) {
  // Policy parts are split on ';' and tokens on plain spaces only; tabs stay inside tokens. The
  // name comparison is exact and case-sensitive, and the first matching directive wins. Example:
  // for app_policy and "img-src", the part " img-src 'self' data:" yields {"'self'", "data:"}.
  while (!policy.empty()) {
    // When no ';' remains, find gives npos, and min turns that into the whole rest of the policy.
    const std::size_t end = std::min(policy.find(';'), policy.size());
    std::string_view part = policy.substr(0, end);
    // end + 1 skips the ';'. When no ';' was found, the min keeps remove_prefix in range and
    // empties policy, which ends the loop.
    policy.remove_prefix(std::min(end + 1, policy.size()));
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at < part.size()) {
      const std::size_t start = part.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = std::min(part.find(' ', start), part.size());
      tokens.emplace_back(part.substr(start, stop - start));
      at = stop;
    }
    // A directive that has a name but no sources returns an empty vector, which is distinct from
    // nullopt for a missing directive.
    if (!tokens.empty() && tokens.front() == name) return std::vector<std::string>(tokens.begin() + 1, tokens.end());
  }
  return std::nullopt;
}

// Letters, digits and * - . _ are copied as they are, a space becomes '+', and every other byte
// becomes %XX in uppercase hex. A multi-byte UTF-8 character is escaped byte by byte. Example: "a
// b/!" becomes "a+b%2F%21".
inline std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned value keeps bytes of 0x80 and above correct in the shifts below; for example
    // 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

// The policy the application configures for its windows.
inline constexpr std::string_view app_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src https: http:";

}  // namespace zentrova::test
