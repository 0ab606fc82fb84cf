// The executor a TaskSet task runs on: the task's strand, plus the task's abort flag. Not part of
// the public interface.
//
// TaskSet::abort sets the flag at once, from any thread, and then delivers asio's cancellation on
// the task's strand (asio's cancellation signals may only be touched there). Every waiting
// primitive of the substrate finds the flag through the executor of the handler it completes
// (a coroutine's handler carries the coroutine's executor), so an abort is honoured by the next
// wait from the moment abort() returns, without waiting for the cancellation to reach the strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vantrel_runtime::detail {

struct TaskControl {
  std::atomic<bool> aborted{false};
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
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const Inner&, Property>::value,
                          TaskExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), control_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value,
                          TaskExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), control_};
  }

  template <class Function>
  auto execute(Function&& f) const
      -> std::enable_if_t<asio::execution::can_execute<const Inner&, Function>::value> {
    asio::execution::execute(inner_, std::forward<Function>(f));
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

// The abort flag of the task that `ex` belongs to, or null outside TaskSet tasks.
template <class Executor>
const TaskControl* task_control_of(const Executor& ex) noexcept {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    // any_executor::target does not check the type itself.
    if (!ex || ex.target_type() != typeid(TaskStrandExecutor)) return nullptr;
    return ex.template target<TaskStrandExecutor>()->control();
  } else if constexpr (std::is_same_v<Executor, TaskStrandExecutor>) {
    return ex.control();
  } else {
    return nullptr;
  }
}

inline bool is_aborted(const TaskControl* control) noexcept {
  return control != nullptr && control->aborted.load(std::memory_order_acquire);
}

// For the coroutines of the substrate that may finish without suspending: throws operation_aborted
// when the task of `ex` has been aborted.
template <class Executor>
void throw_if_task_aborted(const Executor& ex) {
  if (is_aborted(task_control_of(ex))) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace vantrel_runtime::detail
