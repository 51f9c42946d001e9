#pragma once
// The loopback listener that receives the browser's sign-in callback,
// answers it and hands the result to the shell.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace zentrova::oauth {

inline constexpr std::chrono::seconds listener_lifetime{300};
// How long the listener is left alone after accepting failed (out of descriptors, say).
inline constexpr std::chrono::milliseconds accept_retry_interval{100};
// Bounds each connection's whole request line, from its accept.
inline constexpr std::chrono::seconds receive_timeout{5};
inline constexpr std::size_t receive_chunk_bytes = 8192;
// Past this the connection is closed unanswered; real callbacks are far shorter.
inline constexpr std::size_t max_request_line_bytes = 64 * 1024;
inline constexpr std::string_view callback_path = "/callback";
inline constexpr std::string_view web_session_path = "/api/auth/desktop/web-session";

extern const std::string_view signed_in_page;      // the whole HTTP answer
extern const std::string_view not_found_response;  // the whole HTTP answer

// What one sign-in thread owns.
struct SignInSession {
  int listener_fd = -1;   // bound, listening, non-blocking; closed when the thread ends
  url::Url app_address;   // as it was when the sign-in started
  // Takes the pending state value out (leaving none); nullopt when there is
  // none or it cannot be had.
  std::function<std::optional<std::string>()> take_pending_state;
  // Loads the web-session address in the main window and brings it forward.
  std::function<void(const url::Url&)> complete;
  std::chrono::steady_clock::duration lifetime = listener_lifetime;
};

// The body of the sign-in thread: serves connections, all at once, until a
// callback arrives or the lifetime has passed, whatever the clients do.
void serve_sign_in_callback(SignInSession session);

// The first value given for key in an application/x-www-form-urlencoded-like
// query, decoded leniently ("+" is a space, bad escapes stay literal).
std::optional<std::string> find_query_param(std::string_view query, std::string_view key);

// app_address + web_session_path with code and state appended; nullopt when
// the join fails.
std::optional<url::Url> web_session_url(const url::Url& app_address, std::string_view code,
                                        std::string_view state);

}  // namespace zentrova::oauth
