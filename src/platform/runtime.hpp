#pragma once
// The asynchronous run time: a small pool of worker threads running
// coroutine tasks and their timers.

#include <chrono>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace zentrova::platform {

using Task = asio::awaitable<void>;

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a detached task; an exception that escapes it is logged, not fatal.
  void spawn(Task task);
  asio::io_context& context() { return io_; }
  bool on_worker_thread() const;

 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;
};

// Waits inside a task without holding a worker thread.
Task sleep_async(std::chrono::milliseconds duration);

}  // namespace zentrova::platform
