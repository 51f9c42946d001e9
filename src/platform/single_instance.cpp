#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/private_files.hpp"

namespace zentrova::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Between tries while the lock holder binds its socket or ends.
constexpr auto handover_retry_pause = std::chrono::milliseconds(50);
// After a failed accept (out of file descriptors, say): the connection stays
// queued, so trying again at once would only spin.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// The instance's answer when it is ending and did not take the hand-over; a
// taken hand-over is answered by closing the connection without a word.
constexpr std::string_view handover_refused = "ending\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path))
    return make_error(ErrorKind::platform, "socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Waits until fd is ready for `events`; false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report it
  }
}

enum class Delivery { taken, not_taken, timed_out };

// One try: connect, send, read the answer, all before the deadline. Not taken
// when no instance listens (it is still binding its socket, or ending), or it
// answered that it is ending.
Result<Delivery> offer_handover(const sockaddr_un& addr, std::string_view message,
                                Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error("cannot create socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Delivery::not_taken;
    return os_error("cannot reach the running instance", errno);
  }
  while (!message.empty()) {
    ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n > 0) {
      message.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd.get(), POLLOUT, deadline)) return Delivery::timed_out;
    } else if (n < 0 && errno != EINTR) {
      return Delivery::not_taken;  // the instance went away
    }
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  for (;;) {
    char buf[64];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() > handover_refused.size()) return Delivery::not_taken;
    } else if (n == 0) {
      return answer.empty() ? Delivery::taken : Delivery::not_taken;
    } else if (errno == EAGAIN) {
      if (!wait_ready(fd.get(), POLLIN, deadline)) return Delivery::timed_out;
    } else if (errno != EINTR) {
      return Delivery::not_taken;  // reset: it ended before reading it
    }
  }
}

std::string seconds_text(std::chrono::milliseconds d) {
  std::ostringstream out;
  out << static_cast<double>(d.count()) / 1000 << " s";
  return out.str();
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::filesystem::path user_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".cache";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir) / ".cache";
  return {};
}

}  // namespace

// The acceptor, its connections and the handler all live on one strand, so
// closing it there leaves no accept or hand-over half done.
struct SingleInstance::Listener {
  Listener(asio::io_context& context, HandoverHandler h)
      : io(context), strand(asio::make_strand(context)), acceptor(strand), handler(std::move(h)) {}
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::local::stream_protocol::acceptor acceptor;
  HandoverHandler handler;  // empty once closed
};

namespace {

using Listener = SingleInstance::Listener;

void close_listener(Listener& l) {
  asio::error_code ec;
  l.acceptor.close(ec);
  l.handler = nullptr;
}

asio::awaitable<void> serve_one(std::shared_ptr<Listener> l, asio::local::stream_protocol::socket socket) {
  if (!peer_is_us(socket.native_handle())) co_return;
  std::string bytes;
  char buf[4096];
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    bytes.append(buf, n);
    if (ec || bytes.size() > max_handover_bytes) break;
  }
  if (bytes.size() > max_handover_bytes) co_return;
  auto h = decode_handover(bytes);
  if (!h) co_return;
  if (!l->handler) {
    // Ending: the launch tries the lock again and takes over.
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(handover_refused),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto handler = l->handler;  // the handler may end the instance
  handler(std::move(*h));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
  asio::steady_timer pause(l->strand);
  for (;;) {
    asio::error_code ec;
    auto socket = co_await l->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      pause.expires_after(accept_backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(l->strand, serve_one(l, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::string encode_handover(const Handover& h) {
  return nlohmann::json{{"args", h.args}, {"cwd", h.cwd}}.dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> decode_handover(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") ||
      !j["cwd"].is_string())
    return std::nullopt;
  Handover h;
  for (auto& a : j["args"]) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = j["cwd"].get<std::string>();
  return h;
}

std::filesystem::path instance_folder(const std::string& identifier) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/')
    return std::filesystem::path(rt) / identifier;
  return user_cache_folder() / identifier / "instance";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(const std::filesystem::path& folder,
                                                              const Handover& self,
                                                              Runtime& runtime,
                                                              HandoverHandler handler,
                                                              std::chrono::milliseconds patience) {
  if (folder.is_relative())
    return make_error(ErrorKind::platform, "no folder for the instance lock: " + folder.string());
  // Another user's folder would let them intercept or fake hand-overs.
  if (auto r = make_private_folder(folder, ExistingFolder::own_only); !r) return std::move(r).error();
  auto sock_path = folder / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::move(addr).error();

  std::unique_ptr<SingleInstance> me(new SingleInstance);
  auto lock_path = folder / "instance.lock";
  me->lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_file_mode));
  if (!me->lock_fd_) return os_error("cannot open " + lock_path.string(), errno);

  // Whoever holds the lock is the instance. While it still binds its socket,
  // or ends and lets the lock go, keep trying both until the deadline.
  const auto deadline = Clock::now() + patience;
  const std::string message = encode_handover(self);
  while (::flock(me->lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return os_error("cannot lock " + lock_path.string(), errno);
    // The instance would read no more than the limit and drop the rest, so
    // the launch would wait out its patience and blame the instance.
    if (message.size() > max_handover_bytes)
      return make_error(ErrorKind::invalid_input, "the links are too long to hand over");
    auto delivery = offer_handover(*addr, message, deadline);
    if (!delivery) return std::move(delivery).error();
    if (*delivery == Delivery::taken) return std::unique_ptr<SingleInstance>();
    if (*delivery == Delivery::timed_out || Clock::now() >= deadline)
      return make_error(ErrorKind::platform, "the running instance did not answer within " +
                                                 seconds_text(patience) + " (stopped or busy?)");
    std::this_thread::sleep_for(std::min<Clock::duration>(handover_retry_pause, deadline - Clock::now()));
  }

  if (auto r = me->serve(folder, runtime, std::move(handler)); !r) return std::move(r).error();
  return me;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::take_back(const std::filesystem::path& folder,
                                                                  Runtime& runtime,
                                                                  HandoverHandler handler) {
  std::unique_ptr<SingleInstance> me(new SingleInstance);
  auto lock_path = folder / "instance.lock";
  me->lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_file_mode));
  if (!me->lock_fd_) return os_error("cannot open " + lock_path.string(), errno);
  if (::flock(me->lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return make_error(ErrorKind::platform, "another instance took the lock meanwhile");
    return os_error("cannot lock " + lock_path.string(), errno);
  }
  if (auto r = me->serve(folder, runtime, std::move(handler)); !r) return std::move(r).error();
  return me;
}

Result<void> SingleInstance::serve(const std::filesystem::path& folder, Runtime& runtime,
                                   HandoverHandler handler) {
  auto sock_path = folder / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::move(addr).error();
  // We hold the lock, so whatever socket file is there is left over.
  ::unlink(sock_path.c_str());
  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd) return os_error("cannot create socket", errno);
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return os_error("cannot bind " + sock_path.string(), errno);
  socket_path_ = sock_path;
  if (::listen(listen_fd.get(), 16) != 0) return os_error("cannot listen", errno);

  listener_ = std::make_shared<Listener>(runtime.context(), std::move(handler));
  asio::error_code ec;
  listener_->acceptor.assign(asio::local::stream_protocol(), listen_fd.get(), ec);
  if (ec) return make_error(ErrorKind::platform, "cannot listen: " + ec.message());
  listen_fd.release();  // the acceptor owns it now
  asio::co_spawn(listener_->strand, accept_loop(listener_), asio::detached);
  return ok();
}

SingleInstance::~SingleInstance() {
  if (auto l = listener_) {
    if (l->strand.running_in_this_thread() || l->io.stopped()) {
      close_listener(*l);
    } else {
      // Wait for it: once this returns, the handler is never called again.
      auto closed = std::make_shared<std::promise<void>>();
      auto done = closed->get_future();
      asio::post(l->strand, [l, closed] {
        close_listener(*l);
        closed->set_value();
      });
      done.wait();
    }
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

}  // namespace zentrova::platform
