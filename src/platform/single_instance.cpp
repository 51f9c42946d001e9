#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zentrova::platform {
namespace {

constexpr std::size_t max_handover_bytes = 1 << 20;
constexpr auto handover_connect_patience = std::chrono::seconds(5);

Error errno_error(const std::string& what) {
  return make_error(ErrorKind::platform, what + ": " + std::strerror(errno));
}

// The folder must be ours alone: a folder another user could write would let
// them intercept or fake hand-overs.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_error("cannot create " + folder.string());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_error("cannot inspect " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return make_error(ErrorKind::platform, folder.string() + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return errno_error("cannot restrict " + folder.string());
  return ok();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path))
    return make_error(ErrorKind::platform, "socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The lock is held by a running instance, which may still be binding its
// socket: keep trying for a while.
Result<void> hand_over(const sockaddr_un& addr, const Handover& self) {
  auto deadline = std::chrono::steady_clock::now() + handover_connect_patience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_error("cannot create socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = send_all(fd, encode_handover(self));
      ::shutdown(fd, SHUT_WR);
      char byte;
      while (sent && ::recv(fd, &byte, 1, 0) > 0) {
      }  // the instance closes once it has the message
      ::close(fd);
      if (sent) return ok();
      return make_error(ErrorKind::platform, "the running instance did not take the hand-over");
    }
    int saved = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) {
      errno = saved;
      return errno_error("cannot reach the running instance");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

struct SingleInstance::Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  asio::local::stream_protocol::acceptor acceptor;
};

namespace {

asio::awaitable<void> serve_one(asio::local::stream_protocol::socket socket,
                                HandoverHandler handler) {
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
  if (auto h = decode_handover(bytes)) handler(std::move(*h));
}

asio::awaitable<void> accept_loop(std::shared_ptr<SingleInstance::Listener> l,
                                  HandoverHandler handler) {
  for (;;) {
    asio::error_code ec;
    auto socket = co_await l->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(l->acceptor.get_executor(), serve_one(std::move(socket), handler),
                   asio::detached);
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
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(const std::filesystem::path& folder,
                                                              const Handover& self,
                                                              Runtime& runtime,
                                                              HandoverHandler handler) {
  if (auto r = ensure_private_folder(folder); !r) return std::move(r).error();
  auto sock_path = folder / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::move(addr).error();

  std::unique_ptr<SingleInstance> me(new SingleInstance);
  auto lock_path = folder / "instance.lock";
  me->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (me->lock_fd_ < 0) return errno_error("cannot open " + lock_path.string());
  if (::flock(me->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errno_error("cannot lock " + lock_path.string());
    if (auto r = hand_over(*addr, self); !r) return std::move(r).error();
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so whatever socket file is there is left over.
  ::unlink(sock_path.c_str());
  me->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (me->listen_fd_ < 0) return errno_error("cannot create socket");
  if (::bind(me->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return errno_error("cannot bind " + sock_path.string());
  if (::listen(me->listen_fd_, 16) != 0) return errno_error("cannot listen");
  me->socket_path_ = sock_path;

  me->listener_ = std::make_shared<Listener>(runtime.context());
  asio::error_code ec;
  me->listener_->acceptor.assign(asio::local::stream_protocol(), me->listen_fd_, ec);
  if (ec) return make_error(ErrorKind::platform, "cannot listen: " + ec.message());
  me->listen_fd_ = -1;  // the acceptor owns it now
  asio::co_spawn(runtime.context(), accept_loop(me->listener_, std::move(handler)), asio::detached);
  return me;
}

SingleInstance::~SingleInstance() {
  if (listener_) {
    asio::post(listener_->acceptor.get_executor(), [l = listener_] {
      asio::error_code ec;
      l->acceptor.close(ec);
    });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zentrova::platform
