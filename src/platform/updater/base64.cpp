/*
 * Decodes and encodes base64 with the standard alphabet. The decoder accepts only the canonical
 * form: every symbol before the first '=' is in the alphabet, only '=' follows it, the padding
 * brings the length to a multiple of four, and the bits the last symbol leaves unused are zero.
 * Decoding shifts six bits at a time into an accumulator and emits a byte whenever eight are
 * pending; encoding turns each three bytes into four symbols.
 */
#include "platform/updater/base64.hpp"

#include <array>
#include <sstream>

namespace zentrova::platform::updater {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its six-bit value, or -1 for bytes outside the alphabet; it is built at
// compile time.
constexpr std::array<int, 256> make_values() {
  std::array<int, 256> v{};
  for (auto& x : v) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return v;
}
constexpr auto values = make_values();

Error invalid_symbol(const char* what, unsigned char symbol, std::size_t offset) {
  std::ostringstream out;
  out << "Invalid " << what << ' ' << static_cast<unsigned>(symbol) << ", offset " << offset << '.';
  return make_error(ErrorKind::invalid_input, out.str());
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Before the first '=' only alphabet symbols are valid, and from it on only '='. So "QQ=A"
    // fails at offset 3.
    bool valid = i < symbols ? values[c] >= 0 : c == '=';
    if (!valid) return invalid_symbol("symbol", c, i);
  }
  // A group holding a single symbol carries only six bits, which is less than one byte.
  if (symbols % 4 == 1) {
    std::ostringstream out;
    out << "Invalid input length: " << symbols;
    return make_error(ErrorKind::invalid_input, out.str());
  }
  std::size_t pad = text.size() - symbols;
  // For example, "QQ" has 2 symbols and needs (4 - 2) % 4 = 2 pads, so "QQ==" passes and "QQ="
  // fails. Empty text needs none and decodes to an empty string.
  if (pad != (4 - symbols % 4) % 4) return make_error(ErrorKind::invalid_input, "Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // count is the number of bits not yet emitted. For "QQ", the second 'Q' (16) raises count to
    // 12, which emits (1040 >> 4) & 0xff = 0x41 and leaves 4 zero bits.
    bits = (bits << 6) | static_cast<unsigned>(values[static_cast<unsigned char>(text[i])]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Bits left over from the last symbol must be zero, or two texts would
  // decode to the same bytes.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0)
    return invalid_symbol("last symbol", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The test i + 2 < size takes only full groups of three and leaves a tail of one or two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    // One trailing byte gives two symbols and "==", and two give three symbols and one '='. For
    // example, "A" encodes to "QQ==".
    out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace zentrova::platform::updater
