// Watch<T>: a latest-value cell. The owner sends values; each WatchReceiver sees the newest one
// and can wait for a value it has not seen yet. Intermediate values may be skipped: a receiver
// only ever needs the latest.
//
//   Watch<Status> status(Status{});
//   auto rx = status.subscribe();          // has seen the current value
//   status.send(Status{.active = true});
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Thread-safe. Destroying the Watch closes it: waiting receivers return false once they have seen
// the last value. T must be copyable (borrow copies under the lock; keep T small or a shared_ptr).
// A receiver belongs to one task at a time (copy it for another task: the copy has its own version).
//
// A changed() whose task is aborted (from the moment TaskSet::abort returns) or that is cancelled
// (with_timeout) ends with operation_aborted and marks nothing seen.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  ~WatchState() {
    for (auto& w : waiters.take_all()) w.completion.post_aborted();
  }
  struct Waiter {
    std::uint64_t seen;
    Completion<std::error_code> completion;
  };
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList<Waiter> waiters;

  void wake_all() {
    std::unique_lock lock(mutex);
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& w : all) w.completion.post_no_give_back(std::error_code());
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, which becomes the last seen one.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // True when a value newer than the last seen one is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // True once a value newer than the last seen one is there; the version current at that check
  // becomes the seen one (a value sent after it counts as a new change, even when borrow() already
  // shows it). False when the Watch is gone and nothing newer will come.
  asio::awaitable<bool> changed() {
    detail::throw_if_task_aborted();
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      co_await wait_for_version(seen_);
    }
  }

 private:
  template <class U>
  friend class Watch;
  using State = detail::WatchState<T>;
  WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

  // Completes once the version differs from `seen` or the watch is closed.
  auto wait_for_version(std::uint64_t seen) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state = state_, seen](auto handler) {
          detail::wait_until(
              std::move(handler), state, [seen](const State& s) { return s.version != seen || s.closed; },
              [](State & s) -> auto& { return s.waiters; },
              [seen](auto done) {
                return typename State::Waiter{seen, std::move(done)};
              });
        },
        asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all();
  }
  // Changes the value in place with fn(T&) under the lock; wakes receivers when fn returns true.
  template <class F>
  void send_if_modified(F&& fn) {
    bool modified;
    {
      std::lock_guard lock(state_->mutex);
      modified = fn(state_->value);
      if (modified) ++state_->version;
    }
    if (modified) state_->wake_all();
  }
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }
  // Ends the watch: receivers' changed() returns false once they have seen the last value.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    state_->wake_all();
  }

 private:
  using State = detail::WatchState<T>;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
