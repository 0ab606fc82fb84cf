// The background tasks of the desktop application: the runtime the command library spawns on, and
// the list of long-lived tasks (activation watches, stream forwarders, the catalog and usage
// watchers) that the shell aborts in one call when the application exits.
//
//   tasks::install_runtime({runtime.executor(), runtime.blocking_executor()});   // once, at start-up
//   auto handle = tasks::spawn_tracked("profile-catalog", profile_catalog_loop(emitter));
//   ...
//   tasks::abort_background_tasks();   // at exit and from the termination-signal handler
//
// Every task of this library is spawned through spawn_tracked, so none can outlive the shell's
// emitter at exit. Thread-safe throughout.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/runtime/clock.h"

namespace vantrel_ui_commands::tasks {

struct RuntimeHandle {
  asio::any_io_executor executor;  // the coroutine pool
  asio::any_io_executor blocking;  // the blocking pool (connection set-up, file scans)
};

// Stores the handle when none is installed yet; a later call changes nothing.
void install_runtime(RuntimeHandle handle);
// True once a runtime is installed.
bool runtime_installed();
// The installed handle. With none installed this is a start-up ordering fault of the shell: the
// process stops with a message (a private runtime would run tasks abort_background_tasks cannot see).
const RuntimeHandle& runtime();

// The clock of the library's time limits and reconnection delays (the system clock unless a test
// set another). REQUIRES for set_clock: no task is sleeping on the previous clock.
vantrel_runtime::Clock& clock();
void set_clock(vantrel_runtime::Clock* clock);  // nullptr: back to the system clock

// A handle that aborts one task at its next wait. Copies refer to the same task; dropping a handle
// leaves the task running. The empty handle aborts nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort() const;
  bool finished() const;
  bool empty() const { return state_ == nullptr; }

  struct State;
  explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` to its end as a new task on the installed runtime and registers it for abort.
// Any thread, also one outside the runtime.
AbortHandle spawn_tracked(std::string name, asio::awaitable<void> task);

// Adds a handle to the list (finished handles are pruned first, order kept). spawn_tracked does
// this itself; registering a handle twice is harmless.
void register_background_task(AbortHandle handle);

// Aborts every registered task in registration order and empties the list; logs the count when it is
// not zero. Never waits for the tasks to end. Returns the count.
std::size_t abort_background_tasks();

// The same at shutdown, and for good: every task spawned through spawn_tracked afterwards (by a
// command still running) is aborted as it starts, so none is left waiting when the runtime goes.
std::size_t close_background_tasks();

// Blocks until every task spawned through spawn_tracked has ended, or `timeout` passes; true when
// none runs. For the shell's exit path. REQUIRES: not on a runtime thread.
bool wait_background_idle(std::chrono::milliseconds timeout);

// The number of handles in the list (tests).
std::size_t registered_count();

}  // namespace vantrel_ui_commands::tasks
