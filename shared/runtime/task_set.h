// TaskSet: the owner of a group of background coroutines.
//
// Each task is spawned with a name on its own strand of the runtime's executor and bound to its
// own cancellation signal. abort(id) or abort_all() emits a terminal cancellation: the task's
// current wait (timer, socket, channel, notify, mutex, clock sleep, ...) ends with
// operation_aborted, and any later co_await throws it, so an aborted task ends at its next
// co_await. Work a task does between waits is never interrupted.
//
// A task's exception is caught and logged with the task's name (an abort is logged at debug
// level only); exceptions never escape a task.
//
//   TaskSet tasks(runtime.executor());
//   tasks.spawn("doorbell", doorbell_loop(client));
//   ...
//   tasks.abort_all();
//   co_await tasks.join();          // or tasks.wait_idle(timeout) from a plain thread
//
// Thread-safe: any thread may spawn, abort or query. Destroying the set aborts its tasks without
// waiting for them; they keep the set's shared state alive until they end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

namespace detail {
struct TaskEntry {
  TaskEntry(std::string n, asio::strand<asio::any_io_executor> s)
      : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  // Touched only on `strand`.
  asio::cancellation_signal signal;
  bool done = false;
};
struct TaskSetState {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks;
  WaitList<Completion<std::error_code>> joiners;
};
}  // namespace detail

class TaskSet {
 public:
  using TaskId = std::uint64_t;

  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` under `name` (shown in diagnostics and in the log line of a failure).
  TaskId spawn(std::string name, asio::awaitable<void> task);

  // Aborts one task; false when it has already ended.
  bool abort(TaskId id);
  // Aborts every task running now (tasks spawned afterwards are not affected).
  void abort_all();

  // Completes once no task is running (at once when none is). Spawning more tasks meanwhile
  // postpones it.
  template <class Token = asio::use_awaitable_t<>>
  auto join(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          using Done = detail::Completion<std::error_code>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (state->tasks.empty()) {
            lock.unlock();
            Done(std::move(handler)).post(std::error_code());
            return;
          }
          auto id = state->joiners.add(Done(std::move(handler)));
          lock.unlock();
          detail::cancel_waiter_on(
              slot, state, [](State & s) -> auto& { return s.joiners; }, id,
              [](Done d) { d.post(asio::error::operation_aborted); });
        },
        token);
  }

  // Blocks the calling thread until no task runs or `timeout` passes; true when idle.
  // REQUIRES: not called on a thread of the executor the tasks run on.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Number of tasks that have not ended yet.
  std::size_t live_count() const;
  // Names of the running tasks, in spawn order.
  std::vector<std::string> task_names() const;

 private:
  using State = detail::TaskSetState;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
