// The one start-up and stop every executable goes through:
//
//   1. SIGPIPE ignored, so a write to a closed pipe or socket is an error value, not a death;
//   2. the build identity set, then the caller's `before_logging` step (consent gates decided there
//      are seen by the exporters the logging set-up builds), then logging and telemetry started;
//   3. a Runtime, a TaskSet bound to it, and the process's Clock and RandomSource;
//   4. the stop signals watched from the start: the first delivery runs the caller's signal step
//      (as a task) and then requests the stop; later deliveries are swallowed;
//   5. the caller's `start` step, which builds the executable and spawns its tasks; an error there
//      is logged as the executable's failure line and ends the process with code 1;
//   6. the main thread waits for the stop token (a signal step, or any code calling request_stop);
//   7. the teardown: the caller's teardown steps (newest first), every task aborted and joined, the
//      runtime stopped, and telemetry flushed and stopped within its budget. A teardown that
//      overruns its budget ends the process at once with the requested code.
//
//   int main() {
//     vantrel_process_start::ProcessSpec spec;
//     spec.component = "privileged";
//     spec.stop_signals = {SIGTERM};
//     return vantrel_process_start::run_process(spec, [](vantrel_process_start::Process& p) {
//       p.tasks().spawn("watchdog", watchdog(p.clock()));
//       p.add_teardown("grpc", [server] { server->Shutdown(); });
//       return vantrel_runtime::Result<void>{};
//     });
//   }
//
// Leaving the process from a worker thread with std::exit would run static destructors under live
// threads: every exit goes through the main thread's teardown.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace vantrel_process_start {

// The stop request of a process: the first request fixes the exit code. Thread-safe.
class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Asks for the stop with `exit_code`; false when a stop was already requested (its code stays).
  bool request_stop(int exit_code);
  bool stop_requested() const;
  // The exit code of the request, once there is one.
  std::optional<int> exit_code() const;
  // Blocks the calling thread until a stop is requested. REQUIRES: not a runtime thread.
  int wait() const;
  // Blocks until a stop is requested or `timeout` passes; the code when requested.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<int> code_;
};

// The signal step: runs on a task of the process when the first stop signal arrives, before the
// stop is requested. It may run blocking work through the runtime's blocking pool. Its result is
// the exit code.
using SignalStep = std::function<asio::awaitable<int>(int signal_number)>;

struct ProcessSpec {
  // Given to the logging set-up; the exported service name derives from it.
  std::string component = "vantrel";
  // Handed to set_build_version before anything is logged; empty version leaves it unset.
  std::string version;
  std::string commit;
  // Runs after the build identity is set and before logging starts.
  std::function<void()> before_logging;
  // Console lines to standard error instead of standard output.
  bool log_to_stderr = false;
  // Replaces the standard logging set-up when given (the build identity and `before_logging` still
  // come first). Its error is printed to standard error and ends the process with code 1 before the
  // start step runs.
  std::function<vantrel_runtime::Result<void>()> start_logging;
  vantrel_runtime::RuntimeOptions runtime;
  // Signals that stop the process. Empty leaves every signal at its default action; a signal not
  // listed keeps its default action too.
  std::vector<int> stop_signals{SIGTERM, SIGINT};
  // The ERROR line of a failed start, with the error in the field `error`, and its target.
  std::string failure_message = "exited with error";
  std::string log_target = "vantrel";
  // How long the whole teardown may take before the process ends regardless.
  std::chrono::milliseconds teardown_budget{8000};
  // How long aborted tasks get to end.
  std::chrono::milliseconds task_join_budget{2000};
  // Marks the process non-dumpable before anything else runs: no core dump, and no debugger or
  // memory read of it by its own user (only root may attach). For processes that enforce against
  // that user or hold keys.
  bool non_dumpable = false;
};

// What the start step and the tasks of an executable share. Built by run_process; lives until the
// teardown has run.
class Process {
 public:
  Process(const ProcessSpec& spec, std::unique_ptr<vantrel_runtime::Clock> clock,
          std::unique_ptr<vantrel_runtime::RandomSource> random);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  vantrel_runtime::Runtime& runtime() { return runtime_; }
  vantrel_runtime::TaskSet& tasks() { return *tasks_; }
  vantrel_runtime::Clock& clock() { return *clock_; }
  vantrel_runtime::RandomSource& random() { return *random_; }
  StopToken& stop_token() { return stop_; }
  void request_stop(int exit_code) { stop_.request_stop(exit_code); }

  // The step the first stop signal runs (default: none; the stop code is then 0).
  void on_signal(SignalStep step);
  // A teardown step, run on the main thread after the stop, newest first, before the tasks are
  // aborted. Steps must not block for long: the teardown budget covers them all.
  void add_teardown(std::string name, std::function<void()> step);

  // Watches `signals` (first delivery: the signal step, then the stop). Called by run_process. A
  // signal that cannot be caught is logged ("failed to install SIGTERM handler: ...") and no signal
  // is watched at all; the process runs on.
  void watch_signals(const std::vector<int>& signals);
  // Runs the teardown steps, aborts and joins the tasks and stops the runtime. Idempotent.
  void tear_down();

 private:
  static asio::awaitable<void> watch(Process* self, std::shared_ptr<asio::signal_set> set);
  static asio::awaitable<void> run_signal_step(Process* self, SignalStep step, int signal_number);

  ProcessSpec spec_;
  vantrel_runtime::Runtime runtime_;
  std::unique_ptr<vantrel_runtime::Clock> clock_;
  std::unique_ptr<vantrel_runtime::RandomSource> random_;
  std::unique_ptr<vantrel_runtime::TaskSet> tasks_;
  StopToken stop_;
  std::mutex mutex_;
  SignalStep signal_step_;
  std::vector<std::pair<std::string, std::function<void()>>> teardown_;
  bool torn_down_ = false;
};

using StartStep = std::function<vantrel_runtime::Result<void>(Process&)>;

// The whole life of an executable (steps 1 to 7 above). Returns the exit code for main.
int run_process(const ProcessSpec& spec, const StartStep& start);

// The same with the clock and random source given (tests); logging is started only when
// `start_logging` is true.
int run_process_with(const ProcessSpec& spec, const StartStep& start,
                     std::unique_ptr<vantrel_runtime::Clock> clock,
                     std::unique_ptr<vantrel_runtime::RandomSource> random, bool start_logging);

}  // namespace vantrel_process_start
