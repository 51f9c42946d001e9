#pragma once
// Blocking HTTP GET for the updater, on libsoup 3: the desktop's proxy
// settings and the system trust store (the session's defaults), with a size
// cap and time limits so a stalled, dripping or endless answer cannot hold a
// worker thread for ever. It runs its own main context on the calling thread
// and never touches the main loop's.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::platform::updater {

// Time limits of one request; a zero leaves that limit off.
struct TransferLimits {
  // Also bounds any single wait on the socket.
  std::chrono::milliseconds connect_timeout{0};
  // The whole answer, redirects included, must have arrived by then.
  std::chrono::milliseconds deadline{0};
  // The transfer is given up when fewer bytes than this rate allows arrive
  // within any stretch of rate_window.
  std::size_t min_bytes_per_second = 0;
  std::chrono::milliseconds rate_window{0};
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::size_t max_body_bytes = 0;
  TransferLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

Result<HttpResponse> http_get(const HttpRequest& request);

// Where a redirect from `from` to `location` leads: the absolute address, or
// a refusal when it leaves http(s) or, after https, leaves https.
Result<std::string> redirect_target(std::string_view from, std::string_view location);

// "404 Not Found", or "599 <unknown status code>" without a standard phrase.
std::string status_text(long status);

}  // namespace zentrova::platform::updater
