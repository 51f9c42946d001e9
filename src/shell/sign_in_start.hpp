#pragma once
// Starting a desktop sign-in: a fresh state value, a loopback listener on its
// own thread, and the service's sign-in page in the default browser.

#include <array>
#include <cstdint>
#include <string>

#include "platform/app.hpp"

namespace zentrova::shell {

inline constexpr std::string_view desktop_auth_path = "/desktop-auth";

// 64 lower-case hex digits of the bytes, high half first.
std::string sign_in_state(const std::array<std::uint8_t, 32>& bytes);

// Returns at once; the sign-in completes later on its own thread.
void start_desktop_sign_in(const platform::AppHandle& app);

}  // namespace zentrova::shell
