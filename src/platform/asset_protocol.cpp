/*
 * Serves pages' assets from an in-memory table of Brotli-compressed files, and for HTML pages
 * fills in nonces and widens the Content-Security-Policy to match. serve_asset resolves the path
 * to a table key with fallbacks, decompresses the body and picks the MIME type from the key's
 * suffix. For HTML it replaces the style and script nonce placeholders with one fresh value. When
 * a policy is given, it is parsed into directives, the nonce and the table's script hashes are
 * added to style-src and script-src, and the directives are written back as text.
 */
#include "platform/asset_protocol.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace zentrova::platform {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case folding, so non-ASCII bytes must match exactly; used for file suffixes and the
// 'none' keyword.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}


struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// Hands over all input at once and drains output in 16 KiB chunks, appending what each call
// produced before looking at its result.
Result<std::string> decompress(std::string_view key, std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return make_error(ErrorKind::platform, "cannot create a Brotli decoder");

  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 16 * 1024> chunk{};
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // chunk.size() - available_out is how many bytes this call wrote, even when the call also
    // failed.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the end of the Brotli stream.
        if (available_in != 0) {
          return make_error(ErrorKind::platform, "asset " + std::string(key) + ": data after the Brotli stream");
        }
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The chunk was full; the loop calls again with the remaining input.
        continue;
      // All input was given from the start, so a request for more means the stream ends early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return make_error(ErrorKind::platform, "asset " + std::string(key) + ": truncated Brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
        // Falls out of the switch to the error report below, which names the decoder's error code.
        break;
    }
    return make_error(ErrorKind::platform,
                      "asset " + std::string(key) + ": " +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

// CSP base64-value: the only nonce text that is safe both in the policy and
// inside the page's attribute.
bool is_valid_nonce(std::string_view value) {
  // Accepts base64 characters of both alphabets followed by at most two '=': "ab+/==" passes,
  // "===" fails because i stays 0, "ab=c" fails because c follows the padding.
  std::size_t i = 0;
  constexpr std::string_view symbols = "+/-_";
  while (i < value.size() && (is_ascii_alnum(value[i]) || symbols.find(value[i]) != std::string_view::npos)) ++i;
  if (i == 0) return false;
  const std::size_t padding = value.size() - i;
  return padding <= 2 && value.substr(i).find_first_not_of('=') == std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not replaced
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Directive {
  std::string name;  // lower case
  std::vector<std::string> sources;
};

// Splits on ';' and then on ASCII whitespace, skips empty directives and lower-cases only the
// name: "Script-Src 'Self';; img-src *" gives script-src ['Self'] and img-src [*].
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const std::size_t end = std::min(policy.find(';'), policy.size());
    std::string_view part = policy.substr(0, end);
    policy.remove_prefix(std::min(end + 1, policy.size()));

    std::vector<std::string> tokens;
    while (!part.empty()) {
      std::size_t start = 0;
      while (start < part.size() && is_ascii_space(part[start])) ++start;
      std::size_t stop = start;
      while (stop < part.size() && !is_ascii_space(part[stop])) ++stop;
      if (stop > start) tokens.emplace_back(part.substr(start, stop - start));
      part.remove_prefix(stop);
    }
    if (tokens.empty()) continue;
    Directive directive;
    directive.name = tokens.front();
    std::transform(directive.name.begin(), directive.name.end(), directive.name.begin(), ascii_lower);
    directive.sources.assign(tokens.begin() + 1, tokens.end());
    directives.push_back(std::move(directive));
  }
  return directives;
}

// Rejoins with "; " and single spaces, so the original spacing and empty directives are not kept.
std::string serialize_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
  // A browser obeys the first of duplicated directives, so that is the one to change.
  auto found = std::find_if(directives.begin(), directives.end(),
                            [&](const Directive& directive) { return directive.name == name; });
  return found == directives.end() ? nullptr : &*found;
}

void add_sources_to(Directive& directive, const std::vector<std::string>& sources) {
  // 'none' next to another source is at best ignored; drop it.
  std::erase_if(directive.sources, [](const std::string& source) { return iequals(source, "'none'"); });
  for (const std::string& source : sources) {
    // Exact, case-sensitive comparison keeps a source from being listed twice.
    if (std::find(directive.sources.begin(), directive.sources.end(), source) == directive.sources.end()) {
      directive.sources.push_back(source);
    }
  }
}

// Adds to `name` ("style-src" or "script-src"). A missing directive starts as
// a copy of default-src, which governed it until now, so nothing else the
// policy allowed is lost. An "-elem" variant, where present, overrides the
// plain one for elements, so it gets the sources too.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& sources) {
  // Nothing is created when there is nothing to add, so a policy without script-src keeps lacking
  // one.
  if (sources.empty()) return;
  if (Directive* directive = find_directive(directives, name)) {
    add_sources_to(*directive, sources);
  } else {
    Directive created{std::string(name), {}};
    // Example: "default-src 'self'" plus a nonce becomes "default-src 'self'; script-src 'self'
    // 'nonce-abc'".
    if (const Directive* fallback = find_directive(directives, "default-src")) created.sources = fallback->sources;
    add_sources_to(created, sources);
    directives.push_back(std::move(created));
  }
  if (Directive* element = find_directive(directives, std::string(name) + "-elem")) {
    add_sources_to(*element, sources);
  }
}

std::string mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},   {".htm", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},  {".wasm", "application/wasm"},
  };
  // The first matching suffix wins, case-insensitively: "/A.CSS" is text/css.
  for (const auto& [extension, type] : types) {
    if (iends_with(key, extension)) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return iends_with(key, ".html") || iends_with(key, ".htm"); }

}  // namespace

std::string make_nonce() {
  // Without a working random source a nonce would be guessable; stop instead.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  // 16 bytes encode to 22 base64 characters plus "=="; the buffer also holds the terminating NUL
  // that ends the string built below.
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::optional<std::string_view> csp,
                                  std::string_view path, const std::function<std::string()>& nonce) {
  // One trailing slash is dropped, so "/docs/" is looked up as "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The path is percent-decoded and passed through utf8_sanitize before the lookup, so
  // "/a%20b.css" finds the key "/a b.css".
  std::string name = url::utf8_sanitize(url::percent_decode(path));
  if (name.empty()) name = "index.html";
  if (name.front() != '/') name.insert(0, 1, '/');

  auto found = table.assets.find(name);
  // Tried in order until one is found: for "/docs" that is "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html", so an unknown path gets the root page when the table
  // has one.
  for (const std::string& candidate : {name + ".html", name + "/index.html", std::string("/index.html")}) {
    if (found != table.assets.end()) break;
    found = table.assets.find(candidate);
  }
  if (found == table.assets.end()) return make_error(ErrorKind::invalid_input, "asset not found: " + name);
  const std::string& key = found->first;

  Result<std::string> body = decompress(key, found->second);
  if (!body) return std::move(body).error();

  // Without a policy the response's policy text stays empty.
  AssetResponse response{mime_type_for(key), csp ? std::string(*csp) : std::string(), std::move(*body)};
  if (!is_html(key)) return response;

  // The placeholders are replaced even without a policy, so they never reach a page.
  const bool style_marked = response.body.find(style_nonce_placeholder) != std::string::npos;
  const bool script_marked = response.body.find(script_nonce_placeholder) != std::string::npos;
  std::string value;
  if (style_marked || script_marked) {
    // The generator is called only when a placeholder is present, and its one value serves both
    // placeholders; an invalid value fails the request instead of reaching the page or policy.
    value = nonce();
    if (!is_valid_nonce(value)) {
      return make_error(ErrorKind::contract, "nonce generator returned an unusable value for " + key);
    }
    replace_all(response.body, style_nonce_placeholder, value);
    replace_all(response.body, script_nonce_placeholder, value);
  }
  if (!csp) return response;

  // The policy is always re-serialized below, so it comes back in serialize_policy's form even
  // when nothing is added.
  std::vector<Directive> policy = parse_policy(*csp);
  const std::string nonce_source = "'nonce-" + value + "'";
  if (style_marked) add_sources(policy, "style-src", {nonce_source});

  std::vector<std::string> script_sources;
  if (script_marked) script_sources.push_back(nonce_source);
  // Script sources in order: the nonce, this page's own hashes, then the hashes shared by every
  // page.
  if (auto hashes = table.page_script_hashes.find(key); hashes != table.page_script_hashes.end()) {
    script_sources.insert(script_sources.end(), hashes->second.begin(), hashes->second.end());
  }
  script_sources.insert(script_sources.end(), table.global_script_hashes.begin(), table.global_script_hashes.end());
  add_sources(policy, "script-src", script_sources);

  response.content_security_policy = serialize_policy(policy);
  return response;
}

}  // namespace zentrova::platform
