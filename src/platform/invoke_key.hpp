#pragma once
// The per-process invoke key of the command bridge and the page script that
// holds it. Only the top frame's script knows the key, so a call that brings
// it comes from there.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::platform {

inline constexpr std::size_t invoke_key_bytes = 16;
inline constexpr std::string_view bridge_handler_name = "zentrova";

// Z85 (ZeroMQ RFC 32): five characters for every
// four bytes; the input length must be a multiple of four.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes from the system's random source as 20 Z85 characters; an error
// when the random source fails, never a weaker key.
Result<std::string> make_invoke_key();

// Compares in time that does not depend on where the texts differ.
bool keys_equal(std::string_view a, std::string_view b);

// The document-start script of the top frame: window.zentrovaDesktop.invoke
// and the framework's replacements of alert, confirm and print.
std::string bridge_script(std::string_view key);

}  // namespace zentrova::platform
