// The executor a TaskSet task runs on: the task's strand, plus the task's abort flag. Not part of
// the public interface.
//
// TaskSet::abort sets the flag at once, from any thread, and then delivers asio's cancellation on
// the task's strand (asio's cancellation signals may only be touched there). Every function the
// executor runs runs with the task's flag as the thread's current one, so a waiting primitive of
// the substrate, started from the task's coroutine, finds the flag of the task that waits; an
// abort is thus honoured by the next wait from the moment abort() returns, without waiting for the
// cancellation to reach the strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vantrel_runtime::detail {

struct TaskControl {
  std::atomic<bool> aborted{false};
};

// The flag of the task whose code runs on this thread right now, or null.
inline thread_local const TaskControl* current_task_control = nullptr;

// Runs `f` with `control` as the current task's flag.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(const TaskControl* control) noexcept : previous_(current_task_control) {
    current_task_control = control;
  }
  ~CurrentTaskScope() { current_task_control = previous_; }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  const TaskControl* previous_;
};

template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskControl> control) noexcept
      : inner_(std::move(inner)), control_(std::move(control)) {}

  const TaskControl* control() const noexcept { return control_.get(); }
  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
      -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                          typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> std::enable_if_t<
      asio::can_require<const Inner&, Property>::value,
      TaskExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), control_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> std::enable_if_t<
      asio::can_prefer<const Inner&, Property>::value,
      TaskExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), control_};
  }

  template <class Function>
  auto execute(Function&& f) const
      -> std::enable_if_t<asio::execution::can_execute<const Inner&, Function>::value> {
    // The task outlives every function of its own that runs.
    asio::execution::execute(inner_, [control = control_.get(), f = std::forward<Function>(f)]() mutable {
      CurrentTaskScope scope(control);
      std::move(f)();
    });
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.control_ == b.control_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<TaskControl> control_;
};

using TaskStrandExecutor = TaskExecutor<asio::strand<asio::any_io_executor>>;

inline bool is_aborted(const TaskControl* control) noexcept {
  return control != nullptr && control->aborted.load(std::memory_order_acquire);
}

// For the waits of the substrate, started from a coroutine: throws operation_aborted when the task
// that runs it has been aborted.
inline void throw_if_task_aborted() {
  if (is_aborted(current_task_control)) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace vantrel_runtime::detail
