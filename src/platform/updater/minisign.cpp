/*
 * Checks a package against a minisign key and signature, each handed over as base64 of the whole
 * minisign file. The file's text is split into lines, and each binary line is decoded to an exact
 * length: a two-byte algorithm tag, an eight-byte key id, then the key or signature.
 * verify_package parses both, matches their key ids, and hashes the package with BLAKE2b when the
 * tag asks for it. It then checks the package signature and the global signature over signature
 * plus trusted comment. Only after both pass does it compare any version named in the trusted
 * comment.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

#include "base/semver.hpp"
#include "platform/updater/base64.hpp"
#include "url/utf8.hpp"

namespace zentrova::platform::updater {
namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view version_field = "version:";
constexpr std::size_t key_id_bytes = 8;
// Tag, key id, then the 32-byte Ed25519 key: 42 bytes; a signature line holds 2 + 8 + 64 = 74.
constexpr std::size_t key_bytes = 2 + key_id_bytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_bytes = 2 + key_id_bytes + crypto_sign_BYTES;


// Splits on '\n' and drops one trailing '\r'; a final newline adds no empty line, so "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// A line of a minisign file is base64 of a fixed number of bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t bytes) {
  auto decoded = base64_decode(trim(line));
  if (!decoded || decoded->size() != bytes) return std::nullopt;
  return std::move(*decoded);
}

Result<PublicKey> read_public_key(std::string_view setting) {
  auto text = base64_decode(setting);
  if (!text) return std::move(text).error();
  auto lines = lines_of(*text);
  if (lines.size() < 2) return invalid_input(invalid_encoding_text);
  auto bin = decode_line(lines[1], key_bytes);
  if (!bin) return invalid_input(invalid_encoding_text);
  if (bin->compare(0, 2, "Ed") != 0) return invalid_input(unsupported_algorithm_text);
  return PublicKey{bin->substr(2, key_id_bytes), bin->substr(2 + key_id_bytes)};
}

Result<Signature> read_signature(std::string_view setting) {
  auto text = base64_decode(setting);
  if (!text) return std::move(text).error();
  if (!url::is_valid_utf8(*text)) return invalid_input(signature_not_text);
  auto lines = lines_of(*text);
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4) return invalid_input(invalid_encoding_text);
  auto bin = decode_line(lines[1], signature_bytes);
  if (!bin || lines[2].substr(0, trusted_prefix.size()) != trusted_prefix) return invalid_input(invalid_encoding_text);
  auto global = decode_line(lines[3], crypto_sign_BYTES);
  if (!global) return invalid_input(invalid_encoding_text);
  Signature s;
  // "ED" marks a signature over the BLAKE2b hash, "Ed" one over the raw package; any other tag is
  // refused.
  if (bin->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (bin->compare(0, 2, "Ed") != 0)
    return invalid_input(unsupported_algorithm_text);
  s.key_id = bin->substr(2, key_id_bytes);
  s.signature = bin->substr(2 + key_id_bytes);
  // Kept without its prefix, because the global signature covers exactly these bytes, appended
  // after the raw signature.
  s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  s.global_signature = std::move(*global);
  return s;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(key)) == 0;
}

std::string without_v(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

bool same_version(std::string_view signed_version, std::string_view offered) {
  auto a = parse_version(without_v(signed_version));
  auto b = parse_version(without_v(offered));
  if (a && b) return *a == *b;
  // If either side does not parse, only identical text, 'v' included, counts as the same version.
  return signed_version == offered;
}

}  // namespace

Result<void> verify_package(std::string_view public_key, std::string_view signature,
                            std::string_view package, std::string_view offered_version) {
  // sodium_init gives 1 when already started, so only a negative value is a failure.
  if (sodium_init() < 0) return make_error(ErrorKind::platform, "libsodium could not start");
  auto key = read_public_key(public_key);
  if (!key) return std::move(key).error();
  auto sig = read_signature(signature);
  if (!sig) return std::move(sig).error();
  // Ids differing means the signature came from another key, reported apart from a failed check.
  if (sig->key_id != key->key_id) return invalid_input(different_key_text);

  std::string message;
  if (sig->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed 64-byte digest; `message` lives outside the branch because `package` then views
    // it.
    crypto_generichash(digest.data(), digest.size(), bytes(package), package.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    package = message;
  }
  if (!ed25519_verify(sig->signature, package, key->key)) return invalid_input(verification_failed_text);
  // This binds the trusted comment to the signature, so its version cannot be changed without the
  // key.
  if (!ed25519_verify(sig->global_signature, sig->signature + sig->trusted_comment, key->key))
    return invalid_input(verification_failed_text);

  // The trusted comment, covered by the global signature, may pin the version.
  std::string_view comment = sig->trusted_comment;
  // Fields are split on tabs, and the first that starts with "version:" decides;
  // "timestamp:1\tversion:v2.0" against "2.0" passes, and a comment without one pins nothing.
  while (true) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (field.substr(0, version_field.size()) == version_field) {
      auto signed_version = field.substr(version_field.size());
      if (!same_version(signed_version, offered_version)) {
        std::string text = "The update was signed for version ";
        text += signed_version;
        text += " but the update endpoint announced version ";
        text += offered_version;
        text += ". The endpoint response may have been tampered with to force installing a different release.";
        return make_error(ErrorKind::invalid_input, std::move(text));
      }
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return ok();
}

}  // namespace zentrova::platform::updater
