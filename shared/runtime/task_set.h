// TaskSet: the owner of a group of background coroutines.
//
// Each task is spawned with a name on its own strand of the runtime's executor and bound to its
// own cancellation signal. abort(id) or abort_all() marks the task aborted before it returns and
// then emits a terminal cancellation on the task's strand:
//   - a task aborted before it started runs up to its first wait, which throws;
//   - the substrate's waits (Notify, AsyncMutex, channels, broadcast, Watch, Clock sleeps,
//     spawn_blocking, with_timeout) started after abort() returned end with operation_aborted even
//     when they could complete at once, and take nothing: no permit, value, lock or change;
//   - a wake that reached the task before the abort did is given back (see each primitive);
//   - vantrel_runtime::post (post.h), the wait that yields or changes executor, throws
//     operation_aborted when begun after abort() returned and, when the abort comes while it
//     waits, where it resumes;
//   - asio's own operations (timers, sockets) end with operation_aborted once the cancellation
//     reaches the strand, and any co_await after that throws it. asio::post and dispatch are not
//     waits an abort can end (one begun before the cancellation reached the strand completes):
//     tasks yield through vantrel_runtime::post instead.
// Work a task does between waits is never interrupted.
//
// A task's exception is caught and reported with the task's name to the process's task-end hook
// (set_task_end_hook; an abort is flagged as such, so that it can be logged at debug level only);
// exceptions never escape a task. The runtime does no logging of its own: executables connect the
// hook to their logging at start-up.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/runtime/detail/task_executor.h"
#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

// How a task ended with an exception.
struct TaskEnd {
  std::string_view task;   // the name it was spawned under
  std::string_view error;  // the exception's what()
  bool aborted;            // ended by abort() (operation_aborted): not a failure
};
using TaskEndHook = std::function<void(const TaskEnd&)>;

// Installs the process-wide hook that hears of every task that ended with an exception, on the
// task's strand (keep it short and non-throwing). Without one (or with an empty one), failures are
// written to stderr and aborts go unreported. Thread-safe; the hook may be replaced at any time.
void set_task_end_hook(TaskEndHook hook);

namespace detail {
struct TaskEntry {
  TaskEntry(std::string n, asio::strand<asio::any_io_executor> s)
      : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  TaskControl control;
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
          detail::wait_until(
              std::move(handler), state, [](const State& s) { return s.tasks.empty(); },
              [](State & s) -> auto& { return s.joiners; }, [](auto done) { return done; });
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
