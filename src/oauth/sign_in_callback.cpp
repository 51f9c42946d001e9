#include "oauth/sign_in_callback.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "url/utf8.hpp"

namespace zentrova::oauth {
namespace {

constexpr std::string_view page_html =
    "<!doctype html><meta charset=utf-8><title>Zentrova</title>"
    "<body style=\"font:15px -apple-system,system-ui;display:grid;place-items:center;height:90vh;color:#444\">"
    "<div style=\"text-align:center\">"
    "<h2 style=\"margin:0 0 6px\">You're signed in</h2>"
    "<p>Return to the Zentrova app. You can close this tab.</p></div>";

constexpr std::string_view page_head_start =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
constexpr std::string_view page_head_end = "\r\nConnection: close\r\n\r\n";

constexpr std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

constexpr std::size_t length_digits = decimal_digits(page_html.size());

// The Content-Length is written from the page's own size, so the two cannot drift apart.
constexpr auto make_signed_in_page() {
  std::array<char, page_head_start.size() + length_digits + page_head_end.size() + page_html.size()> out{};
  std::size_t at = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) out[at++] = c;
  };
  put(page_head_start);
  std::size_t n = page_html.size();
  for (std::size_t i = length_digits; i-- > 0; n /= 10) out[at + i] = static_cast<char>('0' + n % 10);
  at += length_digits;
  put(page_head_end);
  put(page_html);
  return out;
}

constexpr auto signed_in_page_bytes = make_signed_in_page();

}  // namespace

constinit const std::string_view signed_in_page{signed_in_page_bytes.data(), signed_in_page_bytes.size()};
constinit const std::string_view not_found_response =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Not retried after EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes after "%" are read as an unsigned hex number, and such a
// number may carry a leading "+": "%+4" is the byte 0x04.
int escape_value(char first, char second) {
  const int low = hex_digit(second);
  if (low < 0) return -1;
  if (first == '+') return low;
  const int high = hex_digit(first);
  return high < 0 ? -1 : high * 16 + low;
}

std::string decode_value(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && raw.size() - i > 2 && escape_value(raw[i + 1], raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(escape_value(raw[i + 1], raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return url::utf8_sanitize(bytes);
}


// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The second whitespace-separated word of the line; "" when there is none.
std::string request_target(std::u32string_view line) {
  int words = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_white_space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_white_space(line[i])) ++i;
    if (++words == 2) return url::utf8_encode(line.substr(start, i - start));
  }
  return {};
}

// Up to and including the first line feed, or all of the stream when none
// comes. nullopt when the receive fails or times out, or the line grows past
// our bound.
std::optional<std::string> read_request_line(int fd) {
  std::vector<char> buffer(receive_chunk_bytes);
  std::string line;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (const auto feed = got.find('\n'); feed != std::string_view::npos) {
      line.append(got.substr(0, feed + 1));
      return line;
    }
    line.append(got);
    if (line.size() > max_request_line_bytes) return std::nullopt;
  }
}

// A peer that has gone is not our problem; MSG_NOSIGNAL keeps it from ending the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void prepare_connection(int fd) {
  // The listener is non-blocking; the read below wants to wait, bounded by the time-out.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(receive_timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

int accept_connection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

struct Callback {
  std::string code;
  std::string state;
};

std::optional<Callback> parse_callback(std::string_view target) {
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (path != callback_path) return std::nullopt;
  auto code = find_query_param(query, "code");
  if (!code) return std::nullopt;
  auto state = find_query_param(query, "state");
  if (!state) return std::nullopt;
  return Callback{std::move(*code), std::move(*state)};
}

// True when the connection carried the callback, which ends the sign-in
// whatever its state said.
bool serve_connection(int fd, SignInSession& session) {
  prepare_connection(fd);
  const auto line = read_request_line(fd);
  if (!line) return false;
  if (!url::is_valid_utf8(*line)) return false;
  const auto callback = parse_callback(request_target(url::utf8_decode(*line)));
  if (!callback) {
    send_all(fd, not_found_response);
    return false;
  }
  send_all(fd, signed_in_page);

  // Taken even when it will not match, so a stale state cannot be used twice.
  const auto pending = session.take_pending_state ? session.take_pending_state() : std::nullopt;
  if (!pending || *pending != callback->state) return true;
  auto web_session = web_session_url(session.app_address, callback->code, callback->state);
  if (web_session && session.complete) session.complete(*web_session);
  return true;
}

void serve(SignInSession& session) {
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < session.lifetime) {
    const int fd = accept_connection(session.listener_fd);
    if (fd < 0) {
      std::this_thread::sleep_for(accept_poll_interval);
      continue;
    }
    const Fd connection(fd);
    if (serve_connection(connection.get(), session)) return;
  }
}

}  // namespace

void serve_sign_in_callback(SignInSession session) {
  const Fd listener(session.listener_fd);
  try {
    serve(session);
  } catch (...) {
    // This is a thread's body: an escaping exception would end the whole
    // app. The sign-in just ends, and the user can start it again.
  }
}

std::optional<std::string> find_query_param(std::string_view query, std::string_view key) {
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return decode_value(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<url::Url> web_session_url(const url::Url& app_address, std::string_view code,
                                        std::string_view state) {
  auto joined = url::url_join(app_address, web_session_path);
  if (!joined) return std::nullopt;
  url::append_query_pair(*joined, "code", code);
  url::append_query_pair(*joined, "state", state);
  return std::move(*joined);
}

}  // namespace zentrova::oauth
