/*
 * Test helpers that drive a server over IPv4 loopback TCP. They open a non-blocking listener on a
 * port the kernel picks, probe whether a port still accepts, and make client connections that can
 * send, half-close, reset or read to the end. Each Client owns one descriptor, and once that
 * descriptor is -1 every method does nothing. Tricklers holds several Clients plus a background
 * thread that drips request bytes into all of them. exchange runs one Client through a single
 * request and then leaves it in the chosen way.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zentrova::oauth::loopback {
namespace {

// Long enough never to cut a real answer short, short enough that a hung
// server fails the test instead of blocking it.
constexpr time_t client_timeout_seconds = 15;

// Both address and port are given in host order and converted to network order here, so callers
// pass plain port numbers; port 0 lets bind choose a free one.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

// The steps run in order and stop at the first failure, which closes the socket and returns a
// Listener with fd -1 and port 0. The port is read back with getsockname only after bind, because
// binding port 0 leaves the choice to the kernel.
Listener open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  int one = 1;
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  // The flags are read here but checked inside the chain after listen, so a failed F_GETFL still
  // closes the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

// Uses a blocking connect. A successful connect, or any error other than ECONNREFUSED, counts as
// not refused; errno is read before close, which may overwrite it.
bool connect_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// If socket or connect fails, fd_ is left at -1, so connected() is false and every other method
// does nothing. The 15-second timeouts bound both sends and reads, so read_all returns after that
// long a silence.
Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval timeout{};
  timeout.tv_sec = client_timeout_seconds;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() { close(); }

// Loops because send may take only part of the bytes. EINTR retries; any other error, or a zero
// return, stops quietly with the rest unsent. MSG_NOSIGNAL makes writing to a peer that has closed
// fail with EPIPE instead of raising SIGPIPE in the test process.
void Client::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends only the client's sending side; the descriptor stays open, so read_all can still receive
// the answer.
void Client::half_close() {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_WR);
}

// A linger time of zero makes the close below discard unsent data and reset the connection instead
// of ending it in order.
void Client::abort() {
  if (fd_ < 0) return;
  linger now{};
  now.l_onoff = 1;
  now.l_linger = 0;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close();
}

// Setting fd_ to -1 means a repeated call does nothing, and so does the destructor after an
// explicit close.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Stops at end of stream (recv returns 0) or at any error, including the receive timeout and a
// reset, and returns whatever arrived; the caller cannot tell which of these ended it.
std::string Client::read_all() {
  std::string answer;
  char buffer[4096];
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// clients_ is filled before the thread starts, because the thread walks it without a lock.
Tricklers::Tricklers(std::uint16_t port, int count, std::chrono::milliseconds interval) {
  for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<Client>(port));
  sender_ = std::jthread([this, interval](std::stop_token stop) {
    static constexpr std::string_view request = "GET /callback?code=c&state=s HTTP/1.1";
    // The mutex and condition variable exist only so the thread can sleep and still be woken: the
    // stop_token overload of wait_for returns as soon as a stop is requested.
    std::mutex idle;
    std::unique_lock lock(idle);
    std::condition_variable_any wake;
    // at wraps modulo the 37 characters of the line, so the same line repeats without end and no
    // line feed is ever sent.
    for (std::size_t at = 0;; at = (at + 1) % request.size()) {
      // The predicate is never true and nothing notifies, so each wait lasts one full interval
      // unless stopped. stop_requested is checked after every wait, so a stop ends the thread
      // before another byte goes out.
      if (wake.wait_for(lock, stop, interval, [] { return false; }), stop.stop_requested()) return;
      for (auto& c : clients_) c->send(request.substr(at, 1));
    }
  });
}

// Stops and joins before clients_ is destroyed, so the thread never sends on a freed Client.
Tricklers::~Tricklers() {
  sender_.request_stop();
  sender_.join();
}

bool Tricklers::all_connected() const {
  for (const auto& c : clients_)
    if (!c->connected()) return false;
  return true;
}

// Blocks on each client in turn; each one returns when the server closes it or after 15 seconds of
// silence.
void Tricklers::read_all_until_closed() {
  for (auto& c : clients_) (void)c->read_all();
}

// Never lowers the limit. Example with soft 1024 and hard 4096: n = 2000 raises the soft limit to
// 2000, n = 5000 returns false and changes nothing, and n = 512 returns true at once.
bool allow_open_descriptors(unsigned long n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max < n) return false;
  limit.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// "(could not connect)" cannot be mistaken for an expected answer. The ways of leaving without
// reading return an empty string, and the Client closes itself on return in every case.
std::string exchange(std::uint16_t port, std::string_view bytes, Leave leave) {
  Client client(port);
  if (!client.connected()) return "(could not connect)";
  client.send(bytes);
  switch (leave) {
    case Leave::after_reading:
      return client.read_all();
    case Leave::half_close_then_read:
      client.half_close();
      return client.read_all();
    case Leave::close_without_reading:
      client.close();
      return {};
    case Leave::reset_without_reading:
      client.half_close();
      client.abort();
      return {};
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

}  // namespace zentrova::oauth::loopback
