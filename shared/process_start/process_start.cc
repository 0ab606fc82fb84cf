#include "shared/process_start/process_start.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/runtime_tasks.h"

namespace vantrel_process_start {

bool StopToken::request_stop(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    if (code_) return false;
    code_ = exit_code;
  }
  changed_.notify_all();
  return true;
}

bool StopToken::stop_requested() const {
  std::lock_guard lock(mutex_);
  return code_.has_value();
}

std::optional<int> StopToken::exit_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

int StopToken::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

std::optional<int> StopToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return code_.has_value(); });
  return code_;
}

Process::Process(const ProcessSpec& spec, std::unique_ptr<vantrel_runtime::Clock> clock,
                 std::unique_ptr<vantrel_runtime::RandomSource> random)
    : spec_(spec),
      runtime_(spec.runtime),
      clock_(std::move(clock)),
      random_(std::move(random)),
      tasks_(std::make_unique<vantrel_runtime::TaskSet>(runtime_.executor())) {}

Process::~Process() {
  tear_down();
}

void Process::on_signal(SignalStep step) {
  std::lock_guard lock(mutex_);
  signal_step_ = std::move(step);
}

void Process::add_teardown(std::string name, std::function<void()> step) {
  std::lock_guard lock(mutex_);
  teardown_.emplace_back(std::move(name), std::move(step));
}

namespace {

std::string signal_name(int s) {
  switch (s) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(s);
  }
}

}  // namespace

void Process::watch_signals(const std::vector<int>& signals) {
  if (signals.empty()) return;
  // One signal set for the life of the task: while it exists the signals stay caught, so a second
  // delivery during the signal step changes nothing.
  auto set = std::make_shared<asio::signal_set>(runtime_.executor());
  for (int s : signals) {
    asio::error_code ec;
    set->add(s, ec);
    if (ec) {
      // A signal that cannot be caught leaves the process running with no stop on signals at all:
      // the set goes, and every signal keeps its default action.
      VLOG_WARN(spec_.log_target, "failed to install " + signal_name(s) + " handler: " + ec.message());
      return;
    }
  }
  tasks_->spawn("stop signals", watch(this, std::move(set)));
}

// Coroutines take what they use as parameters: a lambda's captures would die with the closure
// before the coroutine runs.
asio::awaitable<void> Process::watch(Process* self, std::shared_ptr<asio::signal_set> set) {
  int first = co_await set->async_wait(asio::use_awaitable);
  SignalStep step;
  {
    std::lock_guard lock(self->mutex_);
    step = self->signal_step_;
    // Asked under the lock: a start step that installs its signal step and then reads the stop token
    // sees either its step run or this stop, never neither.
    if (!step) self->request_stop(0);
  }
  if (step) self->tasks_->spawn("signal step", run_signal_step(self, std::move(step), first));
  while (true) co_await set->async_wait(asio::use_awaitable);
}

asio::awaitable<void> Process::run_signal_step(Process* self, SignalStep step, int signal_number) {
  int code = 1;
  try {
    code = co_await step(signal_number);
  } catch (...) {
    self->request_stop(1);
    throw;
  }
  self->request_stop(code);
}

void Process::tear_down() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard lock(mutex_);
    if (torn_down_) return;
    torn_down_ = true;
    steps.swap(teardown_);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    VLOG_DEBUG(spec_.log_target, "teardown step", {"step", it->first});
    it->second();
  }
  tasks_->abort_all();
  if (!tasks_->wait_idle(spec_.task_join_budget)) {
    std::string names;
    for (const auto& n : tasks_->task_names()) names += (names.empty() ? "" : ", ") + n;
    VLOG_WARN(spec_.log_target, "tasks still running at shutdown", {"tasks", names});
  }
  runtime_.shutdown();
}

namespace {

// Ends the process with `code` when the teardown has not finished within `budget`: a hung peer or
// tool must not keep a stopping process alive.
class TeardownGuard {
 public:
  TeardownGuard(std::chrono::milliseconds budget, int code) : budget_(budget), code_(code) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, budget_, [&] { return done_; })) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code_);
      }
    });
  }
  ~TeardownGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  TeardownGuard(const TeardownGuard&) = delete;
  TeardownGuard& operator=(const TeardownGuard&) = delete;

 private:
  std::chrono::milliseconds budget_;
  int code_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int run_process_with(const ProcessSpec& spec, const StartStep& start,
                     std::unique_ptr<vantrel_runtime::Clock> clock,
                     std::unique_ptr<vantrel_runtime::RandomSource> random, bool start_logging) {
  const bool undumpable = !spec.non_dumpable || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  vantrel_runtime::ignore_sigpipe();
  vantrel_types::logging::report_runtime_tasks();
  if (!spec.version.empty()) vantrel_types::telemetry::otel::set_build_version(spec.version, spec.commit);
  if (spec.before_logging) spec.before_logging();
  if (start_logging && spec.start_logging) {
    if (auto started = spec.start_logging(); !started) {
      std::fprintf(stderr, "%s: %s\n", spec.failure_message.c_str(), started.error().message.c_str());
      std::fflush(stderr);
      return 1;
    }
  } else if (start_logging) {
    if (spec.log_to_stderr)
      vantrel_types::logging::init_with_component_to_stderr(spec.component);
    else
      vantrel_types::logging::init_with_component(spec.component);
  }

  if (!undumpable)
    VLOG_WARN(spec.log_target, "could not mark the process non-dumpable; a debugger of its user may attach",
              {"errno", static_cast<std::int64_t>(errno)});

  int code = 0;
  {
    Process process(spec, std::move(clock), std::move(random));
    process.watch_signals(spec.stop_signals);
    auto started = start(process);
    if (!started) {
      VLOG_ERROR(spec.log_target, spec.failure_message, {"error", started.error().message});
      process.request_stop(1);
    }
    code = process.stop_token().wait();
    TeardownGuard guard(spec.teardown_budget, code);
    process.tear_down();
  }
  if (start_logging) vantrel_types::logging::shutdown();
  std::fflush(stdout);
  return code;
}

int run_process(const ProcessSpec& spec, const StartStep& start) {
  return run_process_with(spec, start, std::make_unique<vantrel_runtime::SystemClock>(),
                          std::make_unique<vantrel_runtime::SystemRandom>(), true);
}

}  // namespace vantrel_process_start
