// A FIFO-fair asynchronous mutex for state that must stay locked across a co_await (a std::mutex
// must never be). Ownership passes straight to the longest waiter on unlock, so no later locker
// can overtake it.
//
//   auto guard = co_await mutex.lock();   // suspends until owned; unlocks when guard is destroyed
//
// Thread-safe. A task that is aborted (from the moment TaskSet::abort returns) or whose lock()
// is cancelled never owns the mutex: its lock() ends with operation_aborted, and ownership that was
// already handed to it passes on to the next waiter. If a woken owner is torn down before it
// resumes, its guard unlocks on destruction, so ownership is never lost. Destroying the mutex ends
// every waiting lock() with operation_aborted (and an empty guard); the mutex must not be destroyed
// while a guard still owns it.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

class AsyncMutex {
  struct State;

 public:
  // Proof of ownership; unlocks when destroyed or on unlock(). Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    // Releases ownership early; a no-op on an empty guard.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with a Guard once this caller owns the mutex, after every earlier waiter.
  template <class Token = asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [state = state_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Waiter waiter(std::move(handler), [](std::error_code&, Guard& g) { g.unlock(); });
          if (waiter.abandoned()) {
            waiter.post_aborted();
            return;
          }
          std::unique_lock l(state->mutex);
          if (!state->locked) {
            state->locked = true;
            l.unlock();
            waiter.post(std::error_code(), Guard(state));
            return;
          }
          auto* cancelled = waiter.cancel_flag();
          auto id = state->waiters.add(std::move(waiter));
          detail::cancel_waiter_on(
              slot, state, [](State & s) -> auto& { return s.waiters; }, id, cancelled,
              [](Waiter w) { w.post_aborted(); });
          l.unlock();
        },
        token);
  }

  // Owns the mutex at once when it is free and nobody waits; otherwise nothing.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  // Number of tasks queued for the mutex (for tests and diagnostics).
  std::size_t waiter_count() const;

 private:
  using Waiter = detail::Completion<std::error_code, Guard>;
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList<Waiter> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
