/*
 * Runs coroutine tasks on a pool of threads that all call run() on one io_context. A shared work
 * guard keeps the workers running while there is nothing to do, and the destructor stops the
 * context and joins every thread. Each worker records its runtime in a thread-local, which
 * on_worker_thread compares against.
 */
#include "platform/runtime.hpp"

#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zentrova::platform {
namespace {
// Set once on each worker thread; it stays nullptr on any thread that no Runtime started.
thread_local const Runtime* current_runtime = nullptr;
}

Runtime::Runtime(unsigned threads) {
  // The guard keeps run() alive while there is no work yet.
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    // Each worker keeps its own copy of the shared guard, so the context counts as busy until the
    // last worker leaves run(); with zero threads the guard ends with the constructor.
    threads_.emplace_back([this, guard] {
      current_runtime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  // stop() makes run() return even though the guard is still alive, so join cannot hang; handlers
  // still queued are left unrun.
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(Task task) {
  // A task that finishes normally hands this handler a null exception pointer.
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

Task sleep_async(std::chrono::milliseconds duration) {
  // The timer is bound to the calling coroutine's executor, so the task resumes on the same
  // context once the duration has passed.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zentrova::platform
