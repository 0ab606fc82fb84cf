// Intervals, one-shot sleeps and time-outs on a Clock.
//
// Interval: the first tick completes at once; then one tick per period. When the task was too
// busy to take a tick on time (more than 5 ms late), that tick completes at once and the next one
// is one period after it: missed ticks are delayed, never made up in a burst.
//
//   Interval every(clock, std::chrono::seconds(10));
//   while (true) { co_await every.tick(); co_await heartbeat(); }
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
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

// Sleeps on the real steady clock (asio steady_timer).
asio::awaitable<void> sleep_for(SteadyDuration duration);

// Runs `op` with a limit of `limit` on `clock`: its result, or nullopt when the limit passed first
// (then `op` is cancelled and ends at its current wait). For an awaitable<void>, true when it
// finished in time. REQUIRES: the awaiting coroutine runs on a strand (TaskSet tasks and block_on
// do), since both branches resume on its executor.
template <class T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    Clock& clock, SteadyDuration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || clock.sleep_for(limit));
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
  }
}

}  // namespace vantrel_runtime
