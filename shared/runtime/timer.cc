#include "shared/runtime/timer.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/runtime/detail/task_executor.h"

namespace vantrel_runtime {

namespace {
// A tick later than this counts as missed.
constexpr auto kMissedTickTolerance = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(Clock& clock, SteadyDuration period)
    : clock_(clock), period_(period), next_(clock.now_steady()) {}

asio::awaitable<SteadyTime> Interval::tick() {
  SteadyTime due = next_;
  // Always suspends, even when the tick is due: a loop of ticks must still yield, and an aborted
  // task must end here.
  co_await clock_.sleep_until(due);
  SteadyTime now = clock_.now_steady();
  next_ = now > due + kMissedTickTolerance ? now + period_ : due + period_;
  co_return due;
}

void Interval::reset() {
  next_ = clock_.now_steady() + period_;
}

asio::awaitable<void> sleep_for(SteadyDuration duration) {
  detail::throw_if_task_aborted();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  co_await timer.async_wait(asio::use_awaitable);
  // A timer that was already due completes even when the abort came first.
  detail::throw_if_task_aborted();
}

}  // namespace vantrel_runtime
