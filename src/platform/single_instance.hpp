#pragma once
// One running instance per user. The first launch holds an flock on a file in
// a private runtime folder for its whole life and listens on a Unix socket
// beside it; a later launch that cannot take the lock hands its arguments and
// working directory over the socket and then ends. A crash leaves the lock
// free, so stale files never block a start.
//
// The whole hand-over is bounded: a running instance that does not take it
// in time is reported, and one that ends meanwhile leaves the lock to this
// launch, which becomes the instance.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "platform/runtime.hpp"

namespace zentrova::platform {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// Called on a worker thread of the run time for every later launch, never
// after the instance is destroyed.
using HandoverHandler = std::function<void(Handover)>;

constexpr std::chrono::milliseconds default_handover_patience{10000};
// The most a running instance reads of one hand-over (its wire form); a
// longer one is refused by the launch itself.
constexpr std::size_t max_handover_bytes = 1 << 20;

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The one instance: a listener that serves hand-overs. Or, when another
  // instance holds the lock, a null pointer after this launch was handed over.
  static Result<std::unique_ptr<SingleInstance>> start(const std::filesystem::path& folder,
                                                       const Handover& self, Runtime& runtime,
                                                       HandoverHandler handler,
                                                       std::chrono::milliseconds patience =
                                                           default_handover_patience);

  // The instance again after it let its lock go (it was destroyed so that a
  // new process could take over, and that process never started). Never
  // hands over: fails when another launch took the lock meanwhile.
  static Result<std::unique_ptr<SingleInstance>> take_back(const std::filesystem::path& folder,
                                                           Runtime& runtime, HandoverHandler handler);

 private:
  SingleInstance() = default;
  // With the lock held: binds the socket and serves hand-overs.
  Result<void> serve(const std::filesystem::path& folder, Runtime& runtime, HandoverHandler handler);

 public:
  struct Listener;  // the acceptor task's share, outliving this object

 private:
  UniqueFd lock_fd_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Listener> listener_;
};

// $XDG_RUNTIME_DIR/<identifier>, or without it <user cache folder>/<identifier>/instance:
// never a shared folder such as /tmp, where another user could take the name first.
std::filesystem::path instance_folder(const std::string& identifier);

// The wire form of a hand-over, and its reading (nullopt for anything else).
std::string encode_handover(const Handover& h);
std::optional<Handover> decode_handover(std::string_view bytes);

}  // namespace zentrova::platform
