#pragma once
// Blocking HTTP GET for the updater, on libcurl: the system's trust store and
// the proxy variables of the environment, with deadlines and a size cap so a
// stalled or endless answer cannot hold a worker thread for ever.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace zentrova::platform::updater {

inline constexpr auto default_connect_timeout = std::chrono::seconds(30);
// An answer slower than one byte a second for this long is given up.
inline constexpr auto default_stall_timeout = std::chrono::seconds(60);

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::size_t max_body_bytes = 0;
  std::chrono::seconds connect_timeout = default_connect_timeout;
  std::chrono::seconds stall_timeout = default_stall_timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

Result<HttpResponse> http_get(const HttpRequest& request);

// "404 Not Found", or "599 <unknown status code>" without a standard phrase.
std::string status_text(long status);

}  // namespace zentrova::platform::updater
