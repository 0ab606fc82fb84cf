#include "shared/runtime/clock.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

asio::awaitable<void> Clock::sleep_for(SteadyDuration duration) {
  return sleep_until(now_steady() + duration);
}

std::int64_t SystemClock::now_unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SteadyTime SystemClock::now_steady() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct FakeClock::State {
  struct Sleeper {
    SteadyTime deadline;
    detail::Completion<std::error_code> completion;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::int64_t unix_ms;
  SteadyTime steady{std::chrono::hours(1000)};
  detail::WaitList<Sleeper> sleepers;
};

FakeClock::FakeClock(std::int64_t unix_ms) : state_(std::make_shared<State>()) {
  state_->unix_ms = unix_ms;
}

FakeClock::~FakeClock() {
  std::unique_lock lock(state_->mutex);
  auto all = state_->sleepers.take_all();
  lock.unlock();
  for (auto& s : all) s.completion.post(asio::error::operation_aborted);
}

std::int64_t FakeClock::now_unix_ms() const {
  std::lock_guard lock(state_->mutex);
  return state_->unix_ms;
}

SteadyTime FakeClock::now_steady() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

// Not a coroutine: the initiation lambda must not be a temporary inside a co_await (g++ 12).
asio::awaitable<void> FakeClock::sleep_until(SteadyTime deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [state = state_, deadline](auto handler) {
        using Done = detail::Completion<std::error_code>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (deadline <= state->steady) {
          lock.unlock();
          Done(std::move(handler)).post(std::error_code());
          return;
        }
        auto id = state->sleepers.add({deadline, Done(std::move(handler))});
        lock.unlock();
        state->changed.notify_all();
        detail::cancel_waiter_on(
            slot, state, [](State & s) -> auto& { return s.sleepers; }, id,
            [](State::Sleeper s) { s.completion.post(asio::error::operation_aborted); });
      },
      asio::use_awaitable);
}

void FakeClock::advance(SteadyDuration duration) {
  std::unique_lock lock(state_->mutex);
  state_->steady += duration;
  state_->unix_ms += std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  SteadyTime now = state_->steady;
  auto due = state_->sleepers.take_if([now](const State::Sleeper& s) { return s.deadline <= now; });
  lock.unlock();
  state_->changed.notify_all();
  for (auto& s : due) s.completion.post(std::error_code());
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard lock(state_->mutex);
  state_->unix_ms = unix_ms;
}

std::size_t FakeClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace vantrel_runtime
