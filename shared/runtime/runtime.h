// The runtime every executable runs its asynchronous work on: one asio::io_context driven by a
// small pool of named worker threads, plus a separate pool of named threads for blocking work
// (file I/O, spawning processes, blocking gRPC client calls), so that blocking never stalls the
// coroutines.
//
//   Runtime rt({.name = "daemon", .worker_threads = 4});
//   TaskSet tasks(rt.executor());
//   tasks.spawn("sync", sync_loop());
//   ...
//   tasks.abort_all();  tasks.wait_idle(std::chrono::seconds(2));
//   rt.shutdown();
//
// Every coroutine runs on a strand of its own (TaskSet::spawn and block_on see to it): the
// executor has several threads, and asio's awaitable operators (a || b, a && b, with_timeout)
// resume their branches on the coroutine's executor, which must therefore be a strand. Do not
// co_spawn straight onto executor().
//
// Shutdown order: abort and join the task sets first, then shut the runtime down; coroutines
// still suspended at shutdown are destroyed without resuming.
//
// g++ 12 pitfall, for every coroutine of the tree: a lambda expression that captures something
// with a destructor (a shared_ptr, a string, a future) must not be written inside a co_await
// expression. g++ 12 destroys such a closure twice, releasing its captures twice (a double free
// or a reference count gone wrong). Name the lambda first:
//
//   auto job = [path, data] { return write_file(path, data); };   // fine
//   auto ok = co_await rt.spawn_blocking(std::move(job));
//   co_await rt.spawn_blocking([path, data] { ... });             // broken under g++ 12
//
// Lambdas that capture only by reference (or nothing) are unaffected.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/runtime/detail/task_executor.h"
#include "shared/runtime/detail/worker_pool.h"

namespace vantrel_runtime {

struct RuntimeOptions {
  // Prefix of the thread names ("<name>-w0", "<name>-b0"); shortened so names fit Linux's 15.
  std::string name = "vantrel";
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
};

namespace detail {
template <class R>
struct BlockingResult {
  std::optional<R> value;
};
template <>
struct BlockingResult<void> {};

// Starts `fn` on `pool`; the returned awaitable completes on the awaiting coroutine's executor with
// (exception, result). Not a coroutine itself, so no lambda temporary sits in a co_await
// expression (see the note on g++ 12 above).
template <class R, class F>
asio::awaitable<BlockingResult<R>> start_blocking(asio::any_io_executor pool, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, BlockingResult<R>)>(
      [pool](auto handler, F f) {
        if (is_aborted(current_task_control)) {
          // The task was aborted before the job started: the job does not run.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler)]() mutable {
            std::move(handler)(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
                               BlockingResult<R>{});
          });
          return;
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
          std::exception_ptr error;
          BlockingResult<R> result;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              result.value.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}
}  // namespace detail

// Runs `fn` on the blocking pool `pool` and resumes the awaiting coroutine on its own executor
// with fn's result; an exception thrown by fn is rethrown at the co_await. In a task already
// aborted, fn does not run and the co_await throws operation_aborted. A task aborted while fn runs
// gets fn's result and sees the abort at its next wait (fn itself is never interrupted).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto op = detail::start_blocking<R, F>(std::move(pool), std::move(fn));
  auto box = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box.value);
}

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the coroutine pool: work posted to it from outside the pool (gRPC's callbacks,
  // the blocking pool) wakes the most recently idle worker, which is likely the one that ran the
  // coroutine it resumes. Thread-safe.
  asio::any_io_executor executor();
  // The executor of the blocking pool (for spawn_blocking). Thread-safe.
  asio::any_io_executor blocking_executor();
  // The I/O context under the coroutine pool. Handlers posted straight to it run on the worker
  // that watches the reactor; post to executor() instead.
  asio::io_context& io_context() { return io_; }

  // spawn_blocking on this runtime's blocking pool.
  template <class F>
  asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& fn) {
    return vantrel_runtime::spawn_blocking<std::decay_t<F>>(blocking_executor(), std::forward<F>(fn));
  }

  // Runs `task` on its own strand of the runtime and blocks the calling thread until it
  // finishes; returns its result or rethrows its exception. May be called from any thread that is
  // not one of the coroutine pool's (the blocking pool's threads may: the task runs on the
  // coroutine pool). After shutdown() it throws std::system_error (operation_aborted) without
  // running the task; when shutdown() comes while it waits, it throws the same once the pools have
  // stopped (the unfinished task is destroyed with the runtime, without resuming).
  // REQUIRES: not called on one of the coroutine pool's threads.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if (is_shut_down()) throw std::system_error(asio::error::operation_aborted, "runtime is shut down");
    // The future is completed on the task's own strand: left to itself, use_future completes through
    // asio's system executor, whose context starts two threads a core that nothing else here uses.
    auto strand = asio::make_strand(executor());
    auto done = asio::co_spawn(strand, std::move(task), asio::bind_executor(strand, asio::use_future));
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (is_shut_down() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::system_error(asio::error::operation_aborted, "runtime is shut down");
      }
    }
    return done.get();
  }

  // Stops both pools and joins their threads; idempotent. Handlers not yet run are dropped, except
  // that aborts already posted (by a TaskSet destroyed just before, which does not wait) are first
  // given up to a second to reach the waits they end.
  // Called on one of the runtime's own threads it only stops the pools (the destructor joins).
  void shutdown();

  // True on one of this runtime's threads.
  bool on_runtime_thread() const;

  // The coroutine pool's workers parked idle right now, not counting the one that watches the
  // reactor (for diagnostics and tests).
  std::size_t idle_workers() const { return pool_.idle_workers(); }

  // True once shutdown() has stopped both pools and joined their threads.
  bool is_shut_down() const { return joined_.load(std::memory_order_acquire); }

 private:
  void start_threads(std::vector<std::thread>& threads, std::size_t count, const std::string& prefix,
                     char kind, const std::function<void(std::size_t)>& body);
  void let_posted_aborts_land();

  RuntimeOptions options_;
  // Declared before io_, so that handlers destroyed with the io_context may still queue (and are
  // then destroyed at once).
  detail::WorkerPool pool_;
  asio::io_context io_;
  asio::io_context blocking_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_;
  std::mutex shutdown_mutex_;
  bool stopped_ = false;
  std::atomic<bool> joined_{false};
};

// Sets the calling thread's name, cut to the 15 bytes Linux keeps.
void set_current_thread_name(const std::string& name);

// Ignores SIGPIPE process-wide, so writes to a closed pipe or socket fail with EPIPE instead of
// ending the process. Call once, early in main.
void ignore_sigpipe();

// Completes with the number of the first of `signals` delivered to the process (asio signal_set;
// the signals are caught for as long as the wait lasts).
asio::awaitable<int> wait_for_signal(std::vector<int> signals);

}  // namespace vantrel_runtime
