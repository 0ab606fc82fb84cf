// Notify: wakes tasks that are waiting right now.
//
//   notify_waiters()  wakes every task currently suspended in wait(); stores nothing, so a wait()
//                     that starts afterwards sleeps until the next notification. A permit stored
//                     by an earlier notify_one() is left as it is (nobody was waiting to take it).
//   notify_one()      wakes the longest-waiting task, or, when none waits, stores one permit
//                     that the next wait() consumes at once (several calls store one permit).
//
// Thread-safe; any thread may notify. A task that is aborted (from the moment TaskSet::abort
// returns) or whose wait is cancelled consumes nothing: its wait ends with operation_aborted, and a
// notify_one() that reached it anyway passes to the next waiter or is stored again as the permit.
// Destroying the Notify ends every wait with operation_aborted. Non-copyable and non-movable:
// share it by reference or shared_ptr.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <system_error>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_waiters();
  void notify_one();

  // Completes on the next notification (or at once when a permit is stored).
  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          using Done = detail::Completion<std::error_code>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          Done done(std::move(handler), [weak = std::weak_ptr<State>(state)](std::error_code&) {
            if (auto s = weak.lock()) s->notify_one();
          });
          if (done.abandoned()) {
            done.post_aborted();
            return;
          }
          std::unique_lock lock(state->mutex);
          if (state->permit) {
            state->permit = false;
            lock.unlock();
            done.post(std::error_code());
            return;
          }
          auto* cancelled = done.cancel_flag();
          auto id = state->waiters.add(std::move(done));
          detail::cancel_waiter_on(
              slot, state, [](State & s) -> auto& { return s.waiters; }, id, cancelled,
              [](Done d) { d.post_aborted(); });
          lock.unlock();
        },
        token);
  }

  // Number of tasks suspended in wait() (for tests and diagnostics).
  std::size_t waiter_count() const;

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitList<detail::Completion<std::error_code>> waiters;
    void notify_one();
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
