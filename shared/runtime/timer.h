// Intervals, one-shot sleeps and time-outs on a Clock.
//
// Interval: the first tick completes at once; then one tick per period. When the task was too
// busy to take a tick on time (more than 5 ms late), that tick completes at once and the next one
// is one period after it: missed ticks are delayed, never made up in a burst.
//
//   Interval every(clock, std::chrono::seconds(10));
//   while (true) { co_await every.tick(); co_await heartbeat(); }
//
// An Interval is not thread-safe: one task ticks it (reset() from that task too).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "shared/runtime/clock.h"

namespace vantrel_runtime {

class Interval {
 public:
  // REQUIRES: period > 0; `clock` outlives the interval.
  Interval(Clock& clock, SteadyDuration period);

  // Completes at the next tick and returns the time it was due.
  asio::awaitable<SteadyTime> tick();

  // The next tick becomes one period from now (the first tick too, when none was taken yet).
  void reset();

  SteadyDuration period() const { return period_; }

 private:
  Clock& clock_;
  SteadyDuration period_;
  SteadyTime next_;
};

// Sleeps on the real steady clock (asio steady_timer). In an aborted task it ends with
// operation_aborted, even when the duration is zero.
asio::awaitable<void> sleep_for(SteadyDuration duration);

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> wrap_result(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace detail

// Runs `op` with a limit of `limit` on `clock`: its result, or nullopt when the limit passed first
// (then `op` is cancelled and ends at its current wait). For an awaitable<void>, true when it
// finished in time. REQUIRES: the awaiting coroutine runs on a strand (TaskSet tasks and block_on
// do), since both branches resume on its executor.
//
// Nothing is lost to the race between the limit and the operation: a wake that reaches `op` after
// the limit cancelled it is given back to its primitive (a channel value to the queue, a
// notify_one() permit, the mutex, a broadcast or watch change stays unseen), and when `op`
// finishes with a result all the same (its wait had completed, as a send admitted into a
// channel), that result is returned. An exception of `op` other than its cancellation is rethrown.
// When the awaiting task is aborted, with_timeout throws operation_aborted (the first of the two
// branches' exceptions).
template <class T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    Clock& clock, SteadyDuration limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, sleep_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
            asio::co_spawn(ex, clock.sleep_for(limit), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return true;
    if (order[0] == 1 && !sleep_error && detail::is_operation_aborted(op_error)) co_return false;
    std::rethrow_exception(order[0] == 1 && sleep_error ? sleep_error : op_error);
  } else {
    auto [order, op_error, result, sleep_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::wrap_result(std::move(op)), asio::experimental::deferred),
            asio::co_spawn(ex, clock.sleep_for(limit), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return std::move(result);
    if (order[0] == 1 && !sleep_error && detail::is_operation_aborted(op_error)) co_return std::nullopt;
    std::rethrow_exception(order[0] == 1 && sleep_error ? sleep_error : op_error);
  }
}

}  // namespace vantrel_runtime
