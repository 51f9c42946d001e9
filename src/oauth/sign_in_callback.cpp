#include "oauth/sign_in_callback.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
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
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }

 private:
  void reset() noexcept {
    // Not retried after EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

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

// A peer that has gone is not our problem; MSG_NOSIGNAL keeps it from ending
// the process. The socket is non-blocking, but an answer is far smaller than
// a fresh connection's send buffer, so a short send only happens to a peer
// that is already failing, and that failure is ignored like any other.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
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

using Clock = std::chrono::steady_clock;

// One accepted connection whose request line is still being collected. Its
// deadline bounds the whole request, not each receive, so a client that
// trickles bytes cannot hold it open.
struct Pending {
  Fd fd;
  Clock::time_point deadline;
  std::string line;
  bool finished = false;  // answered or given up: closed at the end of the pass
};

enum class Read { waiting, complete, failed };

// Takes what one receive gives: up to and including the first line feed,
// or all of the stream when it ends without one.
Read read_some(Pending& connection, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::waiting : Read::failed;
    }
    if (n == 0) return Read::complete;
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (const auto feed = got.find('\n'); feed != std::string_view::npos) {
      connection.line.append(got.substr(0, feed + 1));
      return Read::complete;
    }
    connection.line.append(got);
    return connection.line.size() > max_request_line_bytes ? Read::failed : Read::waiting;
  }
}

// Answers a complete request line. True when it was the callback, which ends
// the sign-in whatever its state said.
bool answer(int fd, const std::string& line, SignInSession& session) {
  if (!url::is_valid_utf8(line)) return false;
  const auto callback = parse_callback(request_target(url::utf8_decode(line)));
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

// Enough to empty the listen backlog in one wake without letting a flood of
// connections starve the ones already open.
constexpr int accepts_per_wake = 128;

// False when accepting failed for a reason other than an empty queue (out of
// descriptors, say): the caller then leaves the listener alone for a while
// instead of spinning on it.
bool accept_waiting(int listener, std::vector<Pending>& open, Clock::time_point now) {
  for (int i = 0; i < accepts_per_wake; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      open.push_back(Pending{Fd(fd), now + receive_timeout, {}});
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point wake) {
  if (wake <= now) return 0;
  // Rounded up, so a wake never comes a little before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// Serves every open connection by readiness, so a slow or silent client
// delays no other, until a callback arrives or the lifetime ends; the
// lifetime is a deadline that no connection extends.
void serve(SignInSession& session) {
  const auto end = Clock::now() + session.lifetime;
  std::vector<Pending> open;
  std::vector<pollfd> polled;
  std::vector<char> buffer(receive_chunk_bytes);
  Clock::time_point accept_again{};
  for (;;) {
    auto now = Clock::now();
    if (now >= end) return;
    std::erase_if(open, [&](const Pending& c) { return c.deadline <= now; });

    auto wake = end;
    for (const auto& c : open) wake = std::min(wake, c.deadline);
    const bool accepting = now >= accept_again;
    if (!accepting) wake = std::min(wake, accept_again);

    polled.clear();
    // A negative descriptor is skipped by poll.
    polled.push_back(pollfd{accepting ? session.listener_fd : -1, POLLIN, 0});
    for (const auto& c : open) polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(now, wake));
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(accept_retry_interval);
      continue;
    }
    if (ready == 0) continue;

    now = Clock::now();
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (polled[i + 1].revents == 0) continue;
      const Read r = read_some(open[i], buffer);
      if (r == Read::waiting) continue;
      open[i].finished = true;
      if (r == Read::complete && answer(open[i].fd.get(), open[i].line, session)) return;
    }
    std::erase_if(open, [](const Pending& c) { return c.finished; });

    if (accepting && (polled[0].revents & POLLIN) && !accept_waiting(session.listener_fd, open, now))
      accept_again = now + accept_retry_interval;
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
