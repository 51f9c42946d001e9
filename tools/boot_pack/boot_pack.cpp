// Packs the boot page into C++ source for the asset table: marks its style
// element with the nonce placeholder, hashes its inline script for the CSP and
// compresses the result with Brotli.
//
//   boot_pack PAGE.html OUT.cpp OUT.hpp

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/asset_protocol.hpp"

namespace {

struct Element {
  std::string_view name;     // "style" or "script"
  std::size_t tag_begin;     // the "<"
  std::size_t content_begin; // after the ">" of the start tag
  std::size_t content_end;   // the "<" of the end tag
};

struct Failure {
  std::string message;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Finds the style and script elements as an HTML tokenizer would for a page
// like ours: comments are skipped and the raw text of an element is not
// searched for tags, so "<script" inside a string does not count.
std::variant<std::vector<Element>, Failure> find_elements(std::string_view page) {
  const std::string lower = ascii_lower(page);
  std::vector<Element> elements;
  std::size_t at = 0;
  while ((at = lower.find('<', at)) != std::string::npos) {
    if (lower.compare(at, 4, "<!--") == 0) {
      const std::size_t end = lower.find("-->", at + 4);
      if (end == std::string::npos) return Failure{"unclosed comment"};
      at = end + 3;
      continue;
    }
    bool matched = false;
    for (std::string_view name : {std::string_view("style"), std::string_view("script")}) {
      const std::size_t after = at + 1 + name.size();
      if (lower.compare(at + 1, name.size(), name) != 0 || after >= lower.size()) continue;
      const char next = lower[after];
      if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' && next != '\f') continue;
      const std::size_t tag_end = lower.find('>', after);
      if (tag_end == std::string::npos) return Failure{"unclosed <" + std::string(name) + "> tag"};
      const std::size_t close = lower.find("</" + std::string(name), tag_end + 1);
      if (close == std::string::npos) return Failure{"no </" + std::string(name) + "> for a <" + std::string(name) + ">"};
      elements.push_back({name, at, tag_end + 1, close});
      at = close + 2 + name.size();
      matched = true;
      break;
    }
    if (!matched) ++at;
  }
  return elements;
}

struct Checked {
  Element style;
  Element script;
};

std::variant<Checked, Failure> check(std::string_view page) {
  auto found = find_elements(page);
  if (auto* failure = std::get_if<Failure>(&found)) return *failure;
  const auto& elements = std::get<std::vector<Element>>(found);
  std::vector<Element> styles, scripts;
  for (const Element& element : elements) (element.name == "style" ? styles : scripts).push_back(element);
  if (styles.size() != 1) {
    return Failure{"expected exactly one <style> element, found " + std::to_string(styles.size())};
  }
  if (scripts.size() != 1) {
    return Failure{"expected exactly one inline <script> element, found " + std::to_string(scripts.size())};
  }
  // Attributes (src, type) would make the hash cover something else than what runs.
  const Element& script = scripts.front();
  if (ascii_lower(page.substr(script.tag_begin, script.content_begin - script.tag_begin)) != "<script>") {
    return Failure{"the script element must be a plain inline <script> without attributes"};
  }
  const Element& style = styles.front();
  if (ascii_lower(page.substr(style.tag_begin, style.content_begin - style.tag_begin)).find("nonce") !=
      std::string::npos) {
    return Failure{"the <style> element already has a nonce; the build adds it"};
  }
  return Checked{style, script};
}

// The HTML parser turns CR LF and lone CR into LF before anything is hashed,
// so the stored page must have done the same or the hash would not match.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string script_hash(std::string_view script) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text.data()) + "'";
}

std::optional<std::vector<std::uint8_t>> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string header_text() {
  return R"(// Generated by boot_pack from boot/index.html; do not edit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zentrova::context::boot_page {

// The page, Brotli-compressed, with the style nonce placeholder in place.
std::span<const std::uint8_t> brotli();
// CSP source expression of the page's inline script: 'sha256-...'.
std::string_view script_hash();

}  // namespace zentrova::context::boot_page
)";
}

std::string source_text(std::string_view header_name, const std::vector<std::uint8_t>& data,
                        std::string_view hash, std::size_t decoded_size) {
  std::ostringstream out;
  out << "// Generated by boot_pack from boot/index.html; do not edit.\n"
      << "#include \"" << header_name << "\"\n\n"
      << "namespace zentrova::context::boot_page {\nnamespace {\n\n"
      << "// " << decoded_size << " bytes decoded.\n"
      << "constexpr std::uint8_t brotli_bytes[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out << (i % 16 == 0 ? "\n   " : "") << " 0x" << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<unsigned>(data[i]) << ",";
  }
  out << std::dec << "\n};\n\n"
      << "constexpr std::string_view script_hash_text = \"" << hash << "\";\n\n"
      << "}  // namespace\n\n"
      << "std::span<const std::uint8_t> brotli() { return brotli_bytes; }\n"
      << "std::string_view script_hash() { return script_hash_text; }\n\n"
      << "}  // namespace zentrova::context::boot_page\n";
  return out.str();
}

// Written beside the target and renamed, so a failed run leaves no half file.
bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

int fail(std::string_view where, std::string_view message) {
  std::cerr << "boot_pack: " << where << ": " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: boot_pack PAGE.html OUT.cpp OUT.hpp\n";
    return 2;
  }
  const std::filesystem::path page_path = argv[1], source_path = argv[2], header_path = argv[3];
  if (sodium_init() < 0) return fail("libsodium", "cannot initialise");

  std::ifstream file(page_path, std::ios::binary);
  if (!file) return fail(page_path.string(), "cannot read");
  const std::string original((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string page = normalize_newlines(original);

  auto checked = check(page);
  if (auto* failure = std::get_if<Failure>(&checked)) return fail(page_path.string(), failure->message);
  const auto [style, script] = std::get<Checked>(checked);
  // Adding the attribute moves the script but leaves its text as it is, so
  // this is the hash of the text that is served.
  const std::string hash =
      script_hash(std::string_view(page).substr(script.content_begin, script.content_end - script.content_begin));
  page.insert(style.tag_begin + 1 + style.name.size(),
              " nonce=\"" + std::string(zentrova::platform::style_nonce_placeholder) + "\"");

  const auto data = compress(page);
  if (!data) return fail(page_path.string(), "Brotli compression failed");

  if (!write_file(header_path, header_text())) return fail(header_path.string(), "cannot write");
  if (!write_file(source_path, source_text(header_path.filename().string(), *data, hash, page.size()))) {
    return fail(source_path.string(), "cannot write");
  }
  return 0;
}
