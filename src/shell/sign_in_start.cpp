/*
 * Starts a sign-in through the default browser. A 64-hex-digit state made from 32 random bytes is
 * stored in the shared application state. A loopback listener on a port the system picks is handed
 * to a detached callback thread. The browser then opens the service's sign-in page with the port
 * and the state in its query. The callback takes the pending state once and loads its result into
 * the main window.
 */
#include "shell/sign_in_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/app_address.hpp"
#include "app/app_state.hpp"
#include "oauth/sign_in_callback.hpp"

namespace zentrova::shell {
namespace {

constexpr int listen_backlog = 128;

// Loops because getrandom may return fewer bytes than asked; an interruption retries, and any
// other failure ends the process.
std::array<std::uint8_t, 32> random_bytes() {
  std::array<std::uint8_t, 32> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) platform::fail_start(std::string("system randomness: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

Result<Listener> open_listener() {
  // errno is saved first because close may change it.
  auto fail = [](int fd) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    return make_error(ErrorKind::platform, std::strerror(saved));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fd);
  if (::listen(fd, listen_backlog) != 0) return fail(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(fd);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(fd);
  return Listener{fd, ntohs(addr.sin_port)};
}

void store_pending_state(const platform::AppHandle& app, const std::string& state) {
  auto pending = app::app_state(app).pending_sign_in_state.lock();
  if (pending.poisoned()) return;
  *pending = state;
}

std::optional<std::string> take_pending_state(const platform::AppHandle& app) {
  auto pending = app::app_state(app).pending_sign_in_state.lock();
  if (pending.poisoned()) return std::nullopt;
  // The state is left empty, so it can be taken only once.
  return std::exchange(*pending, std::nullopt);
}

}  // namespace

std::string sign_in_state(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : bytes) {
    // The high four bits come first, so the byte 0xA7 becomes "a7".
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

void start_desktop_sign_in(const platform::AppHandle& app) {
  auto state = sign_in_state(random_bytes());
  // The state is stored before the listener thread starts, so a callback can find it.
  store_pending_state(app, state);

  auto listener = open_listener();
  if (!listener) {
    std::fprintf(stderr, "could not start the sign-in listener: %s\n", listener.error().message.c_str());
    return;
  }

  oauth::SignInSession session;
  session.listener_fd = listener->fd;
  session.app_address = app::app_url();
  session.take_pending_state = [app] { return take_pending_state(app); };
  session.complete = [app](const url::Url& u) { app::load_in_main_window(app, u); };
  try {
    std::thread(oauth::serve_sign_in_callback, std::move(session)).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot be created ends the process.
    platform::fail_start(std::string("could not start the sign-in thread: ") + e.what());
  }

  auto page = url::url_join(app::app_url(), desktop_auth_path);
  if (!page) return;
  // The query carries the listener's port and the state value.
  url::append_query_pair(*page, "port", std::to_string(listener->port));
  url::append_query_pair(*page, "state", state);
  url::append_query_pair(*page, "app", "desktop");
  app::open_in_browser(app, page->href());
}

}  // namespace zentrova::shell
